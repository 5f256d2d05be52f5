// Test pictures: PNG files of every layout built with the encoder directly (palette, tRNS,
// interlace, low-bit grey), and raw headers for the limit checks.
#pragma once

#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "vk/stego/picture.hpp"

namespace vk::stego::testing {

struct PngShape {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  std::uint8_t bit_depth = 8;
  std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  bool interlaced = false;
  std::optional<spng_plte> plte;
  std::optional<spng_trns> trns;
};

// Encodes raw PNG-layout samples (16-bit host-endian, low-bit depths packed) as a PNG file.
inline std::vector<std::uint8_t> make_png(const PngShape& shape,
                                          const std::vector<std::uint8_t>& raw) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{shape.width,
                 shape.height,
                 shape.bit_depth,
                 shape.color_type,
                 0,
                 0,
                 static_cast<std::uint8_t>(shape.interlaced ? 1 : 0)};
  if (spng_set_ihdr(ctx, &ihdr) != 0) throw std::runtime_error("ihdr");
  if (shape.plte) {
    auto plte = *shape.plte;
    spng_set_plte(ctx, &plte);
  }
  if (shape.trns) {
    auto trns = *shape.trns;
    spng_set_trns(ctx, &trns);
  }
  int rc = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) throw std::runtime_error(spng_strerror(rc));
  std::size_t len = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &rc);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline Picture noise_picture(std::uint32_t w, std::uint32_t h, PixelFormat format,
                             std::uint32_t seed = 1) {
  Picture p{w, h, format, noise(std::size_t{w} * h * bytes_per_pixel(format), seed)};
  return p;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void append_chunk(std::vector<std::uint8_t>& out, const char* type,
                         const std::vector<std::uint8_t>& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + type_at, static_cast<uInt>(4 + data.size()))));
}

// A PNG of only a signature, an IHDR and an IEND: any attempt to decode pixels would fail, so a
// size refusal proves the check ran from the header alone.
inline std::vector<std::uint8_t> header_only_png(std::uint32_t w, std::uint32_t h,
                                                 std::uint8_t depth, std::uint8_t color) {
  std::vector<std::uint8_t> out = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, color, 0, 0, 0});
  append_chunk(out, "IHDR", ihdr);
  append_chunk(out, "IEND", {});
  return out;
}

}  // namespace vk::stego::testing
