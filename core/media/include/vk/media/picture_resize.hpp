// Picture resizing with a triangle (tent) filter, for preview renditions.
#pragma once

#include <cstdint>
#include <span>

namespace vk::media {

// Resizes `width` × `height` pixels of `channels` interleaved samples (1 to 4; rows without
// padding) into `out_width` × `out_height` pixels in `out`. Each output pixel is the mean of the
// source pixels under a tent centred on it that reaches one output pixel spacing to either side
// (at least one source pixel), weighted by the tent's height; the edge pixels stand in for the
// pixels beyond the edges. Every sample is filtered as stored: no gamma, no alpha weighting.
// Works for every size and ratio; the memory it takes besides `out` grows with the width only.
// False, with `out` untouched, when a size is 0, `channels` is outside 1 to 4, or a span's
// length is not what its sizes make.
[[nodiscard]] bool resize_triangle(std::span<const std::uint8_t> in, std::uint32_t width,
                                   std::uint32_t height, int channels, std::span<std::uint8_t> out,
                                   std::uint32_t out_width, std::uint32_t out_height);
[[nodiscard]] bool resize_triangle(std::span<const std::uint16_t> in, std::uint32_t width,
                                   std::uint32_t height, int channels, std::span<std::uint16_t> out,
                                   std::uint32_t out_width, std::uint32_t out_height);

}  // namespace vk::media
