// Read planning over arbitrary file tables: a decoded table (any runs) with arbitrary region
// length, offset and length. The plan must never fail other than with an error value, and an
// accepted plan must cover exactly the wanted bytes with pieces inside the region and the chunks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vk/hidden_vault/volume_data.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

using namespace vk::hidden_vault;

namespace {
std::uint64_t take64(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *p++;
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  const std::uint8_t* p = data;
  // Regions up to 4 MiB: every accepted plan has at most one piece per byte of the range, and the
  // range lies inside the region, so this bounds the plan's memory; offsets stay arbitrary.
  const std::uint64_t region_len = take64(p) % (std::uint64_t{4} << 20);
  const std::uint64_t offset = take64(p);
  const std::uint64_t max_len = take64(p);
  std::vector<FileTableEntry> table;
  const std::size_t rest = size - 24;
  if (rest > 0 && (p[0] & 1)) {
    // Runs taken straight from the bytes, so every input reaches the planner.
    FileTableEntry e;
    const std::uint8_t* q = p + 1;
    std::size_t left = rest - 1;
    if (left >= 8) {
      e.size = take64(q);
      left -= 8;
    }
    auto take32 = [&q] {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | *q++;
      return v;
    };
    while (left >= 32) {
      ChunkRun r;
      r.plain_offset = take64(q);
      r.plain_len = take32();
      r.cipher_offset = take64(q);
      r.cipher_len = take32();
      r.count = take32();
      r.first_chunk_index = take32();
      e.chunks.push_back(r);
      left -= 32;
    }
    table.push_back(std::move(e));
  } else {
    // The selector byte is not part of the record: a record's own first byte (its map header) is
    // odd, so reading from the selector on would never decode one.
    if (rest == 0) return 0;
    auto volume = decode_volume_data(std::span<const std::uint8_t>(p + 1, rest - 1));
    if (!volume) return 0;
    table = std::move(volume->file_table);
  }
  for (const auto& entry : table) {
    auto plan = plan_vault_read(entry, region_len, offset, max_len);
    if (!plan) continue;
    std::uint64_t total = 0;
    for (const auto& piece : *plan) {
      if (piece.cipher_offset > region_len || region_len - piece.cipher_offset < piece.cipher_len)
        __builtin_trap();
      total += piece.len;
    }
    const std::uint64_t want = entry.size - offset < max_len ? entry.size - offset : max_len;
    if (offset > entry.size || total != want) __builtin_trap();
  }
  return 0;
}
