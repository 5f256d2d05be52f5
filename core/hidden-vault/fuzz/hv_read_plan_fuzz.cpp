// Read planning over arbitrary file tables: a decoded table (any runs) with arbitrary region
// length, offset and length. The plan must never fail other than with an error value, and an
// accepted plan must cover exactly the wanted bytes with pieces inside the region and the chunks.
#include <cstddef>
#include <cstdint>
#include <span>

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
  const std::uint64_t region_len = take64(p);
  const std::uint64_t offset = take64(p);
  const std::uint64_t max_len = take64(p);
  auto volume = decode_volume_data(std::span<const std::uint8_t>(p, size - 24));
  if (!volume) return 0;
  for (const auto& entry : volume->file_table) {
    auto plan = plan_vault_read(entry, region_len, offset, max_len);
    if (!plan) continue;
    std::uint64_t total = 0;
    for (const auto& piece : *plan) {
      if (piece.cipher_offset > region_len || region_len - piece.cipher_offset < piece.cipher_len)
        __builtin_trap();
      total += piece.len;
    }
    const std::uint64_t want = entry.size - offset < max_len ? entry.size - offset : max_len;
    if (total != want) __builtin_trap();
  }
  return 0;
}
