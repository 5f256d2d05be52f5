// The project's one JPEG decoder (libjpeg-turbo). Cover pictures and vault previews both decode
// through it: one place sets libjpeg up, turns its errors (reported by longjmp) into results,
// checks the frame size against the limits before any pixel memory exists, and keeps the decoded
// pixels in memory that is wiped when it is released or when a decode fails half way.
#pragma once

#include <cstdint>

#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/stego/picture.hpp"

namespace vk::stego {

enum class JpegOutput {
  Rgba8,   // 4 samples per pixel, alpha 255, whatever the file's colour space
  Native,  // grey files as 1 sample per pixel, every other one as RGB
};

// What a decode makes of damage that libjpeg only warns about (scan data that ends early, corrupt
// or stray bytes in the entropy-coded data). Cover pictures tolerate it, as libjpeg does, filling
// the missing rows; previews refuse it, so that a damaged file never shows as if it were whole.
enum class JpegDamage {
  Tolerate,
  Refuse,  // such a warning is a Decode error with libjpeg's text
};

struct JpegShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // samples per pixel of the output

  [[nodiscard]] std::uint64_t byte_count() const noexcept {
    return std::uint64_t{width} * height * static_cast<std::uint64_t>(channels);
  }
};

struct JpegPixels {
  JpegShape shape;
  vk::memory::SecureBytes pixels;  // row-major, no row padding
};

// The frame size and output layout from the header alone (no limits applied, no pixels decoded).
// Errors: Decode with libjpeg's text.
[[nodiscard]] PictureResult<JpegShape> read_jpeg_shape(ByteView jpeg, JpegOutput output);

// Decodes a whole JPEG. CMYK and YCCK files (Adobe's inverted CMYK) come out as RGB. More pixels
// than `limits.max_pixels` is TooLarge; more output bytes than `limits.max_bytes` is MemoryLimit,
// and libjpeg's own working memory is held under the same byte limit. With JpegDamage::Tolerate a
// file whose scan data ends early decodes with the missing rows filled in, as libjpeg does; with
// JpegDamage::Refuse it is a Decode error. Damage before the first scan is always a Decode error.
[[nodiscard]] PictureResult<JpegPixels> decode_jpeg(ByteView jpeg, JpegOutput output,
                                                    const DecodeLimits& limits,
                                                    JpegDamage damage = JpegDamage::Tolerate);

// The same into memory the caller owns: once the header has passed the limits, `reserve` is asked
// for `shape.byte_count()` writable bytes (nullptr when it cannot give them: MemoryLimit). On a
// failure after that, whatever was written there is wiped. `reserve` must not throw.
using JpegReserve = std::uint8_t* (*)(void* context, const JpegShape& shape) noexcept;
[[nodiscard]] PictureResult<JpegShape> decode_jpeg_into(ByteView jpeg, JpegOutput output,
                                                        const DecodeLimits& limits,
                                                        JpegReserve reserve, void* context,
                                                        JpegDamage damage = JpegDamage::Tolerate);

// True when the bytes begin like a JPEG (SOI followed by a marker).
[[nodiscard]] bool looks_like_jpeg(ByteView bytes) noexcept;

}  // namespace vk::stego
