// Hiding a byte string in a picture and finding it again.
//
// Carried bits live in bit 0 of the red, green and blue channels (read as 8-bit values); alpha
// never carries data. Slot k is channel k mod 3 of pixel k div 3 (row-major), so a picture has
// 3 x width x height slots. Two modes:
//   Default: the frame "KVLT" | n (u32 LE) | data | FNV-1a-32(data) (u32 LE), written MSB first
//            into slots 0, 1, 2, ... in order;
//   Stealth: the frame n (u32 LE) | data | FNV-1a-32(data), written three bits per group of seven
//            slots along a keyed order of all slots (see region.hpp).
#pragma once

#include <cstdint>
#include <expected>

#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/error.hpp"
#include "vk/stego/picture.hpp"

namespace vk::stego {

using vk::memory::SecretBuffer;

enum class StegoMode { Default, Stealth };

// "Default" / "Stealth": also the texts a stego vault header stores.
[[nodiscard]] const char* stego_mode_name(StegoMode mode) noexcept;

struct StegoCapacity {
  std::uint64_t raw_bytes = 0;          // bytes the picture carries in this mode, frame included
  std::uint64_t max_payload_bytes = 0;  // raw_bytes less the frame overhead, never below 0
  std::uint64_t recommended_bytes = 0;  // 80 % (Default) or half (Stealth) of max_payload_bytes
  bool stealth = false;

  bool operator==(const StegoCapacity&) const = default;
};

inline constexpr std::uint32_t kFnvOffsetBasis = 0x811C9DC5u;
inline constexpr std::uint32_t kFnvPrime = 0x01000193u;
inline constexpr std::uint64_t kDefaultFrameOverhead = 12;
inline constexpr std::uint64_t kStealthFrameOverhead = 8;

[[nodiscard]] std::uint32_t fnv1a32(ByteView data) noexcept;

// Slot count 3 x width x height, saturated at 2^64 - 1 (only sizes far beyond the pixel limit
// reach it; the capacities below are computed exactly for every size).
[[nodiscard]] std::uint64_t slot_count(std::uint32_t width, std::uint32_t height) noexcept;
// Bytes carried by `count` slots in groups of seven (three bits per group).
[[nodiscard]] std::uint64_t matrix_capacity_bytes(std::uint64_t count) noexcept;

[[nodiscard]] StegoCapacity stego_capacity(StegoMode mode, std::uint32_t width,
                                           std::uint32_t height) noexcept;

// Frames (used by the embedders; exposed for tests and for callers that build their own).
[[nodiscard]] std::expected<Bytes, StegoError> build_default_frame(ByteView data);
[[nodiscard]] std::expected<Bytes, StegoError> build_stealth_frame(ByteView data);

// Embeds data into the picture in place. On failure the picture is unchanged. The key is used
// only in Stealth mode. A grey picture becomes RGB (grey with alpha becomes RGBA) of the same
// depth in Default mode, since its three carried bits per pixel could not be kept in one value;
// Stealth mode always leaves an 8-bit RGBA picture.
[[nodiscard]] std::expected<void, StegoError> stego_embed(StegoMode mode, Picture& picture,
                                                          ByteView data, ByteView key);
// Finds and checks the mode's frame; returns the data. The picture is not changed.
[[nodiscard]] std::expected<SecretBuffer, StegoError> stego_extract(StegoMode mode,
                                                                    const Picture& picture,
                                                                    ByteView key);

// byte_count bytes from the carried bits of consecutive slots from first_slot; bits past the end
// of the picture read as 0.
[[nodiscard]] Bytes lsb_read_bits(const Picture& picture, std::uint64_t first_slot,
                                  std::uint64_t byte_count);

}  // namespace vk::stego
