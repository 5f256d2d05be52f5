// The Poppler side of the PDF preview, through Poppler's C interface and cairo: the document
// opened from memory without a password, the page's crop box turned by its rotation, drawn onto
// opaque white at exactly the preview's pixel box, ARGB32 turned into RGBA.
#include "poppler_raster.hpp"

#include <cairo.h>
#include <glib-object.h>
#include <poppler.h>
#include <poppler/Error.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace vk::render {

namespace {

constexpr std::uint32_t kLongestSide = 3200;
constexpr float kLargestScale = 8.0F;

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
      explicit_bzero(data, rows * stride);
    }
    cairo_surface_destroy(surface);
  }
};

std::uint32_t pixel_side(float points, float scale) {
  const float v = std::round(points * scale);
  if (!(v >= 1.0F)) return 1;
  return static_cast<std::uint32_t>(std::min(v, static_cast<float>(kLongestSide)));
}

}  // namespace

void wipe(Raster& raster) {
  if (!raster.rgba.empty()) explicit_bzero(raster.rgba.data(), raster.rgba.size());
  raster.rgba.clear();
  raster.rgba.shrink_to_fit();
}

Outcome render_raster(std::span<const std::uint8_t> pdf, std::uint16_t page_index, Raster& out) {
  setErrorCallback(quiet);
  // The bytes are only borrowed for the call: the document is gone before it returns.
  std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new_static(pdf.data(), pdf.size()));
  GError* raw_error = nullptr;
  std::unique_ptr<PopplerDocument, GObjectUnref> doc(
      poppler_document_new_from_bytes(bytes.get(), nullptr, &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!doc) {
    if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED)
      return Outcome::kPasswordRequired;
    return Outcome::kDamaged;
  }
  const int n = poppler_document_get_n_pages(doc.get());
  if (n <= 0) return Outcome::kNoPages;
  out.page_count = static_cast<std::uint16_t>(std::min(n, 65535));
  if (page_index >= out.page_count) return Outcome::kPageOutOfRange;
  std::unique_ptr<PopplerPage, GObjectUnref> page(poppler_document_get_page(doc.get(), page_index));
  if (!page) return Outcome::kPageUnreadable;
  // The crop box, width and height swapped for a page turned by 90 or 270 degrees.
  double page_w = 0;
  double page_h = 0;
  poppler_page_get_size(page.get(), &page_w, &page_h);
  const auto w = static_cast<float>(page_w);
  const auto h = static_cast<float>(page_h);
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) return Outcome::kBadGeometry;
  out.width_points = w;
  out.height_points = h;
  const float scale = std::min(static_cast<float>(kLongestSide) / std::max(w, h), kLargestScale);
  const std::uint32_t pw = pixel_side(w, scale);
  const std::uint32_t ph = pixel_side(h, scale);

  std::unique_ptr<cairo_surface_t, SurfaceWipe> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw), static_cast<int>(ph)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Outcome::kRenderFailed;
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), static_cast<double>(pw) / page_w, static_cast<double>(ph) / page_h);
    poppler_page_render(page.get(), cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Outcome::kRenderFailed;
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int iw = cairo_image_surface_get_width(surface.get());
  const int ih = cairo_image_surface_get_height(surface.get());
  if (data == nullptr || iw <= 0 || ih <= 0) return Outcome::kEmptyOutput;
  out.width = static_cast<std::uint32_t>(iw);
  out.height = static_cast<std::uint32_t>(ih);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  try {
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  } catch (const std::bad_alloc&) {
    return Outcome::kMemoryLimit;
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const unsigned char* row = data + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // ARGB32 is one native 32-bit word per pixel; painted onto opaque white, every pixel is
      // opaque, so no premultiplied value needs undoing.
      std::uint32_t v = 0;
      std::memcpy(&v, row + x * 4, 4);
      std::uint8_t* o = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o[3] = static_cast<std::uint8_t>(v >> 24);
    }
  }
  return Outcome::kPicture;
}

}  // namespace vk::render
