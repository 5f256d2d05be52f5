// Arbitrary decrypted metadata through both readings and the newer-version rule; whatever decodes
// goes through the journal checks and piece lists, and must encode back to a record that reads the
// same, also around a cached head. Nothing may crash, hang or allocate from a declared length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/volume_data.hpp"

using namespace vk::hidden_vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto lenient = decode_volume_data(input);
  auto strict = decode_strict_volume_data(input);
  auto v14 = decode_v14_volume_data(input);
  // A record the strict reading accepts is accepted by the ordinary one.
  if (strict && !lenient) __builtin_trap();
  // The newer-version rule never invents a record the ordinary reading refuses.
  if (v14 && !lenient) __builtin_trap();
  if (!lenient) return 0;

  const VolumeData& v = *lenient;
  auto encoded = encode_volume_data(v);
  if (!encoded) __builtin_trap();
  auto again = decode_volume_data(encoded->bytes());
  if (!again || !(*again == v)) __builtin_trap();
  auto again_strict = decode_strict_volume_data(encoded->bytes());
  if (!again_strict || !(*again_strict == v)) __builtin_trap();
  // The encoding around a cached head is the same, filled and reused, and so is its length.
  {
    const auto same = [&](const vk::memory::SecretBuffer& b) {
      return b.size() == encoded->size() &&
             std::equal(b.bytes().begin(), b.bytes().end(), encoded->bytes().begin());
    };
    VolumeEncodingCache cache;
    for (int round = 0; round < 2; ++round) {
      auto cached = encode_volume_data(v, cache);
      if (!cached || !same(*cached)) __builtin_trap();
      auto len = encoded_volume_data_len(v, v.upgrade ? &*v.upgrade : nullptr, v.damaged, cache);
      if (!len || *len != encoded->size()) __builtin_trap();
    }
  }

  if (v.upgrade && v.upgrade->wal) {
    const Wal& wal = *v.upgrade->wal;
    const std::uint64_t region = v.info.capacity;
    for (std::uint64_t band : {std::uint64_t{32768}, std::uint64_t{1048576}}) {
      (void)check_wal(wal, kMiB, region, band, kMiB + region);
    }
    std::size_t budget = 64;
    for (const auto& x : wal.extents) {
      if (budget-- == 0) break;
      // Piece lists are bounded by the runs in the table, never by the range's width.
      (void)collect_wal_pieces(v.file_table, x.target_offset, x.target_offset + 4096);
    }
  }
  for (const auto& e : v.file_table) (void)total_chunk_count(e.chunks);
  return 0;
}
