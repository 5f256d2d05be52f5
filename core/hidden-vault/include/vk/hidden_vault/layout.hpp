// The map of a container file: the key zone below 1 MiB, the metadata band of a volume region and
// the places of the header slots and metadata areas inside a v14 region.
#pragma once

#include <cstdint>

#include "vk/hidden_vault/error.hpp"

namespace vk::hidden_vault {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kRegionStart = kMiB;  // every volume region starts at or after 1 MiB
inline constexpr std::uint64_t kKeyZoneLen = 16384;
inline constexpr std::uint64_t kKeyZoneStart = kMiB - kKeyZoneLen;  // 1032192 for every valid file
inline constexpr std::uint64_t kWrappedCekLen = 60;
inline constexpr std::uint64_t kSealedLocatorLen = 156;
inline constexpr std::uint64_t kHeaderSlotLen = 4096;
inline constexpr std::uint64_t kSealedHeaderLen = 284;
// The three locator copies, in the order they are written and tried.
inline constexpr std::uint64_t kLocatorOffsets[3] = {9216, 13312, 5120};
// The first byte after the largest camouflage head (iso): v14 key blobs go at or after it.
inline constexpr std::uint64_t kBlobSpanStart = 32775;

// Start of the key zone of a file of `size` bytes: min(size, 1 MiB) - 16 KiB, saturating at 0.
[[nodiscard]] constexpr std::uint64_t key_zone_start(std::uint64_t size) {
  const std::uint64_t m = size < kMiB ? size : kMiB;
  return m > kKeyZoneLen ? m - kKeyZoneLen : 0;
}
// Offset of the i-th wrapped content key of a volume (i = 0, 1, 2).
[[nodiscard]] constexpr std::uint64_t wrapped_cek_offset(std::uint64_t zone, std::uint8_t volume,
                                                         int i) {
  return zone + 8192ULL * volume + 64ULL * static_cast<std::uint64_t>(i);
}

// Metadata band length of a region of `len` bytes (shared by sizing, v14 layout and legacy halves).
[[nodiscard]] std::uint64_t metadata_band_len(std::uint64_t len);

struct V14Layout {
  std::uint64_t h0 = 0;
  std::uint64_t h1 = 0;
  std::uint64_t region_start = 0;
  std::uint64_t band = 0;
  std::uint64_t area_len = 0;
  std::uint64_t s0 = 0;
  std::uint64_t s1 = 0;
  std::uint64_t s2 = 0;
  std::uint64_t band_end = 0;
  bool operator==(const V14Layout&) const = default;
  [[nodiscard]] std::uint64_t slot(int i) const { return i == 0 ? s0 : i == 1 ? s1 : s2; }
  [[nodiscard]] std::uint64_t area(std::uint64_t generation) const {
    return generation % 2 == 0 ? h0 : h1;
  }
};

// "layout_unaligned", "layout_area", "layout_overflow".
[[nodiscard]] HvResult<V14Layout> compute_v14_layout(std::uint64_t start, std::uint64_t len);

}  // namespace vk::hidden_vault
