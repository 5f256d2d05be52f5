// How a photo is to be shown as its EXIF record says (cameras store portrait photos sideways and
// record the turn), and turning pixels that way.
#pragma once

#include <cstdint>
#include <span>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media {

// The orientation, 1 to 8 as EXIF numbers them (1: as stored, 6: turn a quarter clockwise), that
// a JPEG's EXIF record gives in its first image directory: the first APP1 "Exif" segment before
// the first scan that holds the orientation entry (one 16-bit or 32-bit value) decides. 1 when no
// record says, and when the value is outside 1 to 8. Every read is bounded by its segment.
[[nodiscard]] std::uint16_t jpeg_exif_orientation(std::span<const std::uint8_t> jpeg) noexcept;

// True for the orientations that swap width and height (5 to 8).
[[nodiscard]] constexpr bool orientation_swaps_sides(std::uint16_t orientation) noexcept {
  return orientation >= 5 && orientation <= 8;
}

// `width` × `height` pixels of `channels` 8-bit samples (rows without padding) turned to be shown
// upright as `orientation` says; width and height change places for 5 to 8. Values outside 1 to 8
// and a `pixels` of the wrong length give the pixels as they are.
[[nodiscard]] vk::memory::SecureBytes orient_pixels(std::span<const std::uint8_t> pixels,
                                                    std::uint32_t width, std::uint32_t height,
                                                    int channels, std::uint16_t orientation);

}  // namespace vk::media
