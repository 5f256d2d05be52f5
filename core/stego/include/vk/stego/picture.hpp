// Decoded pictures and the PNG codec under every picture carrier.
//
// A Picture keeps the pixel format of its PNG (grey, grey with alpha, RGB, RGBA; 8 or 16 bits per
// channel); palette and low-bit grey pictures are expanded to 8 bits, and no gamma is applied, so
// every stored channel value is exactly what the file holds. 16-bit samples are kept host-endian.
// Limits (pixel count, decoded size) are checked from the header, before any pixel memory exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vk/stego/error.hpp"

namespace vk::stego {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class PixelFormat { Grey8, GreyAlpha8, Rgb8, Rgba8, Grey16, GreyAlpha16, Rgb16, Rgba16 };

[[nodiscard]] std::size_t channel_count(PixelFormat format) noexcept;
[[nodiscard]] std::size_t bytes_per_channel(PixelFormat format) noexcept;
[[nodiscard]] std::size_t bytes_per_pixel(PixelFormat format) noexcept;
[[nodiscard]] bool has_alpha(PixelFormat format) noexcept;

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgba8;
  Bytes pixels;  // row-major, no row padding

  [[nodiscard]] std::uint64_t pixel_count() const noexcept { return std::uint64_t{width} * height; }
};

inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;
inline constexpr std::uint64_t kMaxPictureMegapixels = 100;
inline constexpr std::uint64_t kPictureMemoryLimit = 512ull * 1024 * 1024;

enum class PictureErrorKind {
  Io,           // the file cannot be opened or read
  TooLarge,     // more pixels than the limit (width and height carried)
  MemoryLimit,  // the decoded picture would need more memory than the limit
  NotPicture,   // the first bytes name no supported picture format
  Decode,       // the data cannot be decoded
  Encode,       // the picture cannot be encoded
};

struct PictureError {
  PictureErrorKind kind;
  std::string detail;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The decoder's text; TooLarge reads "picture too large (WxH, at most 100 megapixels)".
  [[nodiscard]] std::string message() const;
};

template <class T>
using PictureResult = std::expected<T, PictureError>;

struct DecodeLimits {
  std::uint64_t max_pixels = kMaxPicturePixels;
  std::uint64_t max_bytes = kPictureMemoryLimit;
};

// Decodes PNG bytes. Refuses a picture above the limits from its header. Files in the plain layout
// this library writes take a fast path; every other file, and every refusal, goes through libspng.
[[nodiscard]] PictureResult<Picture> decode_png(ByteView png, const DecodeLimits& limits = {});
// Opens a picture file, recognises its format from the first bytes (PNG is the one supported
// format) and decodes it within the limits.
[[nodiscard]] PictureResult<Picture> decode_picture_file(const std::filesystem::path& path,
                                                         const DecodeLimits& limits = {});

// Opens a cover or recovery picture: PNG or JPEG, told apart by the first bytes, as 8-bit RGBA.
// The last path component must not be a symbolic link and the file must be a regular one (a fifo
// or device put in its place is refused without blocking). The pixel count and the decoded size
// are checked from the header before any pixel memory exists; the file itself may not be larger
// than the memory limit either.
[[nodiscard]] PictureResult<Picture> load_picture_rgba(const std::filesystem::path& path,
                                                       const DecodeLimits& limits = {});
// The same for bytes already in memory.
[[nodiscard]] PictureResult<Picture> decode_picture_rgba(ByteView bytes,
                                                         const DecodeLimits& limits = {});

// Row filters of the writer. Every row gets the same filter, except Adaptive, which picks for
// each row the filter whose output has the smallest sum of magnitudes (slower for little gain on
// photographs; kept for comparison).
enum class RowFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct EncodeOptions {
  int zlib_level = 1;  // fast: a 12-megapixel picture encodes several times faster than at 6
  bool adaptive_filter = true;  // rows filtered with `filter`; false writes every row unfiltered
  // Threads that deflate pieces of the picture side by side; 0 chooses: one below about a
  // megapixel, else the picture layer's pool. Every count gives a valid PNG of the same pixels.
  unsigned threads = 0;
  RowFilter filter = RowFilter::Up;
};
// Encodes the picture losslessly in its own pixel format: one IHDR, the IDAT chunks and IEND.
[[nodiscard]] PictureResult<Bytes> encode_png(const Picture& picture,
                                              const EncodeOptions& options = {});

// Channel conversions. 16-bit values become 8-bit ones by rounding (v + 128) / 257; an 8-bit
// value v becomes v * 257 in a 16-bit channel, which converts back to v.
[[nodiscard]] inline std::uint8_t to_8bit(std::uint16_t v) noexcept {
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}
// Pixel `index` (row-major) as 8-bit RGBA (grey spreads over R, G and B; no alpha reads 255).
[[nodiscard]] std::array<std::uint8_t, 4> read_rgba8(const Picture& picture,
                                                     std::uint64_t index) noexcept;
// The whole picture as an 8-bit RGBA buffer (4 bytes per pixel).
[[nodiscard]] std::expected<Bytes, StegoError> to_rgba8(const Picture& picture);
// The picture itself when it already is 8-bit RGBA, otherwise its converted copy.
[[nodiscard]] std::expected<Picture, StegoError> as_rgba8_picture(const Picture& picture);

// A picture error as the steganography error the carriers report.
[[nodiscard]] StegoError to_stego_error(const PictureError& error);

}  // namespace vk::stego
