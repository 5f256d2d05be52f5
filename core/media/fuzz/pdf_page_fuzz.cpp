// PDF pages as the preview prepares them: the first byte picks the page, the rest is the document.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vk/media/preview_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> pdf(data + 1, size - 1);
  (void)vk::media::load_pdf_for_preview(pdf, static_cast<std::uint16_t>(data[0] % 4));
  return 0;
}
