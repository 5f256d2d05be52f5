// One PDF page drawn into pixels by Poppler, in the process that calls it. Only the confined
// render program calls this (and the fuzzer): a hostile document can make Poppler take any time
// and memory, so the preview never runs it inside the program itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pdf_answer.hpp"

namespace vk::render {

struct Raster {
  std::uint16_t page_count = 0;
  float width_points = 0;
  float height_points = 0;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::vector<std::uint8_t> rgba;  // width × height × 4, opaque
};

// Fills `out` and answers kPicture, or answers the outcome that stopped it.
[[nodiscard]] Outcome render_raster(std::span<const std::uint8_t> pdf, std::uint16_t page_index,
                                    Raster& out);

// Wipes and frees the pixels.
void wipe(Raster& raster);

}  // namespace vk::render
