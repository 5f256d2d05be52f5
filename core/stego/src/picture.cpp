#include "vk/stego/picture.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "png_codec.hpp"

namespace vk::stego {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4e, 0x47,
                                                       0x0d, 0x0a, 0x1a, 0x0a};
// Ancillary chunks are kept in memory by the decoder; bound them well below the picture limit.
constexpr std::size_t kChunkSizeLimit = 16u * 1024 * 1024;
constexpr std::size_t kChunkCacheLimit = 64u * 1024 * 1024;

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

PictureError decode_error(int code) {
  return {PictureErrorKind::Decode, spng_strerror(code)};
}

// The decoder's output format for a header: the picture's own layout, palette and low-bit grey
// expanded to 8 bits, a tRNS chunk turned into an alpha channel.
struct Plan {
  PixelFormat format;
  int spng_format;
  int flags;
};

std::expected<Plan, PictureError> plan_for(const spng_ihdr& ihdr, bool has_trns) {
  const bool deep = ihdr.bit_depth == 16;
  const int trns = has_trns ? SPNG_DECODE_TRNS : 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (deep) {
        if (has_trns) return Plan{PixelFormat::GreyAlpha16, SPNG_FMT_GA16, SPNG_DECODE_TRNS};
        return Plan{PixelFormat::Grey16, SPNG_FMT_PNG, 0};
      }
      if (has_trns) return Plan{PixelFormat::GreyAlpha8, SPNG_FMT_GA8, SPNG_DECODE_TRNS};
      return Plan{PixelFormat::Grey8, SPNG_FMT_G8, 0};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return Plan{deep ? PixelFormat::GreyAlpha16 : PixelFormat::GreyAlpha8, SPNG_FMT_PNG, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (deep) {
        if (has_trns) return Plan{PixelFormat::Rgba16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS};
        return Plan{PixelFormat::Rgb16, SPNG_FMT_PNG, 0};
      }
      if (has_trns) return Plan{PixelFormat::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS};
      return Plan{PixelFormat::Rgb8, SPNG_FMT_RGB8, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return Plan{deep ? PixelFormat::Rgba16 : PixelFormat::Rgba8,
                  deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, 0};
    case SPNG_COLOR_TYPE_INDEXED:
      if (has_trns) return Plan{PixelFormat::Rgba8, SPNG_FMT_RGBA8, trns};
      return Plan{PixelFormat::Rgb8, SPNG_FMT_RGB8, 0};
    default:
      return std::unexpected(PictureError{PictureErrorKind::Decode, "unsupported colour type"});
  }
}

PictureError memory_limit_error(const spng_ihdr& ihdr, std::uint64_t needed, std::uint64_t limit) {
  return {PictureErrorKind::MemoryLimit,
          "memory limit exceeded: the decoded picture needs " + std::to_string(needed) +
              " bytes, the limit is " + std::to_string(limit) + " bytes",
          ihdr.width, ihdr.height};
}

PictureResult<Picture> decode_ctx(spng_ctx* ctx, const DecodeLimits& limits) {
  // The PNG maximum per side; the product is checked below, before any pixel memory exists.
  spng_set_image_limits(ctx, 0x7fffffffu, 0x7fffffffu);
  spng_set_chunk_limits(ctx, kChunkSizeLimit, kChunkCacheLimit);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);

  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr); rc != 0) return std::unexpected(decode_error(rc));
  const std::uint64_t pixels = std::uint64_t{ihdr.width} * ihdr.height;
  if (pixels > limits.max_pixels) {
    return std::unexpected(PictureError{PictureErrorKind::TooLarge, {}, ihdr.width, ihdr.height});
  }
  // The memory check runs from the header first (the layout without a tRNS chunk), since finding
  // that chunk means reading on through the file; it runs again once the layout is known.
  auto header_plan = plan_for(ihdr, false);
  if (!header_plan) return std::unexpected(header_plan.error());
  if (pixels * bytes_per_pixel(header_plan->format) > limits.max_bytes) {
    return std::unexpected(
        memory_limit_error(ihdr, pixels * bytes_per_pixel(header_plan->format), limits.max_bytes));
  }
  spng_trns trns{};
  int trns_rc = spng_get_trns(ctx, &trns);
  if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return std::unexpected(decode_error(trns_rc));
  auto plan = plan_for(ihdr, trns_rc == 0);
  if (!plan) return std::unexpected(plan.error());

  const std::uint64_t needed = pixels * bytes_per_pixel(plan->format);
  if (needed > limits.max_bytes) {
    return std::unexpected(memory_limit_error(ihdr, needed, limits.max_bytes));
  }
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx, plan->spng_format, &size); rc != 0) {
    return std::unexpected(decode_error(rc));
  }
  if (size != needed) {
    return std::unexpected(PictureError{PictureErrorKind::Decode, "unexpected decoded size"});
  }

  Picture picture;
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  picture.format = plan->format;
  try {
    picture.pixels.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
  }
  if (int rc = spng_decode_image(ctx, picture.pixels.data(), size, plan->spng_format, plan->flags);
      rc != 0) {
    return std::unexpected(decode_error(rc));
  }
  return picture;
}

// The file's bytes when it is a regular file no larger than any PNG within the limits can
// reasonably be (stored deflate blocks plus room for ancillary chunks); nullopt otherwise or on a
// read error, which the libspng path then reports.
std::optional<Bytes> read_whole_file(int fd, const DecodeLimits& limits) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits.max_bytes + limits.max_bytes / 4 + kChunkCacheLimit + (1u << 20)) {
    return std::nullopt;
  }
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    done += static_cast<std::size_t>(r);
  }
  return bytes;
}

}  // namespace

std::size_t channel_count(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::Grey8:
    case PixelFormat::Grey16:
      return 1;
    case PixelFormat::GreyAlpha8:
    case PixelFormat::GreyAlpha16:
      return 2;
    case PixelFormat::Rgb8:
    case PixelFormat::Rgb16:
      return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba16:
      return 4;
  }
  return 4;
}

std::size_t bytes_per_channel(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::Grey16:
    case PixelFormat::GreyAlpha16:
    case PixelFormat::Rgb16:
    case PixelFormat::Rgba16:
      return 2;
    default:
      return 1;
  }
}

std::size_t bytes_per_pixel(PixelFormat format) noexcept {
  return channel_count(format) * bytes_per_channel(format);
}

bool has_alpha(PixelFormat format) noexcept {
  const auto n = channel_count(format);
  return n == 2 || n == 4;
}

std::string PictureError::message() const {
  if (kind == PictureErrorKind::TooLarge) {
    return "picture too large (" + std::to_string(width) + "x" + std::to_string(height) +
           ", at most " + std::to_string(kMaxPictureMegapixels) + " megapixels)";
  }
  return detail;
}

PictureResult<Picture> decode_png(ByteView png, const DecodeLimits& limits) {
  if (png.size() < kPngSignature.size() ||
      std::memcmp(png.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return std::unexpected(PictureError{PictureErrorKind::NotPicture, "not a PNG picture"});
  }
  if (auto fast = detail::fast_decode_png(png, limits)) return std::move(*fast);
  return detail::libspng_decode_png(png, limits);
}

PictureResult<Picture> detail::libspng_decode_png(ByteView png, const DecodeLimits& limits) {
  if (png.size() < kPngSignature.size() ||
      std::memcmp(png.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
    return std::unexpected(PictureError{PictureErrorKind::NotPicture, "not a PNG picture"});
  }
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(PictureError{PictureErrorKind::Decode, "out of memory"});
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) {
    return std::unexpected(decode_error(rc));
  }
  return decode_ctx(ctx.get(), limits);
}

PictureResult<Picture> decode_picture_file(const std::filesystem::path& path,
                                           const DecodeLimits& limits) {
  // Opened without waiting: a pipe or device put under the picture's name by another writer in
  // its folder must not hold the caller (a save holds its folder's lock) until someone writes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(PictureError{PictureErrorKind::Io, std::strerror(errno)});
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(PictureError{PictureErrorKind::Io, "not a regular file"});
  }
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "rb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PictureError{PictureErrorKind::Io, std::strerror(err)});
  }
  // A regular file of a plausible size is read whole for the fast path; when that path does not
  // take it, libspng reads the file from the start as before, so every refusal keeps its text.
  if (auto whole = read_whole_file(fd, limits)) {
    if (whole->size() >= kPngSignature.size() &&
        std::memcmp(whole->data(), kPngSignature.data(), kPngSignature.size()) == 0) {
      if (auto fast = detail::fast_decode_png(*whole, limits)) return std::move(*fast);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      return std::unexpected(PictureError{PictureErrorKind::Io, std::strerror(errno)});
    }
  }
  std::array<std::uint8_t, 8> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), file.get());
  if (got < head.size() && std::ferror(file.get())) {
    return std::unexpected(PictureError{PictureErrorKind::Io, std::strerror(errno)});
  }
  if (got != head.size() || head != kPngSignature) {
    return std::unexpected(
        PictureError{PictureErrorKind::NotPicture, "the picture format could not be determined"});
  }
  std::rewind(file.get());
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(PictureError{PictureErrorKind::Decode, "out of memory"});
  if (int rc = spng_set_png_file(ctx.get(), file.get()); rc != 0) {
    return std::unexpected(decode_error(rc));
  }
  return decode_ctx(ctx.get(), limits);
}

PictureResult<Bytes> encode_png(const Picture& picture, const EncodeOptions& options) {
  return detail::fast_encode_png(picture, options);
}

std::array<std::uint8_t, 4> read_rgba8(const Picture& picture, std::uint64_t index) noexcept {
  const std::size_t channels = channel_count(picture.format);
  const bool deep = bytes_per_channel(picture.format) == 2;
  const std::uint8_t* p = picture.pixels.data() + index * channels * (deep ? 2 : 1);
  auto at = [&](std::size_t c) -> std::uint8_t {
    if (!deep) return p[c];
    std::uint16_t v;
    std::memcpy(&v, p + 2 * c, 2);
    return to_8bit(v);
  };
  switch (channels) {
    case 1: {
      auto g = at(0);
      return {g, g, g, 255};
    }
    case 2: {
      auto g = at(0);
      return {g, g, g, at(1)};
    }
    case 3:
      return {at(0), at(1), at(2), 255};
    default:
      return {at(0), at(1), at(2), at(3)};
  }
}

std::expected<Bytes, StegoError> to_rgba8(const Picture& picture) {
  const std::uint64_t n = picture.pixel_count();
  Bytes out;
  try {
    out.resize(n * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory converting the picture"));
  }
  if (picture.format == PixelFormat::Rgba8) {
    std::memcpy(out.data(), picture.pixels.data(), out.size());
    return out;
  }
  if (picture.format == PixelFormat::Rgb8) {
    const std::uint8_t* src = picture.pixels.data();
    std::uint8_t* dst = out.data();
    for (std::uint64_t i = 0; i < n; ++i, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
    return out;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    auto px = read_rgba8(picture, i);
    std::memcpy(out.data() + 4 * i, px.data(), 4);
  }
  return out;
}

std::expected<Picture, StegoError> as_rgba8_picture(const Picture& picture) {
  auto rgba = to_rgba8(picture);
  if (!rgba) return std::unexpected(rgba.error());
  return Picture{picture.width, picture.height, PixelFormat::Rgba8, std::move(*rgba)};
}

StegoError to_stego_error(const PictureError& error) {
  switch (error.kind) {
    case PictureErrorKind::Io:
      return StegoError::io(error.message());
    case PictureErrorKind::NotPicture:
      return StegoError::invalid_image(error.message());
    default:
      return StegoError::image(error.message());
  }
}

}  // namespace vk::stego
