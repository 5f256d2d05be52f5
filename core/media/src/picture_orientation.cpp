// The EXIF orientation of a JPEG, read so that a rendition and the full picture the page shows
// agree, and the eight turns and mirrorings it names (a TIFF's own orientation tag names the same).
#include "vk/media/picture_orientation.hpp"

#include <cstddef>
#include <cstring>
#include <optional>

namespace vk::media {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;
constexpr std::uint16_t kLongType = 4;

// Reads of a TIFF structure in its byte order; callers keep every read within the span.
struct Tiff {
  std::span<const std::uint8_t> bytes;
  bool big_endian = false;

  [[nodiscard]] std::uint16_t u16(std::size_t at) const {
    const unsigned a = bytes[at];
    const unsigned b = bytes[at + 1];
    return static_cast<std::uint16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  }
  [[nodiscard]] std::uint32_t u32(std::size_t at) const {
    const std::uint32_t hi = u16(big_endian ? at : at + 2);
    const std::uint32_t lo = u16(big_endian ? at + 2 : at);
    return (hi << 16) | lo;
  }
};

// The orientation entry of an APP1 segment's payload, when it is an EXIF record whose first
// image directory holds one; its value as found. Writers store it as a 16-bit value, as EXIF
// says, or as a 32-bit one; both are read.
std::optional<std::uint32_t> exif_orientation_entry(std::span<const std::uint8_t> app1) {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < sizeof kExif + 8 || std::memcmp(app1.data(), kExif, sizeof kExif) != 0)
    return std::nullopt;
  Tiff tiff{app1.subspan(sizeof kExif)};
  const auto* head = tiff.bytes.data();
  if (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) {
    tiff.big_endian = false;
  } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) {
    tiff.big_endian = true;
  } else {
    return std::nullopt;
  }
  const std::uint64_t directory = tiff.u32(4);
  const std::uint64_t size = tiff.bytes.size();
  if (directory + 2 > size) return std::nullopt;
  const std::uint32_t entries = tiff.u16(static_cast<std::size_t>(directory));
  // Entries are read while they lie within the record, however many the count claims.
  std::uint64_t at = directory + 2;
  for (std::uint32_t i = 0; i < entries && at + 12 <= size; ++i, at += 12) {
    const auto p = static_cast<std::size_t>(at);
    if (tiff.u16(p) != kOrientationTag || tiff.u32(p + 4) != 1) continue;
    if (tiff.u16(p + 2) == kShortType) return tiff.u16(p + 8);
    if (tiff.u16(p + 2) == kLongType) return tiff.u32(p + 8);
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t jpeg_exif_orientation(std::span<const std::uint8_t> jpeg) noexcept {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return 1;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xff) return 1;  // not a marker: nothing more to read before the scan
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return 1;  // first scan or end of picture
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (length < 2 || length > jpeg.size() - at - 2) return 1;
    if (marker == 0xe1) {
      if (const auto value = exif_orientation_entry(jpeg.subspan(at + 4, length - 2)))
        return *value >= 1 && *value <= 8 ? static_cast<std::uint16_t>(*value) : 1;
    }
    at += 2 + length;
  }
  return 1;
}

vk::memory::SecureBytes orient_pixels(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, int channels,
                                      std::uint16_t orientation) {
  const auto ch = static_cast<std::size_t>(channels);
  vk::memory::SecureBytes out(pixels.begin(), pixels.end());
  if (orientation < 2 || orientation > 8 || channels < 1 ||
      pixels.size() != std::size_t{width} * height * ch)
    return out;
  const bool swap = orientation_swaps_sides(orientation);
  const std::uint32_t shown_w = swap ? height : width;
  const std::uint32_t shown_h = swap ? width : height;
  const std::uint32_t last_x = width - 1;
  const std::uint32_t last_y = height - 1;
  std::uint8_t* dst = out.data();
  for (std::uint32_t dy = 0; dy < shown_h; ++dy) {
    for (std::uint32_t dx = 0; dx < shown_w; ++dx, dst += ch) {
      // The stored pixel that is shown at (dx, dy).
      std::uint32_t sx = dx;
      std::uint32_t sy = dy;
      switch (orientation) {
        case 2:  // mirrored left to right
          sx = last_x - dx;
          sy = dy;
          break;
        case 3:  // half a turn
          sx = last_x - dx;
          sy = last_y - dy;
          break;
        case 4:  // mirrored top to bottom
          sx = dx;
          sy = last_y - dy;
          break;
        case 5:  // mirrored along the falling diagonal
          sx = dy;
          sy = dx;
          break;
        case 6:  // a quarter turn clockwise
          sx = dy;
          sy = last_y - dx;
          break;
        case 7:  // mirrored along the rising diagonal
          sx = last_x - dy;
          sy = last_y - dx;
          break;
        case 8:  // a quarter turn anticlockwise
          sx = last_x - dy;
          sy = dx;
          break;
        default:
          break;
      }
      std::memcpy(dst, pixels.data() + (std::size_t{sy} * width + sx) * ch, ch);
    }
  }
  return out;
}

}  // namespace vk::media
