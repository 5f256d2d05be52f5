#include "vk/hidden_vault/layout.hpp"

#include <algorithm>

namespace vk::hidden_vault {

std::uint64_t metadata_band_len(std::uint64_t len) {
  if (len <= 65536) return std::max<std::uint64_t>(len / 4, 1024);
  const std::uint64_t d = std::min<std::uint64_t>(std::max<std::uint64_t>(len / 16, 16384), kMiB);
  if (len - 65536 < d) return std::max<std::uint64_t>(len - 65536, 1024);
  return d;
}

HvResult<V14Layout> compute_v14_layout(std::uint64_t start, std::uint64_t len) {
  if (start % 4096 != 0) return std::unexpected(HiddenVaultError::corrupted("layout_unaligned"));
  if (len <= 65536) return std::unexpected(HiddenVaultError::corrupted("layout_area"));
  const std::uint64_t b = metadata_band_len(len);
  if (b < 32768 || len < b) return std::unexpected(HiddenVaultError::corrupted("layout_area"));
  const std::uint64_t aligned = b & ~std::uint64_t{4095};
  if (start > UINT64_MAX - aligned)
    return std::unexpected(HiddenVaultError::corrupted("layout_overflow"));
  V14Layout l;
  l.region_start = start;
  l.band = b;
  l.band_end = start + aligned;
  l.area_len = ((b - 24576) >> 1) & ~std::uint64_t{4095};
  l.s0 = start;
  l.h0 = start + 8192;
  l.s1 = l.h0 + l.area_len;
  l.h1 = l.s1 + 8192;
  l.s2 = l.band_end - 8192;
  if (l.s2 < l.h1 + l.area_len) return std::unexpected(HiddenVaultError::corrupted("layout_area"));
  return l;
}

}  // namespace vk::hidden_vault
