// The PDF preview's pixel box and the one lock around the engine.
#include "vk/media/pdf_engine.hpp"

#include <algorithm>
#include <cmath>

namespace vk::media {

namespace {

std::uint32_t pixel_side(float points, float scale) {
  const float v = std::round(points * scale);
  if (!(v >= 1.0F)) return 1;
  return static_cast<std::uint32_t>(std::min(v, static_cast<float>(kPdfLongestSide)));
}

}  // namespace

PdfPixelBox pdf_pixel_box(float w, float h) {
  const float scale = std::min(static_cast<float>(kPdfLongestSide) / std::max(w, h), kPdfLargestScale);
  return PdfPixelBox{pixel_side(w, scale), pixel_side(h, scale)};
}

std::mutex& pdf_engine_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview(std::span<const std::uint8_t> pdf,
                                                                 std::uint16_t page_index) {
  std::lock_guard hold(pdf_engine_lock());
  return pdf_engine().render_page(pdf, page_index);
}

}  // namespace vk::media
