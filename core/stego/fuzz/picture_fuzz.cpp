// Fuzzes the picture layer and every extraction path over whatever PNG the input is: decoding
// within limits, Default and Stealth extraction, the two keyed regions, lossless re-encoding and
// an embed-extract round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace {

using namespace vk::stego;

constexpr std::uint8_t kKey[] = {'f', 'u', 'z', 'z', ' ', 'k', 'e', 'y'};
// Orders cost a few bytes per slot; the keyed paths run on pictures up to this many slots.
constexpr std::uint64_t kMaxKeyedSlots = 300'000;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DecodeLimits limits{2'000'000, 64ull << 20};
  // The cover loader: PNG or JPEG by content, always 8-bit RGBA within the limits.
  if (auto cover = decode_picture_rgba(ByteView(data, size), limits)) {
    check(cover->format == PixelFormat::Rgba8);
    check(cover->pixel_count() <= limits.max_pixels);
    check(cover->pixels.size() == cover->pixel_count() * 4);
  }
  auto picture = decode_png(ByteView(data, size), limits);
  if (!picture) {
    (void)picture.error().message();
    return 0;
  }
  check(picture->pixels.size() == picture->pixel_count() * bytes_per_pixel(picture->format));

  (void)stego_extract(StegoMode::Default, *picture, {});
  (void)lsb_read_bits(*picture, 5, 9);

  const std::uint64_t slots = slot_count(picture->width, picture->height);
  if (slots <= kMaxKeyedSlots) {
    (void)stego_extract(StegoMode::Stealth, *picture, kKey);
    auto rgba = to_rgba8(*picture);
    check(rgba.has_value());
    for (int half = 0; half < 2; ++half) {
      const auto region = picture_half(slots, half);
      (void)extract_f5_region_frame(*rgba, kKey, region.start, region.count);
    }
  }

  auto png = encode_png(*picture);
  check(png.has_value() || picture->pixel_count() == 0);
  if (png) {
    auto again = decode_png(*png, limits);
    check(again.has_value());
    check(again->format == picture->format && again->pixels == picture->pixels);
  }

  const std::size_t n = size < 48 ? size : 48;
  Picture copy = *picture;
  if (stego_embed(StegoMode::Default, copy, ByteView(data, n), {})) {
    auto out = stego_extract(StegoMode::Default, copy, {});
    check(out.has_value() && out->size() == n && std::memcmp(out->data(), data, n) == 0);
  }
  if (slots <= kMaxKeyedSlots && n > 0) {
    Picture stealth = *picture;
    if (stego_embed(StegoMode::Stealth, stealth, ByteView(data, n), kKey)) {
      auto out = stego_extract(StegoMode::Stealth, stealth, kKey);
      check(out.has_value() && out->size() == n && std::memcmp(out->data(), data, n) == 0);
    }
  }
  return 0;
}
