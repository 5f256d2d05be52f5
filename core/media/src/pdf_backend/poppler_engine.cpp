// The Poppler back end of the PDF engine, through Poppler's C interface and cairo (so every build,
// whichever C++ library it uses, links the same back end): the document opened from memory
// without a password, the page's crop box turned by its rotation, rendered onto opaque white at
// exactly the preview's pixel box, ARGB32 turned into RGBA and encoded as PNG.
#include <cairo.h>
#include <glib-object.h>
#include <poppler.h>
#include <poppler/Error.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

// Poppler reports syntax problems on standard error by default, with pieces of the document in
// them: a document in a hidden vault must not leave traces there.
void quiet(ErrorCategory, Goffset, const char*) {}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The image surface, its pixels zeroed before it is freed.
struct SurfaceWipe {
  void operator()(cairo_surface_t* surface) const {
    cairo_surface_flush(surface);
    if (unsigned char* data = cairo_image_surface_get_data(surface)) {
      const auto rows = static_cast<std::size_t>(cairo_image_surface_get_height(surface));
      const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
      vk::memory::secure_zero(data, rows * stride);
    }
    cairo_surface_destroy(surface);
  }
};

class PopplerEngine final : public PdfEngine {
 public:
  PopplerEngine() { setErrorCallback(quiet); }

  std::expected<PdfPagePicture, PreviewError> render_page(std::span<const std::uint8_t> pdf,
                                                          std::uint16_t page_index) override {
    // The bytes are only borrowed for the call: the document is gone before it returns.
    std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new_static(pdf.data(), pdf.size()));
    GError* raw_error = nullptr;
    std::unique_ptr<PopplerDocument, GObjectUnref> doc(
        poppler_document_new_from_bytes(bytes.get(), nullptr, &raw_error));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!doc) {
      if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED) {
        return std::unexpected(internal("Failed to load PDF for preview: password required"));
      }
      return std::unexpected(internal("Failed to load PDF for preview: damaged document"));
    }
    const int n = poppler_document_get_n_pages(doc.get());
    if (n <= 0) return std::unexpected(validation("PDF contains no renderable page."));
    const auto count = static_cast<std::uint16_t>(std::min(n, 65535));
    if (page_index >= count) return std::unexpected(validation("PDF page out of range."));
    std::unique_ptr<PopplerPage, GObjectUnref> page(
        poppler_document_get_page(doc.get(), page_index));
    if (!page) return std::unexpected(internal("Failed to read PDF page: page not loadable"));
    // The crop box, width and height swapped for a page turned by 90 or 270 degrees.
    double page_w = 0;
    double page_h = 0;
    poppler_page_get_size(page.get(), &page_w, &page_h);
    const auto w = static_cast<float>(page_w);
    const auto h = static_cast<float>(page_h);
    if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0))
      return std::unexpected(validation("PDF page geometry is invalid."));
    const PdfPixelBox pixels = pdf_pixel_box(w, h);

    std::unique_ptr<cairo_surface_t, SurfaceWipe> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(pixels.width), static_cast<int>(pixels.height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      return std::unexpected(internal("Failed to render PDF preview page: renderer failed"));
    {
      std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
      cairo_set_source_rgb(cr.get(), 1, 1, 1);
      cairo_paint(cr.get());
      cairo_scale(cr.get(), static_cast<double>(pixels.width) / page_w,
                  static_cast<double>(pixels.height) / page_h);
      poppler_page_render(page.get(), cr.get());
      if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return std::unexpected(internal("Failed to render PDF preview page: renderer failed"));
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int iw = cairo_image_surface_get_width(surface.get());
    const int ih = cairo_image_surface_get_height(surface.get());
    if (data == nullptr || iw <= 0 || ih <= 0)
      return std::unexpected(validation("PDF render produced empty output."));
    const auto uw = static_cast<std::uint32_t>(iw);
    const auto uh = static_cast<std::uint32_t>(ih);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    vk::memory::SecureBytes rgba(static_cast<std::size_t>(uw) * uh * 4);
    for (std::uint32_t y = 0; y < uh; ++y) {
      const unsigned char* row = data + static_cast<std::size_t>(y) * stride;
      for (std::uint32_t x = 0; x < uw; ++x) {
        // ARGB32 is one native 32-bit word per pixel; painted onto opaque white, every pixel is
        // opaque, so no premultiplied value needs undoing.
        std::uint32_t v = 0;
        std::memcpy(&v, row + x * 4, 4);
        std::uint8_t* o = rgba.data() + (static_cast<std::size_t>(y) * uw + x) * 4;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o[3] = static_cast<std::uint8_t>(v >> 24);
      }
    }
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
