// The file system inside an open volume: a flat file table (folders and files) in the volume's
// metadata record, with each file's content sealed in chunks in the volume's chunk area. Tree
// changes live in memory until the caller's flush_container; chunk bytes go to the file at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vk/hidden_vault/container.hpp"

namespace vk::hidden_vault {

// The chunk size of the whole-file writer and its sealed length.
inline constexpr std::uint64_t kVaultChunkLen = 262144;
inline constexpr std::uint64_t kSealedChunkOverhead = 28;
// The largest sealed chunk a read accepts.
inline constexpr std::uint64_t kMaxSealedChunkLen = 67108864;
inline constexpr std::string_view kPlaylistsPath = "/.vornakite-playlists.json";
inline constexpr std::string_view kOverwriteTempName = ".vk-write-tmp";

struct VaultEntryStat {
  std::string name;
  Uuid id{};
  std::uint64_t size = 0;
  Instant created_at;
  Instant modified_at;
  bool is_directory = false;
  bool operator==(const VaultEntryStat&) const = default;
};

// "/" followed by the components; "." dropped, ".." removes the one before (dropped at the root).
[[nodiscard]] std::string canonical_volume_path(std::string_view path);
[[nodiscard]] std::string vault_parent_path(std::string_view path);
// The last component of the canonical path; "/" for the root.
[[nodiscard]] std::string vault_path_file_name(std::string_view path);

// Resolves a canonical path in the table (first match in table order per component).
[[nodiscard]] const FileTableEntry* find_vault_entry(const VolumeData& volume,
                                                     std::string_view path);
// Lookups by id and by (folder, name) over one state of a table, for callers that resolve every
// entry at once (a snapshot after each command). It answers exactly as find_vault_entry: the first
// entry in table order wins. Build it again after the table changes; it holds pointers into it.
class VolumeIndex {
 public:
  explicit VolumeIndex(const VolumeData& volume);
  [[nodiscard]] const FileTableEntry* by_id(const Uuid& id) const;
  [[nodiscard]] const FileTableEntry* child(const Uuid& parent, std::string_view name) const;
  // A canonical path, as find_vault_entry resolves it.
  [[nodiscard]] const FileTableEntry* find(std::string_view path) const;
  // The canonical path of an entry; nullopt when its folder chain does not reach the root.
  [[nodiscard]] std::optional<std::string> path_of(const FileTableEntry& entry) const;

  struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
  };

 private:
  const VolumeData* volume_;
  std::unordered_map<Uuid, const FileTableEntry*, UuidHash> ids_;
  std::unordered_map<std::string, const FileTableEntry*> children_;  // parent id bytes + name
};

// The deepest nesting a volume's tree may have: entries at most this many folders below the root.
// A vault path holds at most 512 bytes after its "/", so no path names anything deeper than 256
// components.
inline constexpr std::size_t kMaxVaultTreeDepth = 256;
// The longest name an entry can have: every name the program writes comes from a path of at most
// 512 bytes after its "/".
inline constexpr std::size_t kMaxVaultNameLen = 512;
// The longest whole path an entry may have, its leading "/" counted. No command names a vault
// path of more than 512 bytes after its "/", and no host path the program takes is longer than
// 4,096 bytes; the bound lies beyond both, so that folders moved or copied below others, whose
// contents then have longer paths than a command names, keep opening. It keeps the path text a
// listing builds to a few kilobytes per entry, where depth times name length alone allows 131 KB.
inline constexpr std::size_t kMaxVaultPathLen = 4096;

// Whether the table can be walked from the root as a tree: every id appears once ("Corrupted"
// "file_table_duplicate_id"), no folder below the root leads back to an entry already reached
// ("file_table_cycle"), nothing lies deeper than kMaxVaultTreeDepth ("file_table_too_deep"),
// no name below the root is longer than kMaxVaultNameLen ("file_table_name_too_long") and no
// path longer than kMaxVaultPathLen ("file_table_path_too_long"), which bounds the path text
// every listing builds by the number of entries times that length.
// The open refuses a table that fails it, since every walk over the tree trusts these.
// Linear in the table; entries that do not hang below the root are not looked at.
[[nodiscard]] HvResult<void> check_vault_tree(const VolumeData& volume);
// Whether `entry` (none: a new entry) with everything below it fits at `path` within
// kMaxVaultTreeDepth and kMaxVaultPathLen, with a last name of at most kMaxVaultNameLen, so that
// a change never leaves a tree the open refuses: `InvalidPath` naming the limit otherwise.
// Creating, moving and copying check it before they change anything.
[[nodiscard]] HvResult<void> check_vault_fits_at(const VolumeData& volume, std::string_view path,
                                                 const FileTableEntry* entry);

[[nodiscard]] bool vault_path_exists(const OpenContainer& c, std::string_view path);
[[nodiscard]] HvResult<VaultEntryStat> stat_vault_path(const OpenContainer& c,
                                                       std::string_view path);
// The children of a folder in table order.
[[nodiscard]] HvResult<std::vector<VaultEntryStat>> list_vault_directory(const OpenContainer& c,
                                                                         std::string_view path);
[[nodiscard]] HvResult<std::vector<std::uint8_t>> load_playlists_file(OpenContainer& c);

// A new empty file of the declared size (reserved in `used` at once) / a new folder.
[[nodiscard]] HvResult<void> create_vault_file_entry(OpenContainer& c, std::string_view path,
                                                     std::uint64_t size);
[[nodiscard]] HvResult<void> create_vault_directory(OpenContainer& c, std::string_view path);

// Seals `data` as the file's next chunk, writes it at next_chunk_offset and records it.
[[nodiscard]] HvResult<void> write_vault_file_chunk(OpenContainer& c, std::string_view path,
                                                    std::uint64_t plain_offset, ByteView data);
// Records a chunk written at `cipher_offset` (region-relative), merging it into the last run when
// it continues that run.
[[nodiscard]] HvResult<void> append_chunk_run(OpenContainer& c, const Uuid& id,
                                              std::uint64_t plain_offset, std::uint64_t plain_len,
                                              std::uint64_t cipher_offset,
                                              std::uint64_t cipher_len);

// One sealed chunk a read needs and the slice of its plain text that is wanted.
struct ReadPiece {
  std::uint64_t cipher_offset = 0;  // region-relative
  std::uint32_t cipher_len = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t slice_start = 0;  // inside the chunk's plain text
  std::uint64_t len = 0;
  bool operator==(const ReadPiece&) const = default;
};
// The pieces of [offset, offset + min(size - offset, max_len)) of `entry`, planned from its runs
// alone, after the region checks. Never touches the file.
[[nodiscard]] HvResult<std::vector<ReadPiece>> plan_vault_read(const FileTableEntry& entry,
                                                               std::uint64_t region_len,
                                                               std::uint64_t offset,
                                                               std::uint64_t max_len);
// The bytes from `offset` up to the end or `max_len`, in a locked buffer.
[[nodiscard]] HvResult<SecretBuffer> read_vault_file(OpenContainer& c, std::string_view path,
                                                     std::uint64_t offset, std::uint64_t max_len);
// Replaces the whole content (through a temporary entry when the path exists).
[[nodiscard]] HvResult<void> overwrite_vault_file(OpenContainer& c, std::string_view path,
                                                  ByteView content);
// The temporary path an overwrite of `target` writes into: ".vk-write-tmp" in the target's folder,
// else that name with "-" and a fresh UUID in 32 hex digits (up to 32 tries).
[[nodiscard]] HvResult<std::string> overwrite_temp_path(const VolumeData& volume,
                                                        std::string_view target);
[[nodiscard]] HvResult<void> remove_vault_entry(OpenContainer& c, std::string_view path);
[[nodiscard]] HvResult<void> rename_vault_entry(OpenContainer& c, std::string_view old_path,
                                                std::string_view new_path);

// The largest run end of the table (saturating), 0 without runs.
[[nodiscard]] std::uint64_t volume_data_end(const std::vector<FileTableEntry>& table);
// The region-relative start of the chunk area of the open volume.
[[nodiscard]] HvResult<std::uint64_t> volume_metadata_area(const OpenContainer& c);
// Where the next chunk goes: above the data end of the table in memory, of the table last
// flushed, and of the metadata area.
[[nodiscard]] HvResult<std::uint64_t> next_chunk_offset(const OpenContainer& c);

// The 46-byte associated data of a sealed chunk.
[[nodiscard]] Bytes chunk_aad(std::uint8_t volume_byte, const Uuid& id, std::uint32_t index);
// The storage key of the open volume (v1 for legacy volumes, v2 for format 14).
[[nodiscard]] HvResult<SecretBuffer> volume_storage_key(const OpenContainer& c);

}  // namespace vk::hidden_vault
