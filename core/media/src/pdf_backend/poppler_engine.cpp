// The Poppler back end of the PDF engine: the document opened from memory without a password,
// the page's crop box turned by its rotation, rendered onto opaque white at exactly the preview's
// pixel box, ARGB32 turned into RGBA and encoded as PNG.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "vk/media/pdf_engine.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::media {

namespace {

PreviewError internal(std::string text) {
  return PreviewError{PreviewError::Kind::Internal, std::move(text)};
}
PreviewError validation(std::string text) {
  return PreviewError{PreviewError::Kind::Validation, std::move(text)};
}

std::uint32_t points(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

void quiet(const std::string&, void*) {}

class PopplerEngine final : public PdfEngine {
 public:
  PopplerEngine() { poppler::set_debug_error_function(quiet, nullptr); }

  std::expected<PdfPagePicture, PreviewError> render_page(std::span<const std::uint8_t> pdf,
                                                          std::uint16_t page_index) override {
    if (pdf.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected(internal("Failed to load PDF for preview: file too large"));
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
    if (!doc) return std::unexpected(internal("Failed to load PDF for preview: damaged document"));
    if (doc->is_locked())
      return std::unexpected(internal("Failed to load PDF for preview: password required"));
    const int n = doc->pages();
    if (n <= 0) return std::unexpected(validation("PDF contains no renderable page."));
    const auto count = static_cast<std::uint16_t>(std::min(n, 65535));
    if (page_index >= count) return std::unexpected(validation("PDF page out of range."));
    std::unique_ptr<poppler::page> page(doc->create_page(page_index));
    if (!page) return std::unexpected(internal("Failed to read PDF page: page not loadable"));
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    float w = static_cast<float>(box.width());
    float h = static_cast<float>(box.height());
    const auto orientation = page->orientation();
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
      std::swap(w, h);
    }
    if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0))
      return std::unexpected(validation("PDF page geometry is invalid."));
    const PdfPixelBox pixels = pdf_pixel_box(w, h);
    const double scale = static_cast<double>(pixels.width) / static_cast<double>(w);
    const double yscale = static_cast<double>(pixels.height) / static_cast<double>(h);

    poppler::page_renderer renderer;
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    poppler::image image =
        renderer.render_page(page.get(), 72.0 * scale, 72.0 * yscale, 0, 0,
                             static_cast<int>(pixels.width), static_cast<int>(pixels.height));
    if (!image.is_valid())
      return std::unexpected(internal("Failed to render PDF preview page: renderer failed"));
    if (image.format() != poppler::image::format_argb32)
      return std::unexpected(internal("Failed to convert PDF bitmap: unexpected pixel format"));
    const int iw = image.width();
    const int ih = image.height();
    if (iw <= 0 || ih <= 0) return std::unexpected(validation("PDF render produced empty output."));
    const auto uw = static_cast<std::uint32_t>(iw);
    const auto uh = static_cast<std::uint32_t>(ih);
    vk::memory::SecureBytes rgba(static_cast<std::size_t>(uw) * uh * 4);
    char* data = image.data();
    const int stride = image.bytes_per_row();
    for (std::uint32_t y = 0; y < uh; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(data + static_cast<std::size_t>(y) * stride);
      for (std::uint32_t x = 0; x < uw; ++x) {
        // ARGB32 is one native 32-bit word per pixel: B, G, R, A in memory on little-endian.
        std::uint32_t v = 0;
        std::memcpy(&v, row + x * 4, 4);
        std::uint8_t* o = rgba.data() + (static_cast<std::size_t>(y) * uw + x) * 4;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o[3] = static_cast<std::uint8_t>(v >> 24);
      }
    }
    vk::memory::secure_zero(data, static_cast<std::size_t>(stride) * uh);
    auto png = encode_png_rgba(rgba.data(), uw, uh, "Failed to encode PDF PNG preview: ");
    if (!png) return std::unexpected(png.error());
    PdfPagePicture result;
    result.page_count = count;
    result.picture.mime_type = "image/png";
    result.picture.bytes = std::move(*png);
    result.picture.width = points(w);
    result.picture.height = points(h);
    result.picture.preview_width = uw;
    result.picture.preview_height = uh;
    result.picture.is_downscaled = true;
    return result;
  }
};

}  // namespace

PdfEngine& pdf_engine() {
  static PopplerEngine engine;
  return engine;
}

}  // namespace vk::media
