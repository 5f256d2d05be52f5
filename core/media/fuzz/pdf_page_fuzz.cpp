// PDF pages as the render program draws them: the first byte picks the page, the rest is the
// document.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pdf/poppler_raster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> pdf(data + 1, size - 1);
  vk::render::Raster raster;
  (void)vk::render::render_raster(pdf, static_cast<std::uint16_t>(data[0] % 4), raster);
  vk::render::wipe(raster);
  return 0;
}
