// The metadata record of a volume (VolumeData) with its file table, chunk runs, damaged pieces and
// in-place upgrade state (UpgradeState, Cleanup and the write-ahead journal Wal), its MessagePack
// form, the ordinary, strict and newer-version readings, and the journal piece lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/codec/msgpack.hpp"
#include "vk/hidden_vault/error.hpp"
#include "vk/hidden_vault/keys.hpp"
#include "vk/vault/records.hpp"

namespace vk::hidden_vault {

using Uuid = std::array<std::uint8_t, 16>;
using vk::vault::Instant;

enum class VolumeType : std::uint8_t { Outer = 0, Hidden = 1 };

struct VolumeInfo {
  Uuid id{};
  VolumeType volume_type = VolumeType::Outer;
  std::uint64_t capacity = 0;
  std::uint64_t used = 0;
  Instant created_at;
  Instant modified_at;
  std::uint32_t file_count = 0;
  std::uint32_t dir_count = 0;
  bool operator==(const VolumeInfo&) const = default;
};

struct ChunkRun {
  std::uint64_t plain_offset = 0;
  std::uint32_t plain_len = 0;
  std::uint64_t cipher_offset = 0;
  std::uint32_t cipher_len = 0;
  std::uint32_t count = 0;
  std::uint32_t first_chunk_index = 0;
  bool operator==(const ChunkRun&) const = default;
};

struct FileTableEntry {
  Uuid id{};
  std::optional<Uuid> parent_id;
  std::string name;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::vector<ChunkRun> chunks;
  Instant created_at;
  Instant modified_at;
  std::optional<std::string> metadata;
  bool operator==(const FileTableEntry&) const = default;
};

struct DamagedPiece {
  Uuid file_id{};
  std::uint32_t chunk_index = 0;
  bool operator==(const DamagedPiece&) const = default;
};

struct WalPiece {
  Uuid file_id{};
  std::uint32_t chunk_index = 0;
  std::uint64_t piece_offset = 0;
  std::uint32_t piece_len = 0;
  bool operator==(const WalPiece&) const = default;
};

struct WalExtent {
  std::uint64_t target_offset = 0;
  std::uint32_t target_len = 0;
  Digest content_hash{};
  std::vector<WalPiece> pieces;
  bool operator==(const WalExtent&) const = default;
};

struct Wal {
  std::uint64_t scratch_offset = 0;
  std::uint64_t scratch_len = 0;
  std::vector<WalExtent> extents;
  bool operator==(const Wal&) const = default;
};

struct Cleanup {
  std::vector<std::uint64_t> header_slots;
  std::vector<std::uint64_t> candidate_slots;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> key_blobs;
  std::uint8_t camouflage_code = 0;
  bool operator==(const Cleanup&) const = default;
};

// A 32-byte key inside a record: wiped when the record goes.
struct WipedKey32 {
  std::array<std::uint8_t, 32> bytes{};
  WipedKey32() = default;
  explicit WipedKey32(const std::array<std::uint8_t, 32>& b) : bytes(b) {}
  WipedKey32(const WipedKey32&) = default;
  WipedKey32& operator=(const WipedKey32&) = default;
  ~WipedKey32() { vk::memory::secure_zero(bytes.data(), bytes.size()); }
  bool operator==(const WipedKey32&) const = default;
};

struct UpgradeState {
  std::uint8_t version = 1;
  std::optional<WipedKey32> legacy_storage_key;
  std::uint8_t legacy_index_half = 0;
  std::uint64_t legacy_index_len = 0;
  std::uint64_t conversion_generation = 0;
  bool headers_wiped = false;
  std::optional<Cleanup> cleanup;
  std::optional<Wal> wal;
  std::optional<std::uint64_t> wipe_cursor;
  bool operator==(const UpgradeState&) const = default;
};

struct VolumeData {
  VolumeInfo info;
  std::vector<FileTableEntry> file_table;
  Uuid root_id{};
  std::optional<UpgradeState> upgrade;
  std::vector<DamagedPiece> damaged;
  bool operator==(const VolumeData&) const = default;
};

// A fresh volume: random v4 ids, the root folder "/" only, both times now, dir_count 1.
[[nodiscard]] HvResult<VolumeData> new_volume_data(VolumeType type, std::uint64_t capacity);

// The MessagePack bytes in a secret buffer; "Failed to serialize volume: {}".
[[nodiscard]] HvResult<SecretBuffer> encode_volume_data(const VolumeData& volume);

// The encoded head of a volume record (its info, file table and root id), kept between the
// commits of one open container so that a table nobody changed is not encoded again. The copy of
// what was encoded decides whether the bytes still hold: any difference encodes afresh.
struct VolumeEncodingCache {
  VolumeInfo info;
  std::vector<FileTableEntry> file_table;
  Uuid root_id{};
  SecretBuffer head;
  bool valid = false;
};

// encode_volume_data, byte for byte, reusing (and refreshing) the cached head.
[[nodiscard]] HvResult<SecretBuffer> encode_volume_data(const VolumeData& volume,
                                                        VolumeEncodingCache& cache);
// The length encode_volume_data would give for `volume` with `upgrade` and `damaged` in place of
// its own, without building the whole record.
[[nodiscard]] HvResult<std::size_t> encoded_volume_data_len(
    const VolumeData& volume, const UpgradeState* upgrade,
    const std::vector<DamagedPiece>& damaged, VolumeEncodingCache& cache);
// Ordinary reading; "Failed to deserialize volume: {}".
[[nodiscard]] HvResult<VolumeData> decode_volume_data(ByteView bytes);
// Strict reading: unknown keys refused at the four keyed levels. Its error is only a signal.
[[nodiscard]] vk::codec::Result<VolumeData> decode_strict_volume_data(ByteView bytes);
// The newer-version rule of a v14 metadata copy: the record, UpgradeNeedsNewerApp (stop the open),
// or Serialization (this copy is rejected; try the next).
[[nodiscard]] HvResult<VolumeData> decode_v14_volume_data(ByteView bytes);

// The sum of the runs' counts as a 32-bit number ("chunk_index_overflow").
[[nodiscard]] HvResult<std::uint32_t> total_chunk_count(const std::vector<ChunkRun>& runs);

// Every chunk of the file table that meets the region-relative range [start, end), sorted by
// piece offset (stable). Errors "wal_piece_index", "chunk_index_overflow",
// "run_cipher_end_overflow", "run_piece_cipher_overflow".
[[nodiscard]] HvResult<std::vector<WalPiece>> collect_wal_pieces(
    const std::vector<FileTableEntry>& file_table, std::uint64_t start, std::uint64_t end);

}  // namespace vk::hidden_vault
