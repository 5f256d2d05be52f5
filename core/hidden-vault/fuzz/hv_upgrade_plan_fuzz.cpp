// Upgrade planning over arbitrary file tables: collect_file_extents, max_pieces_per_page_span and
// largest_free_gap. A consistent extent list must be sorted, disjoint and inside its bounds; the
// free gap must be page aligned, inside its bounds and meet no extent; on small consistent tables
// the page-span count must equal the count by its definition.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vk/hidden_vault/upgrade.hpp"

using namespace vk::hidden_vault;

namespace {

__extension__ typedef unsigned __int128 u128;

std::uint64_t take64(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *p++;
  return v;
}
std::uint32_t take32(const std::uint8_t*& p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | *p++;
  return v;
}

u128 end_of(const FileExtent& x) {
  return u128{x.offset} + u128{x.len} * x.count;
}

std::uint64_t by_definition(const std::vector<FileExtent>& xs, std::uint64_t bound) {
  std::vector<std::pair<u128, u128>> pieces;
  for (const auto& x : xs)
    for (std::uint64_t i = 0; i < x.count; ++i)
      pieces.push_back({u128{x.offset} + u128{x.len} * i, u128{x.offset} + u128{x.len} * (i + 1)});
  std::uint64_t best = 0;
  for (const auto& [s, e] : pieces) {
    const u128 ws = s - s % 4096;
    const u128 we = std::min<u128>(bound, (e + 4095) - (e + 4095) % 4096);
    std::uint64_t n = 0;
    for (const auto& [qs, qe] : pieces) n += qe > ws && qs < we;
    best = std::max(best, n);
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  const std::uint8_t* p = data;
  // Small-ish bounds most of the time, so that consistent tables come up.
  const std::uint64_t low = take64(p) % (std::uint64_t{1} << 24);
  const std::uint64_t high = take64(p) % (std::uint64_t{1} << 26);
  const std::uint64_t bound = take64(p);
  std::size_t left = size - 24;
  FileTableEntry entry;
  std::vector<FileExtent> raw;
  // At most 16 runs: the page-span count of an arbitrary (overlapping) list looks at every run
  // for each piece it evaluates.
  while (left >= 16 && entry.chunks.size() < 16) {
    ChunkRun r;
    r.cipher_offset = take64(p);
    r.cipher_len = take32(p) % (1u << 20);
    r.count = take32(p) % (1u << 16);
    entry.chunks.push_back(r);
    raw.push_back({r.cipher_offset, r.cipher_len, r.count});
    left -= 16;
  }

  const auto extents = collect_file_extents({entry}, low, high);
  if (extents) {
    if (extents->size() != entry.chunks.size()) __builtin_trap();
    for (std::size_t i = 0; i < extents->size(); ++i) {
      const FileExtent& x = (*extents)[i];
      if (x.count == 0 || x.len < 28 || x.offset < low || end_of(x) > high) __builtin_trap();
      if (i > 0 && x.offset < end_of((*extents)[i - 1])) __builtin_trap();
    }
    std::uint64_t pieces = 0;
    for (const auto& x : *extents) pieces += x.count;
    if (pieces <= 400 &&
        max_pieces_per_page_span(*extents, bound) != by_definition(*extents, bound))
      __builtin_trap();
  }

  (void)max_pieces_per_page_span(raw, bound);

  const FreeGap gap = largest_free_gap(raw, low, high);
  if (gap.len != 0) {
    if (gap.start % 4096 != 0 || gap.len % 4096 != 0 || gap.start < low ||
        u128{gap.start} + gap.len > high)
      __builtin_trap();
    // A gap lies between the covered areas of the walk, so with disjoint extents it meets none.
    if (extents) {
      for (const auto& x : *extents) {
        if (x.offset < u128{gap.start} + gap.len && end_of(x) > gap.start) __builtin_trap();
      }
    }
  }
  return 0;
}
