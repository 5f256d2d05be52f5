// Picture renditions. Each format's dimensions and output size are read from its header before
// any pixel memory is taken; the decoded picture is resized with a triangle filter on its stored
// values, turned upright as a JPEG's EXIF record or a TIFF's orientation tag says, and encoded as
// JPEG (no alpha) or PNG (alpha).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vk/media/pdf_engine.hpp"
#include "vk/media/picture_orientation.hpp"
#include "vk/media/picture_resize.hpp"
#include "vk/media/preview_render.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/jpeg.hpp"

namespace vk::media {

namespace {

using vk::memory::SecureBytes;

enum class Format { Png, Jpeg, Gif, Webp, Tiff, Bmp, Ico };

// A decoded picture as stored: rows of `channels` samples of 8 or 16 bits, `alpha` the index of
// the alpha sample or -1, and how it is to be shown (an EXIF orientation, 1 to 8).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  bool sixteen = false;
  int alpha = -1;
  SecureBytes data;
  std::uint16_t orientation = 1;
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

PreviewError internal(std::string text) {
  return PreviewError{PreviewError::Kind::Internal, std::move(text)};
}
PreviewError header_error(std::string_view what) {
  return internal("Failed to read image header: " + std::string(what));
}
PreviewError decode_error(std::string_view what) {
  return internal("Failed to decode image preview: " + std::string(what));
}

// The extension after the last "." of the last path component (the whole name without a dot).
// Lower-casing ASCII letters is enough here: no character outside ASCII lower-cases to a letter
// of the extensions below.
std::optional<Format> format_of(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return Format::Png;
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::Webp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "ico") return Format::Ico;
  return std::nullopt;
}

// Whether the web view shows this kind of picture from the file's own bytes. WebKitGTK decodes
// PNG, JPEG, GIF, WebP, BMP and ICO itself; a TIFF it shows as a broken picture, so a TIFF is
// always shown through a rendition, at its own size where it fits the target.
bool web_view_shows(Format f) { return f != Format::Tiff; }

bool over_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  return w != 0 && h != 0 &&
         bytes_per_pixel > kDecodeBudgetBytes / w / h;  // w*h*bpp > budget without overflow
}

// ---- PNG ---------------------------------------------------------------------------------------

struct SpngCtx {
  spng_ctx* ctx;
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (ctx) spng_ctx_free(ctx);
  }
};

// The output format and its samples per pixel for a PNG header.
struct PngPlan {
  int fmt = SPNG_FMT_RGBA8;
  int channels = 4;
  bool sixteen = false;
  int alpha = 3;
  int flags = 0;
};

std::expected<PngPlan, PreviewError> png_setup(spng_ctx* ctx, std::span<const std::uint8_t> bytes,
                                               spng_ihdr& ihdr) {
  if (!ctx) return std::unexpected(header_error("out of memory"));
  if (int e = spng_set_png_buffer(ctx, bytes.data(), bytes.size()); e != 0)
    return std::unexpected(header_error(spng_strerror(e)));
  spng_set_chunk_limits(ctx, 8 << 20, 16 << 20);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int e = spng_get_ihdr(ctx, &ihdr); e != 0)
    return std::unexpected(header_error(spng_strerror(e)));
  spng_trns trns{};
  const bool has_trns = spng_get_trns(ctx, &trns) == 0;
  PngPlan plan;
  if (ihdr.bit_depth == 16) {
    // The samples as stored, 2 bytes each in the host's byte order (spng's PNG format; its raw
    // format would keep the file's big-endian order). A colour key makes them RGBA, as in 8 bits.
    plan.sixteen = true;
    if (has_trns && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR)) {
      plan.fmt = SPNG_FMT_RGBA16;
      plan.flags = SPNG_DECODE_TRNS;
      return plan;
    }
    plan.fmt = SPNG_FMT_PNG;
    switch (ihdr.color_type) {
      case SPNG_COLOR_TYPE_GRAYSCALE: plan.channels = 1; plan.alpha = -1; break;
      case SPNG_COLOR_TYPE_TRUECOLOR: plan.channels = 3; plan.alpha = -1; break;
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: plan.channels = 2; plan.alpha = 1; break;
      default: plan.channels = 4; plan.alpha = 3; break;
    }
    return plan;
  }
  const bool alpha = has_trns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (alpha) {
    plan.fmt = SPNG_FMT_RGBA8;
    plan.flags = SPNG_DECODE_TRNS;
    return plan;
  }
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
    plan.fmt = SPNG_FMT_G8;
    plan.channels = 1;
  } else {
    plan.fmt = SPNG_FMT_RGB8;
    plan.channels = 3;
  }
  plan.alpha = -1;
  return plan;
}

std::expected<Header, PreviewError> png_header(std::span<const std::uint8_t> bytes) {
  SpngCtx c(0);
  spng_ihdr ihdr{};
  auto plan = png_setup(c.ctx, bytes, ihdr);
  if (!plan) return std::unexpected(plan.error());
  return Header{ihdr.width, ihdr.height};
}

std::expected<Pixels, PreviewError> png_decode(std::span<const std::uint8_t> bytes) {
  SpngCtx c(0);
  spng_ihdr ihdr{};
  auto plan = png_setup(c.ctx, bytes, ihdr);
  if (!plan) return std::unexpected(decode_error(plan.error().message));
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(c.ctx, plan->fmt, &size); e != 0)
    return std::unexpected(decode_error(spng_strerror(e)));
  if (size > kDecodeBudgetBytes) return std::unexpected(decode_error("picture exceeds the memory budget"));
  Pixels px{ihdr.width, ihdr.height, plan->channels, plan->sixteen, plan->alpha, {}};
  px.data.resize(size);
  if (int e = spng_decode_image(c.ctx, px.data.data(), size, plan->fmt, plan->flags); e != 0)
    return std::unexpected(decode_error(spng_strerror(e)));
  return px;
}

// ---- JPEG --------------------------------------------------------------------------------------
// Decoded by the project's one JPEG decoder; CMYK files come out as RGB.

std::expected<Header, PreviewError> jpeg_header(std::span<const std::uint8_t> bytes) {
  auto shape = vk::stego::read_jpeg_shape(bytes, vk::stego::JpegOutput::Native);
  if (!shape) return std::unexpected(header_error(shape.error().message()));
  return Header{shape->width, shape->height};
}

std::expected<Pixels, PreviewError> jpeg_decode(std::span<const std::uint8_t> bytes) {
  // The pixel count was checked against the preview limit from the header; the budget bounds the
  // decoded bytes and libjpeg's working memory.
  const vk::stego::DecodeLimits limits{.max_pixels = std::numeric_limits<std::uint64_t>::max(),
                                       .max_bytes = kDecodeBudgetBytes};
  // A preview never shows a damaged file as if it were whole.
  auto decoded = vk::stego::decode_jpeg(bytes, vk::stego::JpegOutput::Native, limits,
                                        vk::stego::JpegDamage::Refuse);
  if (!decoded) {
    const auto& e = decoded.error();
    if (e.kind == vk::stego::PictureErrorKind::MemoryLimit ||
        e.kind == vk::stego::PictureErrorKind::TooLarge)
      return std::unexpected(decode_error("picture exceeds the memory budget"));
    return std::unexpected(decode_error(e.message()));
  }
  Pixels px;
  px.width = decoded->shape.width;
  px.height = decoded->shape.height;
  px.channels = decoded->shape.channels;
  px.data = std::move(decoded->pixels);
  px.orientation = jpeg_exif_orientation(bytes);
  return px;
}

// The encoder's error handling: libjpeg reports errors by longjmp.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// ---- GIF (first frame) -------------------------------------------------------------------------

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (n <= 0 || r->pos >= r->bytes.size()) return 0;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

struct GifHandle {
  GifFileType* gif = nullptr;
  ~GifHandle() {
    if (gif) DGifCloseFile(gif, nullptr);
  }
};

// giflib names only the error codes it knows; any other comes back as no text at all.
const char* gif_error_text(int error) {
  const char* text = GifErrorString(error);
  return text != nullptr ? text : "damaged picture data";
}

std::expected<Header, PreviewError> gif_open(std::span<const std::uint8_t> bytes, MemoryReader& reader,
                                             GifHandle& handle) {
  reader = MemoryReader{bytes, 0};
  int error = 0;
  handle.gif = DGifOpen(&reader, gif_read, &error);
  if (!handle.gif) return std::unexpected(header_error(gif_error_text(error)));
  return Header{static_cast<std::uint32_t>(std::max(0, handle.gif->SWidth)),
                static_cast<std::uint32_t>(std::max(0, handle.gif->SHeight))};
}

std::expected<Header, PreviewError> gif_header(std::span<const std::uint8_t> bytes) {
  MemoryReader reader;
  GifHandle handle;
  return gif_open(bytes, reader, handle);
}

std::expected<Pixels, PreviewError> gif_decode(std::span<const std::uint8_t> bytes) {
  MemoryReader reader;
  GifHandle handle;
  auto header = gif_open(bytes, reader, handle);
  if (!header) return std::unexpected(decode_error(header.error().message));
  GifFileType* gif = handle.gif;
  if (over_budget(header->width, header->height, 4))
    return std::unexpected(decode_error("picture exceeds the memory budget"));
  int transparent = -1;
  const auto fail = [&] { return std::unexpected(decode_error(gif_error_text(gif->Error))); };
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail();
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(decode_error("no image in file"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail();
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail();
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return std::unexpected(decode_error("no colour table"));
    if (d.Width <= 0 || d.Height <= 0) return std::unexpected(decode_error("empty frame"));
    // The canvas starts out transparent, as an animated WebP's does and as the web view shows
    // the file: where the first frame leaves it uncovered, nothing shows.
    const bool covers = d.Left == 0 && d.Top == 0 &&
                        static_cast<std::uint32_t>(d.Width) >= header->width &&
                        static_cast<std::uint32_t>(d.Height) >= header->height;
    const bool alpha = transparent >= 0 || !covers;
    Pixels px{header->width, header->height, alpha ? 4 : 3, false, alpha ? 3 : -1, {}};
    if (px.width == 0 || px.height == 0) return px;
    px.data.assign(static_cast<std::size_t>(px.width) * px.height * px.channels, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    auto put_row = [&](int y) {
      const int row = d.Top + y;
      if (row < 0 || static_cast<std::uint32_t>(row) >= px.height) return;
      for (int x = 0; x < d.Width; ++x) {
        const int col = d.Left + x;
        if (col < 0 || static_cast<std::uint32_t>(col) >= px.width) continue;
        const int index = line[static_cast<std::size_t>(x)];
        if (index == transparent || index >= map->ColorCount) continue;
        auto* p = px.data.data() +
                  (static_cast<std::size_t>(row) * px.width + static_cast<std::size_t>(col)) * px.channels;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        if (alpha) p[3] = 255;
      }
    };
    if (d.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1};
      constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return fail();
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return fail();
        put_row(y);
      }
    }
    return px;
  }
}

// ---- WebP --------------------------------------------------------------------------------------

std::expected<WebPBitstreamFeatures, PreviewError> webp_features(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    return std::unexpected(header_error("not a WebP picture"));
  return f;
}

std::expected<Header, PreviewError> webp_header(std::span<const std::uint8_t> bytes) {
  auto f = webp_features(bytes);
  if (!f) return std::unexpected(f.error());
  return Header{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height)};
}

struct WebpDemuxer {
  WebPDemuxer* demux = nullptr;
  ~WebpDemuxer() {
    if (demux) WebPDemuxDelete(demux);
  }
};

struct WebpFrame {
  WebPIterator it{};
  bool held = false;
  ~WebpFrame() {
    if (held) WebPDemuxReleaseIterator(&it);
  }
};

// The first frame of an animation, as it shows before the second: drawn at its place on a canvas
// that starts out transparent.
std::expected<Pixels, PreviewError> webp_first_frame(std::span<const std::uint8_t> bytes,
                                                     const WebPBitstreamFeatures& f) {
  const WebPData data{bytes.data(), bytes.size()};
  // The whole file must be there: a cut animation is damaged, even where its first frame is whole.
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  WebpDemuxer d{WebPDemuxPartial(&data, &state)};
  if (!d.demux || state != WEBP_DEMUX_DONE)
    return std::unexpected(decode_error("damaged WebP animation"));
  const std::uint32_t width = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(d.demux, WEBP_FF_CANVAS_HEIGHT);
  if (width != static_cast<std::uint32_t>(f.width) || height != static_cast<std::uint32_t>(f.height))
    return std::unexpected(decode_error("damaged WebP animation"));
  WebpFrame frame;
  frame.held = WebPDemuxGetFrame(d.demux, 1, &frame.it) != 0;
  if (!frame.held) return std::unexpected(decode_error("WebP animation without frames"));
  const WebPIterator& it = frame.it;
  if (it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0 ||
      static_cast<std::uint64_t>(it.x_offset) + static_cast<std::uint64_t>(it.width) > width ||
      static_cast<std::uint64_t>(it.y_offset) + static_cast<std::uint64_t>(it.height) > height)
    return std::unexpected(decode_error("WebP frame outside its canvas"));
  WebPBitstreamFeatures inner{};
  if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &inner) != VP8_STATUS_OK ||
      inner.width != it.width || inner.height != it.height)
    return std::unexpected(decode_error("damaged WebP data"));
  const bool covers = it.x_offset == 0 && it.y_offset == 0 &&
                      static_cast<std::uint32_t>(it.width) == width &&
                      static_cast<std::uint32_t>(it.height) == height;
  const bool alpha = it.has_alpha != 0 || !covers;
  Pixels px{width, height, alpha ? 4 : 3, false, alpha ? 3 : -1, {}};
  if (over_budget(width, height, static_cast<std::uint64_t>(px.channels)))
    return std::unexpected(decode_error("picture exceeds the memory budget"));
  const std::size_t stride = static_cast<std::size_t>(width) * px.channels;
  px.data.assign(stride * height, 0);
  const std::size_t at = static_cast<std::size_t>(it.y_offset) * stride +
                         static_cast<std::size_t>(it.x_offset) * px.channels;
  std::uint8_t* out = px.data.data() + at;
  const std::size_t room = px.data.size() - at;
  const auto* done =
      alpha ? WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, out, room, static_cast<int>(stride))
            : WebPDecodeRGBInto(it.fragment.bytes, it.fragment.size, out, room, static_cast<int>(stride));
  if (done == nullptr) return std::unexpected(decode_error("damaged WebP data"));
  return px;
}

std::expected<Pixels, PreviewError> webp_decode(std::span<const std::uint8_t> bytes) {
  auto f = webp_features(bytes);
  if (!f) return std::unexpected(decode_error(f.error().message));
  if (f->has_animation) return webp_first_frame(bytes, *f);
  const bool alpha = f->has_alpha != 0;
  Pixels px{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height),
            alpha ? 4 : 3, false, alpha ? 3 : -1, {}};
  if (over_budget(px.width, px.height, static_cast<std::uint64_t>(px.channels)))
    return std::unexpected(decode_error("picture exceeds the memory budget"));
  const std::size_t stride = static_cast<std::size_t>(px.width) * px.channels;
  px.data.resize(stride * px.height);
  const auto* done = alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), px.data.data(),
                                                px.data.size(), static_cast<int>(stride))
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), px.data.data(),
                                               px.data.size(), static_cast<int>(stride));
  if (done == nullptr) return std::unexpected(decode_error("damaged WebP data"));
  return px;
}

// ---- TIFF (from memory) ------------------------------------------------------------------------

struct TiffMemory {
  std::span<const std::uint8_t> bytes;
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n <= 0 || m->pos >= m->bytes.size()) return 0;
  const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->bytes.size();
  if (off > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

void quiet_tiff_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

std::expected<Header, PreviewError> tiff_open(TiffMemory& memory, TiffHandle& handle) {
  quiet_tiff_once();
  handle.tif = TIFFClientOpen("preview", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (!handle.tif) return std::unexpected(header_error("not a readable TIFF"));
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!TIFFGetField(handle.tif, TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(handle.tif, TIFFTAG_IMAGELENGTH, &h)) {
    return std::unexpected(header_error("TIFF without dimensions"));
  }
  return Header{w, h};
}

std::expected<Header, PreviewError> tiff_header(std::span<const std::uint8_t> bytes) {
  TiffMemory memory{bytes, 0};
  TiffHandle handle;
  return tiff_open(memory, handle);
}

// Every strip (or tile) the directory names must lie within the file before the raster is
// allocated: a header alone may otherwise claim a picture of hundreds of megabytes.
bool tiff_data_missing(TIFF* tif, std::uint64_t file_size) {
  const std::uint32_t striles = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < striles; ++i) {
    int missing = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &missing);
    if (missing) return true;
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &missing);
    if (missing || offset > file_size || count > file_size - offset) return true;
  }
  return false;
}

std::expected<Pixels, PreviewError> tiff_decode(std::span<const std::uint8_t> bytes) {
  TiffMemory memory{bytes, 0};
  TiffHandle handle;
  auto header = tiff_open(memory, handle);
  if (!header) return std::unexpected(decode_error(header.error().message));
  if (over_budget(header->width, header->height, 4))
    return std::unexpected(decode_error("picture exceeds the memory budget"));
  if (tiff_data_missing(handle.tif, bytes.size()))
    return std::unexpected(decode_error("TIFF strip data lies outside the file"));
  std::uint16_t extra = 0;
  std::uint16_t* kinds = nullptr;
  const bool alpha = TIFFGetField(handle.tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0;
  char message[1024] = {};
  if (!TIFFRGBAImageOK(handle.tif, message)) return std::unexpected(decode_error(message));
  // The orientation tag numbers the eight turns and mirrorings as EXIF does. libtiff's oriented
  // reading applies only the mirroring part of it (a sideways picture comes out mirrored, not
  // turned), so the raster is asked for in the file's own orientation, which it delivers as
  // stored, and turned with the JPEG renditions' turning.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetFieldDefaulted(handle.tif, TIFFTAG_ORIENTATION, &orientation) ||
      orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
    orientation = ORIENTATION_TOPLEFT;
  const std::size_t count = static_cast<std::size_t>(header->width) * header->height;
  std::vector<std::uint32_t, vk::memory::ZeroizingAllocator<std::uint32_t>> raster(count);
  // Stop at the first strip that cannot be read or decoded: a preview never shows a damaged file
  // with blank rows as if it were whole.
  if (count != 0 && !TIFFReadRGBAImageOriented(handle.tif, header->width, header->height,
                                               raster.data(), orientation, 1)) {
    return std::unexpected(decode_error("damaged TIFF data"));
  }
  Pixels px{header->width, header->height, alpha ? 4 : 3, false, alpha ? 3 : -1, {}, orientation};
  px.data.resize(count * px.channels);
  // The raster holds colours multiplied by their alpha: associated alpha is stored so, and libtiff
  // multiplies unassociated alpha into RGB colours. Grey with unassociated alpha it hands back as
  // stored. The renditions' colours are never multiplied (a PNG's are not), so where the raster's
  // are, they are divided out again.
  std::uint16_t photometric = 0;
  const bool kept_as_stored = alpha && kinds[0] == EXTRASAMPLE_UNASSALPHA &&
                              TIFFGetField(handle.tif, TIFFTAG_PHOTOMETRIC, &photometric) &&
                              photometric != PHOTOMETRIC_RGB;
  const auto unmultiplied = [](std::uint32_t c, std::uint32_t a) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = raster[i];
    auto* p = px.data.data() + i * px.channels;
    p[0] = static_cast<std::uint8_t>(TIFFGetR(v));
    p[1] = static_cast<std::uint8_t>(TIFFGetG(v));
    p[2] = static_cast<std::uint8_t>(TIFFGetB(v));
    if (!alpha) continue;
    const std::uint32_t a = TIFFGetA(v);
    p[3] = static_cast<std::uint8_t>(a);
    if (kept_as_stored || a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = unmultiplied(p[c], a);
  }
  return px;
}

// ---- BMP and ICO through gdk-pixbuf's loaders --------------------------------------------------

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The header's size, read by hand so that a huge claim is turned away before the loader allocates.
std::expected<Header, PreviewError> bmp_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 26 || bytes[0] != 'B' || bytes[1] != 'M')
    return std::unexpected(header_error("not a BMP picture"));
  const std::uint32_t info = le32(bytes, 14);
  if (info == 12) return Header{le16(bytes, 18), le16(bytes, 20)};
  const auto w = static_cast<std::int32_t>(le32(bytes, 18));
  const auto h = static_cast<std::int32_t>(le32(bytes, 22));
  if (info < 40 || w < 0 || h == std::numeric_limits<std::int32_t>::min())
    return std::unexpected(header_error("unsupported BMP header"));
  return Header{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

// One entry of an icon directory: its size (a stored 0 means 256; a PNG entry's size is its own
// header's), its bits per pixel and where its image lies.
struct IcoEntry {
  std::size_t index = 0;
  Header size;
  std::uint16_t bits = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool png = false;
};

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The entry an icon is shown by: the largest, then the deepest, then the first. Entries stored as
// PNG (the usual form of 256-pixel entries) are measured by their own header, so the pixel limit
// and the budget see the picture that will be decoded.
std::expected<IcoEntry, PreviewError> ico_choose(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1)
    return std::unexpected(header_error("not an ICO file"));
  const std::size_t count = le16(bytes, 4);
  if (count == 0 || bytes.size() < 6 + count * 16)
    return std::unexpected(header_error("truncated icon directory"));
  IcoEntry best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    IcoEntry e{i,
               Header{bytes[at] == 0 ? 256U : bytes[at], bytes[at + 1] == 0 ? 256U : bytes[at + 1]},
               le16(bytes, at + 6), le32(bytes, at + 12), le32(bytes, at + 8), false};
    // An entry outside the file is refused when decoding; here it counts by its directory size.
    if (e.offset <= bytes.size() && e.length <= bytes.size() - e.offset &&
        e.length >= sizeof kPngSignature &&
        std::memcmp(bytes.data() + e.offset, kPngSignature, sizeof kPngSignature) == 0) {
      e.png = true;
      // Only the size, from the header chunk that must come first: a directory of thousands of
      // entries naming the same picture costs no more than reading it once. The chosen entry is
      // then decoded as any PNG file is.
      const auto png = bytes.subspan(static_cast<std::size_t>(e.offset),
                                     static_cast<std::size_t>(e.length));
      static constexpr std::uint8_t kHeaderChunk[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
      if (png.size() < 24 || std::memcmp(png.data() + 8, kHeaderChunk, sizeof kHeaderChunk) != 0)
        return std::unexpected(header_error("damaged PNG icon entry"));
      auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
      };
      e.size = Header{be32(16), be32(20)};
    }
    const std::uint64_t area = std::uint64_t{e.size.width} * e.size.height;
    const std::uint64_t best_area = std::uint64_t{best.size.width} * best.size.height;
    if (i == 0 || area > best_area || (area == best_area && e.bits > best.bits)) best = e;
  }
  return best;
}

std::expected<Header, PreviewError> ico_header(std::span<const std::uint8_t> bytes) {
  auto entry = ico_choose(bytes);
  if (!entry) return std::unexpected(entry.error());
  return entry->size;
}

struct PixbufSize {
  Header limit;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int w, int h, gpointer data) {
  auto* size = static_cast<PixbufSize*>(data);
  // Entries inside an icon may claim more than the directory said; refuse rather than allocate.
  if (w < 0 || h < 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) >
                            static_cast<std::uint64_t>(size->limit.width) * size->limit.height) {
    size->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

// The pixel rows an uncompressed BMP's header promises must all be in the file: the loader would
// otherwise allocate the whole picture for a file that holds a few bytes of it, and show the rest
// as if it were there. Run-length coded files may be far smaller than their picture; for them
// the stored image size, when the header gives one, must be present.
std::optional<std::string> bmp_data_missing(std::span<const std::uint8_t> bytes, Header header) {
  if (bytes.size() < 30) return "truncated BMP header";
  const std::uint32_t info = le32(bytes, 14);
  const std::uint64_t offset = le32(bytes, 10);
  std::uint64_t bits = 0;
  std::uint32_t compression = 0;
  std::uint64_t stored = 0;
  if (info == 12) {
    bits = le16(bytes, 24);
  } else {
    if (bytes.size() < 38) return "truncated BMP header";
    bits = le16(bytes, 28);
    compression = le32(bytes, 30);
    stored = le32(bytes, 34);
  }
  std::uint64_t needed = 0;
  if (compression == 0 || compression == 3 || compression == 6) {
    const std::uint64_t row = (std::uint64_t{header.width} * bits + 31) / 32 * 4;
    needed = row * header.height;
  } else {
    needed = stored;
  }
  if (offset > bytes.size() || needed > bytes.size() - offset) return "BMP pixel data is missing";
  return std::nullopt;
}

// Every entry of the icon directory must lie within the file before the loader is handed it: the
// loader would otherwise reserve whatever an entry's offset and size claim.
std::optional<std::string> ico_entry_outside(std::span<const std::uint8_t> bytes) {
  const std::size_t count = le16(bytes, 4);
  const std::uint64_t directory_end = 6 + std::uint64_t{count} * 16;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t size = le32(bytes, 6 + i * 16 + 8);
    const std::uint64_t offset = le32(bytes, 6 + i * 16 + 12);
    if (size == 0 || offset < directory_end || offset > bytes.size() ||
        size > bytes.size() - offset)
      return "icon entry lies outside the file";
  }
  return std::nullopt;
}

std::expected<Pixels, PreviewError> pixbuf_decode(std::span<const std::uint8_t> bytes,
                                                  const char* type, Header header);

// The chosen entry of an icon: a PNG entry through the PNG decoder, with its checks and budget; a
// bitmap entry through the loader, handed an icon of that one entry so that the loader shows the
// entry the header was read from (left to itself it would pick its own and refuse PNG entries).
std::expected<Pixels, PreviewError> ico_decode(std::span<const std::uint8_t> bytes) {
  auto entry = ico_choose(bytes);
  if (!entry) return std::unexpected(decode_error("unreadable icon directory"));
  if (auto outside = ico_entry_outside(bytes)) return std::unexpected(decode_error(*outside));
  const auto image = bytes.subspan(static_cast<std::size_t>(entry->offset),
                                   static_cast<std::size_t>(entry->length));
  if (entry->png) return png_decode(image);
  constexpr std::size_t kSingleDirectory = 6 + 16;
  SecureBytes single(kSingleDirectory + image.size());
  const std::uint8_t head[6] = {0, 0, 1, 0, 1, 0};
  std::memcpy(single.data(), head, sizeof head);
  std::memcpy(single.data() + 6, bytes.data() + 6 + entry->index * 16, 12);
  const std::uint8_t offset[4] = {kSingleDirectory, 0, 0, 0};
  std::memcpy(single.data() + 18, offset, sizeof offset);
  std::memcpy(single.data() + kSingleDirectory, image.data(), image.size());
  return pixbuf_decode(single, "ico", entry->size);
}

std::expected<Pixels, PreviewError> pixbuf_decode(std::span<const std::uint8_t> bytes,
                                                  const char* type, Header header) {
  if (over_budget(header.width, header.height, 4))
    return std::unexpected(decode_error("picture exceeds the memory budget"));
  const auto damaged =
      std::string_view(type) == "bmp" ? bmp_data_missing(bytes, header) : ico_entry_outside(bytes);
  if (damaged) return std::unexpected(decode_error(*damaged));
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string text = error ? error->message : "loader unavailable";
    if (error) g_error_free(error);
    return std::unexpected(decode_error(text));
  }
  PixbufSize size{header, false};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &size);
  const bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
  std::expected<Pixels, PreviewError> result = std::unexpected(decode_error("damaged picture"));
  if (!wrote || !closed) {
    if (error) result = std::unexpected(decode_error(error->message));
  } else if (size.too_large) {
    result = std::unexpected(decode_error("picture larger than its header"));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && (n == 3 || n == 4) && w >= 0 && h >= 0) {
      Pixels px{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), n, false,
                alpha ? 3 : -1, {}};
      px.data.resize(static_cast<std::size_t>(w) * h * n);
      for (int y = 0; y < h; ++y) {
        std::memcpy(px.data.data() + static_cast<std::size_t>(y) * w * n,
                    src + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * n);
      }
      // The loader's own copy holds the decoded picture too: wipe it before it is freed.
      vk::memory::secure_zero(gdk_pixbuf_get_pixels(pixbuf),
                              static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
      result = std::move(px);
    }
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return result;
}

// ---- Dispatch ----------------------------------------------------------------------------------

std::expected<Header, PreviewError> read_header(Format f, std::span<const std::uint8_t> bytes) {
  switch (f) {
    case Format::Png: return png_header(bytes);
    case Format::Jpeg: return jpeg_header(bytes);
    case Format::Gif: return gif_header(bytes);
    case Format::Webp: return webp_header(bytes);
    case Format::Tiff: return tiff_header(bytes);
    case Format::Bmp: return bmp_header(bytes);
    case Format::Ico: return ico_header(bytes);
  }
  return std::unexpected(header_error("unknown format"));
}

std::expected<Pixels, PreviewError> decode(Format f, std::span<const std::uint8_t> bytes,
                                           Header header) {
  switch (f) {
    case Format::Png: return png_decode(bytes);
    case Format::Jpeg: return jpeg_decode(bytes);
    case Format::Gif: return gif_decode(bytes);
    case Format::Webp: return webp_decode(bytes);
    case Format::Tiff: return tiff_decode(bytes);
    case Format::Bmp: return pixbuf_decode(bytes, "bmp", header);
    case Format::Ico: return ico_decode(bytes);
  }
  return std::unexpected(decode_error("unknown format"));
}

// w × s rounded half away from zero, saturated to 32 bits, at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
  const float v = std::round(static_cast<float>(side) * scale);
  if (!(v > 0.0F)) return 1;
  if (v >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
}

}  // namespace

// ---- Encoders (the PNG one, shared with the PDF pages, is in png_encode.cpp) --------------------

std::expected<SecureBytes, PreviewError> encode_jpeg_rgb(const std::uint8_t* rgb, std::uint32_t w,
                                                         std::uint32_t h) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    if (out) std::free(out);
    return std::unexpected(internal(std::string("Failed to encode JPEG preview: ") + err.message));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_len);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kPreviewJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  SecureBytes jpeg(out, out + out_len);
  vk::memory::secure_zero(out, out_len);
  std::free(out);
  return jpeg;
}

std::expected<std::optional<RenderedPreview>, PreviewError> decode_image_preview(
    std::string_view vault_path, std::span<const std::uint8_t> bytes, std::uint32_t target) {
  const auto format = format_of(vault_path);
  if (!format) return std::optional<RenderedPreview>{};
  const auto header = read_header(*format, bytes);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t w = header->width;
  const std::uint64_t h = header->height;
  if (w * h > kMaxPreviewPixels) return std::optional<RenderedPreview>{};
  auto px = decode(*format, bytes, *header);
  if (!px) return std::unexpected(px.error());
  if (px->width == 0 || px->height == 0) return std::optional<RenderedPreview>{};
  const bool fits = std::max(px->width, px->height) <= target;
  if (fits && web_view_shows(*format)) return std::optional<RenderedPreview>{};

  std::uint32_t nw = px->width;
  std::uint32_t nh = px->height;
  const std::uint16_t orientation = px->orientation;
  const int ch = px->channels;
  const std::size_t sample = px->sixteen ? 2 : 1;
  const std::size_t samples = static_cast<std::size_t>(px->width) * px->height * ch;
  if (px->data.size() != samples * sample) return std::unexpected(decode_error("resize failed"));
  SecureBytes resized;
  if (fits) {
    // At its own size: the decoded samples as they are.
    resized = std::move(px->data);
  } else {
    const float scale =
        static_cast<float>(target) / static_cast<float>(std::max(px->width, px->height));
    nw = scaled_side(px->width, scale);
    nh = scaled_side(px->height, scale);
    resized.resize(static_cast<std::size_t>(nw) * nh * ch * sample);
    // Stored values are filtered as they are: no gamma, no alpha weighting.
    const bool ok =
        px->sixteen
            ? resize_triangle(
                  std::span(reinterpret_cast<const std::uint16_t*>(px->data.data()), samples),
                  px->width, px->height, ch,
                  std::span(reinterpret_cast<std::uint16_t*>(resized.data()), resized.size() / 2),
                  nw, nh)
            : resize_triangle(std::span<const std::uint8_t>(px->data.data(), samples), px->width,
                              px->height, ch, std::span(resized), nw, nh);
    px->data = SecureBytes{};
    if (!ok) return std::unexpected(decode_error("resize failed"));
  }

  // To 8 bits per sample, as RGB (no alpha) or RGBA. Samples already in that form are taken as
  // they are, so that a picture at its own size is not held twice.
  const bool alpha = px->alpha >= 0;
  const int out_ch = alpha ? 4 : 3;
  const std::size_t count = static_cast<std::size_t>(nw) * nh;
  const bool as_is = !px->sixteen && ch == out_ch && (!alpha || px->alpha == 3);
  SecureBytes out;
  if (as_is) {
    out = std::move(resized);
  } else {
    out.resize(count * out_ch);
  }
  const std::size_t converted = as_is ? 0 : count;
  for (std::size_t i = 0; i < converted; ++i) {
    auto at = [&](int c) -> std::uint8_t {
      const std::size_t index = (i * ch + static_cast<std::size_t>(c)) * sample;
      if (!px->sixteen) return resized[index];
      const std::uint16_t v = static_cast<std::uint16_t>(resized[index] | (resized[index + 1] << 8));
      return static_cast<std::uint8_t>((v * 255U + 32767U) / 65535U);
    };
    const bool grey = ch <= 2;
    std::uint8_t* o = out.data() + i * out_ch;
    o[0] = at(0);
    o[1] = grey ? o[0] : at(1);
    o[2] = grey ? o[0] : at(2);
    if (alpha) o[3] = at(px->alpha);
  }

  // Shown upright, as the web view shows the file itself; the sizes are those of what is shown.
  std::uint32_t shown_w = header->width;
  std::uint32_t shown_h = header->height;
  if (orientation != 1) {
    out = orient_pixels(out, nw, nh, out_ch, orientation);
    if (orientation_swaps_sides(orientation)) {
      std::swap(nw, nh);
      std::swap(shown_w, shown_h);
    }
  }
  RenderedPreview preview;
  preview.width = shown_w;
  preview.height = shown_h;
  preview.preview_width = nw;
  preview.preview_height = nh;
  preview.is_downscaled = !fits;
  if (alpha) {
    auto png = encode_png_rgba(out.data(), nw, nh, "Failed to encode PNG preview: ");
    if (!png) return std::unexpected(png.error());
    preview.mime_type = "image/png";
    preview.bytes = std::move(*png);
  } else {
    auto jpeg = encode_jpeg_rgb(out.data(), nw, nh);
    if (!jpeg) return std::unexpected(jpeg.error());
    preview.mime_type = "image/jpeg";
    preview.bytes = std::move(*jpeg);
  }
  return std::optional<RenderedPreview>(std::move(preview));
}

}  // namespace vk::media
