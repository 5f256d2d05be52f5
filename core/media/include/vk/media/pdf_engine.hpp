// The PDF renderer behind one small interface, so that the back end (Poppler, linked) can be
// exchanged without touching the preview code. The engine is entered by one thread at a time:
// load_pdf_for_preview holds the process-wide `pdf_engine_lock` around every use.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string_view>

#include "vk/media/preview_render.hpp"

namespace vk::media {

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;
  // Renders page `page_index` of the document in `pdf` (no password) into the preview picture.
  [[nodiscard]] virtual std::expected<PdfPagePicture, PreviewError> render_page(
      std::span<const std::uint8_t> pdf, std::uint16_t page_index) = 0;
};

// The process's engine (Poppler).
[[nodiscard]] PdfEngine& pdf_engine();
[[nodiscard]] std::mutex& pdf_engine_lock();

// The pixel box of a page of `w` × `h` points: the longer side 3,200 pixels, at most 8 pixels per
// point, each side rounded half away from zero and held between 1 and 3,200.
struct PdfPixelBox {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] PdfPixelBox pdf_pixel_box(float w, float h);

// Shared with the picture renditions.
[[nodiscard]] std::expected<vk::memory::SecureBytes, PreviewError> encode_png_rgba(
    const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h, std::string_view error_label);

}  // namespace vk::media
