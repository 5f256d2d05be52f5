#include "vk/hidden_vault/volume_fs.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
using K = HiddenVaultErrorKind;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

E file_not_found(std::string text) {
  return E::make(K::FileNotFound, std::move(text));
}
E invalid_path(std::string text) {
  return E::make(K::InvalidPath, std::move(text));
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

VaultEntryStat stat_of(const FileTableEntry& e) {
  return {e.name, e.id, e.size, e.created_at, e.modified_at, e.is_directory};
}

// The end of a run's sealed bytes; nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> run_cipher_end(const ChunkRun& r) {
  const std::uint64_t span = static_cast<std::uint64_t>(r.cipher_len) * r.count;
  if (r.cipher_offset > kU64Max - span) return std::nullopt;
  return r.cipher_offset + span;
}

std::optional<std::uint64_t> run_plain_end(const ChunkRun& r) {
  const std::uint64_t span = static_cast<std::uint64_t>(r.plain_len) * r.count;
  if (r.plain_offset > kU64Max - span) return std::nullopt;
  return r.plain_offset + span;
}

FileTableEntry* find_mut(VolumeData& v, std::string_view path) {
  return const_cast<FileTableEntry*>(find_vault_entry(v, path));
}

FileTableEntry* find_by_id(VolumeData& v, const Uuid& id) {
  for (auto& e : v.file_table)
    if (e.id == id) return &e;
  return nullptr;
}

HvResult<Uuid> random_uuid() {
  Uuid id;
  if (int e = vk::crypto::fill_os_random(id); e != 0)
    return std::unexpected(hidden_vault_error_from_random(e));
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

// A name this file system can give a new entry: not empty, not "." or "..", no "/" or NUL.
bool valid_new_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string child_path(const std::string& parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
}

// Plain bytes one chunk-area tail of `tail` bytes can hold in whole-chunk units.
std::uint64_t plain_room(std::uint64_t tail) {
  if (tail < kSealedChunkOverhead + 1) return 0;
  const std::uint64_t sealed = kVaultChunkLen + kSealedChunkOverhead;
  const std::uint64_t rest = tail % sealed;
  return (tail / sealed) * kVaultChunkLen +
         (rest > kSealedChunkOverhead ? rest - kSealedChunkOverhead : 0);
}

HvResult<void> create_entry(OpenContainer& c, std::string_view path, bool directory,
                            std::uint64_t size) {
  if (!c.volume) return std::unexpected(E::locked());
  const std::string canonical = canonical_volume_path(path);
  if (canonical == "/") return std::unexpected(invalid_path("Destination filename is invalid"));
  const std::string parent_path = vault_parent_path(canonical);
  const std::string name = vault_path_file_name(canonical);
  VolumeData& v = *c.volume;
  const FileTableEntry* parent = find_vault_entry(v, parent_path);
  if (!parent) return std::unexpected(file_not_found(parent_path));
  if (!parent->is_directory) return std::unexpected(invalid_path("Parent is not a directory"));
  if (!valid_new_name(name))
    return std::unexpected(invalid_path("Destination filename is invalid"));
  const Uuid parent_id = parent->id;
  for (const auto& e : v.file_table) {
    if (e.parent_id == parent_id && e.name == name)
      return std::unexpected(E::make(K::FileAlreadyExists, name));
  }
  VK_TRY(check_vault_fits_at(v, canonical, nullptr));
  if (!directory) {
    auto area = volume_metadata_area(c);
    if (!area) return std::unexpected(area.error());
    const std::uint64_t free = v.info.capacity > v.info.used ? v.info.capacity - v.info.used : 0;
    const std::uint64_t low = std::max(volume_data_end(v.file_table), *area);
    const std::uint64_t tail = c.placement->length > low ? c.placement->length - low : 0;
    const std::uint64_t available = std::min(free, plain_room(tail));
    if (available < size) return std::unexpected(E::insufficient_space(size, available));
  }
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  const Instant now = vk::vault::utc_now();
  FileTableEntry entry;
  entry.id = *id;
  entry.parent_id = parent_id;
  entry.name = name;
  entry.is_directory = directory;
  entry.size = directory ? 0 : size;
  entry.created_at = now;
  entry.modified_at = now;
  v.file_table.push_back(std::move(entry));
  if (directory) {
    ++v.info.dir_count;
  } else {
    v.info.used = v.info.used > kU64Max - size ? kU64Max : v.info.used + size;
    ++v.info.file_count;
  }
  v.info.modified_at = now;
  c.dirty = true;
  return {};
}

// Writes the content from plain offset 0 in whole-writer chunks.
HvResult<void> write_content(OpenContainer& c, const std::string& path, ByteView content) {
  for (std::uint64_t at = 0; at < content.size(); at += kVaultChunkLen) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kVaultChunkLen, content.size() - at));
    VK_TRY(write_vault_file_chunk(c, path, at, content.subspan(at, n)));
  }
  return {};
}

// Opens a sealed chunk (nonce, ciphertext, tag) straight into `out`, which must be exactly the
// plain length: whole-chunk pieces then need no second buffer. false on any failure (`out` is
// zeroed); the caller then takes the ordinary path for the error text and the legacy key.
bool open_chunk_into(ByteView key, ByteView sealed, ByteView aad, std::span<std::uint8_t> out) {
  constexpr std::size_t kNonce = 12;
  constexpr std::size_t kTag = 16;
  if (key.size() != 32 || sealed.size() < kNonce + kTag ||
      out.size() != sealed.size() - kNonce - kTag ||
      out.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + sealed.size() - kTag, kTag);
  int len = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonce,
                        static_cast<int>(out.size())) == 1 &&
      static_cast<std::size_t>(len) == out.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
  if (!ok) vk::memory::secure_zero(out.data(), out.size());
  return ok;
}

}  // namespace

std::string canonical_volume_path(std::string_view path) {
  std::vector<std::string_view> stack;
  for (std::string_view piece : components(path)) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  if (stack.empty()) return "/";
  std::string out;
  for (auto piece : stack) {
    out += '/';
    out += piece;
  }
  return out;
}

std::string vault_parent_path(std::string_view path) {
  const std::string canonical = canonical_volume_path(path);
  const std::size_t slash = canonical.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return canonical.substr(0, slash);
}

std::string vault_path_file_name(std::string_view path) {
  const std::string canonical = canonical_volume_path(path);
  if (canonical == "/") return "/";
  return canonical.substr(canonical.rfind('/') + 1);
}

const FileTableEntry* find_vault_entry(const VolumeData& volume, std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) {
    for (const auto& e : volume.file_table)
      if (e.id == volume.root_id) return &e;
    return nullptr;
  }
  Uuid current = volume.root_id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FileTableEntry* found = nullptr;
    for (const auto& e : volume.file_table) {
      if (e.parent_id == current && e.name == parts[i]) {
        found = &e;
        break;
      }
    }
    if (!found) return nullptr;
    if (i + 1 == parts.size()) return found;
    if (!found->is_directory) return nullptr;
    current = found->id;
  }
  return nullptr;
}

std::size_t VolumeIndex::UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

namespace {
std::string child_key(const Uuid& parent, std::string_view name) {
  std::string key(reinterpret_cast<const char*>(parent.data()), parent.size());
  key.append(name);
  return key;
}
}  // namespace

VolumeIndex::VolumeIndex(const VolumeData& volume) : volume_(&volume) {
  ids_.reserve(volume.file_table.size());
  children_.reserve(volume.file_table.size());
  for (const auto& e : volume.file_table) {
    ids_.try_emplace(e.id, &e);  // the first of equal ids, as a table scan finds it
    if (e.parent_id) children_.try_emplace(child_key(*e.parent_id, e.name), &e);
  }
}

const FileTableEntry* VolumeIndex::by_id(const Uuid& id) const {
  const auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : it->second;
}

const FileTableEntry* VolumeIndex::child(const Uuid& parent, std::string_view name) const {
  const auto it = children_.find(child_key(parent, name));
  return it == children_.end() ? nullptr : it->second;
}

const FileTableEntry* VolumeIndex::find(std::string_view path) const {
  const auto parts = components(path);
  if (parts.empty()) return by_id(volume_->root_id);
  Uuid current = volume_->root_id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FileTableEntry* found = child(current, parts[i]);
    if (!found) return nullptr;
    if (i + 1 == parts.size()) return found;
    if (!found->is_directory) return nullptr;
    current = found->id;
  }
  return nullptr;
}

std::optional<std::string> VolumeIndex::path_of(const FileTableEntry& entry) const {
  if (entry.id == volume_->root_id) return std::string("/");
  std::vector<std::string_view> names;
  const FileTableEntry* at = &entry;
  // At most one step per entry: a crafted cycle ends here.
  for (std::size_t steps = 0; steps <= volume_->file_table.size(); ++steps) {
    if (at->id == volume_->root_id) {
      std::string out;
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        out += '/';
        out += *it;
      }
      return out;
    }
    if (!at->parent_id) return std::nullopt;
    names.push_back(at->name);
    at = by_id(*at->parent_id);
    if (!at) return std::nullopt;
  }
  return std::nullopt;
}

HvResult<void> check_vault_tree(const VolumeData& volume) {
  using Hash = VolumeIndex::UuidHash;
  std::unordered_map<Uuid, std::vector<const FileTableEntry*>, Hash> children;
  {
    std::unordered_set<Uuid, Hash> ids;
    ids.reserve(volume.file_table.size());
    for (const auto& e : volume.file_table) {
      if (!ids.insert(e.id).second) return std::unexpected(E::corrupted("file_table_duplicate_id"));
      if (e.parent_id) children[*e.parent_id].push_back(&e);
    }
  }
  // Ids are unique, so an entry reached twice from the root means the root hangs below one of
  // its own folders: the walk stops there instead of going round.
  std::unordered_set<Uuid, Hash> reached{volume.root_id};
  // Each folder with its depth and the length of its path; the root's counts as empty, so that a
  // child's path is always its folder's, "/" and its name.
  struct Folder {
    Uuid id;
    std::size_t depth;
    std::size_t path_len;
  };
  std::vector<Folder> folders{{volume.root_id, 0, 0}};
  while (!folders.empty()) {
    const Folder at = folders.back();
    folders.pop_back();
    const auto it = children.find(at.id);
    if (it == children.end()) continue;
    for (const FileTableEntry* child : it->second) {
      if (!reached.insert(child->id).second)
        return std::unexpected(E::corrupted("file_table_cycle"));
      if (at.depth + 1 > kMaxVaultTreeDepth)
        return std::unexpected(E::corrupted("file_table_too_deep"));
      if (child->name.size() > kMaxVaultNameLen)
        return std::unexpected(E::corrupted("file_table_name_too_long"));
      // Both terms are bounded here, so the sum cannot wrap.
      const std::size_t path_len = at.path_len + 1 + child->name.size();
      if (path_len > kMaxVaultPathLen)
        return std::unexpected(E::corrupted("file_table_path_too_long"));
      if (child->is_directory) folders.push_back({child->id, at.depth + 1, path_len});
    }
  }
  return {};
}

HvResult<void> check_vault_fits_at(const VolumeData& volume, std::string_view path,
                                   const FileTableEntry* entry) {
  const std::string canonical = canonical_volume_path(path);
  const std::size_t depth = components(canonical).size();
  std::size_t below = 0;      // levels below the entry
  std::size_t below_len = 0;  // bytes the longest path below the entry adds to the entry's own
  if (entry != nullptr && entry->is_directory) {
    using Hash = VolumeIndex::UuidHash;
    std::unordered_map<Uuid, std::vector<const FileTableEntry*>, Hash> children;
    for (const auto& e : volume.file_table)
      if (e.parent_id) children[*e.parent_id].push_back(&e);
    // Each folder is walked once, so a crafted loop below the entry ends.
    std::unordered_set<Uuid, Hash> reached{entry->id};
    struct Folder {
      Uuid id;
      std::size_t level;
      std::size_t added_len;
    };
    std::vector<Folder> folders{{entry->id, 0, 0}};
    while (!folders.empty()) {
      const Folder at = folders.back();
      folders.pop_back();
      const auto it = children.find(at.id);
      if (it == children.end()) continue;
      for (const FileTableEntry* child : it->second) {
        const std::size_t added_len = at.added_len + 1 + child->name.size();
        below = std::max(below, at.level + 1);
        below_len = std::max(below_len, added_len);
        if (child->is_directory && reached.insert(child->id).second)
          folders.push_back({child->id, at.level + 1, added_len});
      }
    }
  }
  if (depth > kMaxVaultTreeDepth || below > kMaxVaultTreeDepth - depth) {
    return std::unexpected(invalid_path("Folders cannot be nested more than " +
                                        std::to_string(kMaxVaultTreeDepth) + " levels deep"));
  }
  if (canonical.size() - canonical.rfind('/') - 1 > kMaxVaultNameLen) {
    return std::unexpected(
        invalid_path("Names cannot be longer than " + std::to_string(kMaxVaultNameLen) + " bytes"));
  }
  if (canonical.size() > kMaxVaultPathLen || below_len > kMaxVaultPathLen - canonical.size()) {
    return std::unexpected(
        invalid_path("Paths cannot be longer than " + std::to_string(kMaxVaultPathLen) + " bytes"));
  }
  return {};
}

bool vault_path_exists(const OpenContainer& c, std::string_view path) {
  return c.volume && find_vault_entry(*c.volume, canonical_volume_path(path)) != nullptr;
}

HvResult<VaultEntryStat> stat_vault_path(const OpenContainer& c, std::string_view path) {
  if (!c.volume) return std::unexpected(E::locked());
  const std::string canonical = canonical_volume_path(path);
  const FileTableEntry* e = find_vault_entry(*c.volume, canonical);
  if (!e) return std::unexpected(file_not_found(canonical));
  return stat_of(*e);
}

HvResult<std::vector<VaultEntryStat>> list_vault_directory(const OpenContainer& c,
                                                           std::string_view path) {
  if (!c.volume) return std::unexpected(E::locked());
  const std::string canonical = canonical_volume_path(path);
  const FileTableEntry* dir = find_vault_entry(*c.volume, canonical);
  if (!dir) return std::unexpected(file_not_found(canonical));
  if (!dir->is_directory) return std::unexpected(invalid_path(canonical + " is not a directory"));
  std::vector<VaultEntryStat> out;
  for (const auto& e : c.volume->file_table)
    if (e.parent_id == dir->id) out.push_back(stat_of(e));
  return out;
}

HvResult<std::vector<std::uint8_t>> load_playlists_file(OpenContainer& c) {
  auto stat = stat_vault_path(c, kPlaylistsPath);
  if (!stat) return std::unexpected(stat.error());
  auto bytes = read_vault_file(c, kPlaylistsPath, 0, stat->size);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->bytes().begin(), bytes->bytes().end());
}

HvResult<void> create_vault_file_entry(OpenContainer& c, std::string_view path,
                                       std::uint64_t size) {
  return create_entry(c, path, false, size);
}

HvResult<void> create_vault_directory(OpenContainer& c, std::string_view path) {
  return create_entry(c, path, true, 0);
}

std::uint64_t volume_data_end(const std::vector<FileTableEntry>& table) {
  std::uint64_t end = 0;
  for (const auto& e : table) {
    for (const auto& r : e.chunks) end = std::max(end, run_cipher_end(r).value_or(kU64Max));
  }
  return end;
}

HvResult<std::uint64_t> volume_metadata_area(const OpenContainer& c) {
  if (!c.placement) return std::unexpected(E::locked());
  if (c.v14) return c.v14->layout.band_end - c.v14->layout.region_start;
  return metadata_band_len(c.placement->length);
}

HvResult<std::uint64_t> next_chunk_offset(const OpenContainer& c) {
  auto area = volume_metadata_area(c);
  if (!area) return std::unexpected(area.error());
  std::uint64_t at = std::max(*area, c.flushed_data_end);
  if (c.volume) at = std::max(at, volume_data_end(c.volume->file_table));
  return at;
}

Bytes chunk_aad(std::uint8_t volume_byte, const Uuid& id, std::uint32_t index) {
  static constexpr std::string_view kLabel = "VORNAKITE_VOLUME_CHUNK_V1";
  Bytes aad(kLabel.begin(), kLabel.end());
  aad.push_back(volume_byte);
  aad.insert(aad.end(), id.begin(), id.end());
  for (int i = 0; i < 4; ++i) aad.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
  return aad;
}

HvResult<SecretBuffer> volume_storage_key(const OpenContainer& c) {
  if (c.volume_byte == kNoVolume || !c.volume_key) return std::unexpected(E::locked());
  return c.v14 ? derive_volume_storage_key_v2(c.volume_key->bytes(), c.volume_byte)
               : derive_volume_storage_key_v1(c.volume_key->bytes(), c.volume_byte);
}

HvResult<void> write_vault_file_chunk(OpenContainer& c, std::string_view path,
                                      std::uint64_t plain_offset, ByteView data) {
  auto storage = volume_storage_key(c);
  if (!storage) return std::unexpected(storage.error());
  if (!c.volume || !c.placement) return std::unexpected(E::locked());
  const std::string canonical = canonical_volume_path(path);
  const FileTableEntry* entry = find_vault_entry(*c.volume, canonical);
  if (!entry) return std::unexpected(file_not_found(canonical));
  if (entry->is_directory) return std::unexpected(invalid_path("Cannot write a directory"));
  auto index = total_chunk_count(entry->chunks);
  if (!index) return std::unexpected(index.error());
  const Uuid id = entry->id;
  auto sealed = vk::crypto::chacha20poly1305_seal(storage->bytes(), data,
                                                  chunk_aad(c.volume_byte, id, *index));
  if (!sealed)
    return std::unexpected(hidden_vault_error_from_crypto(sealed.error(), "chunk encrypt: "));
  auto offset = next_chunk_offset(c);
  if (!offset) return std::unexpected(offset.error());
  const std::uint64_t region_len = c.placement->length;
  if (*offset > region_len || region_len - *offset < sealed->size()) {
    const std::uint64_t need =
        *offset > kU64Max - sealed->size() ? kU64Max : *offset + sealed->size();
    return std::unexpected(E::insufficient_space(need, region_len));
  }
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  const std::uint64_t at = c.placement->base_offset + *offset;
  WriteSet set;
  VK_TRY(add_write_range(set, at, sealed->size()));
  VK_TRY(pwrite_within_ranges(*c.file, at, *sealed, set));
  // The device works on this chunk while the next one is sealed; the flush then waits for less.
  c.file->start_writeback(at, sealed->size());
  return append_chunk_run(c, id, plain_offset, data.size(), *offset, sealed->size());
}

HvResult<void> append_chunk_run(OpenContainer& c, const Uuid& id, std::uint64_t plain_offset,
                                std::uint64_t plain_len, std::uint64_t cipher_offset,
                                std::uint64_t cipher_len) {
  if (!c.volume) return std::unexpected(E::locked());
  FileTableEntry* entry = find_by_id(*c.volume, id);
  if (!entry) return std::unexpected(file_not_found("File not found"));
  if (entry->is_directory) return std::unexpected(invalid_path("Cannot write a directory"));
  std::uint64_t plain_end = 0;
  if (!entry->chunks.empty()) {
    auto end = run_plain_end(entry->chunks.back());
    if (!end) return std::unexpected(E::corrupted("run_plain_end_overflow"));
    plain_end = *end;
  }
  if (plain_offset != plain_end)
    return std::unexpected(invalid_path("Chunks must be written sequentially"));
  if (plain_len > entry->size || plain_offset > entry->size - plain_len)
    return std::unexpected(invalid_path("Write beyond file size"));
  if (plain_len > kU32Max) return std::unexpected(invalid_path("Chunk too large"));
  if (cipher_len > kU32Max) return std::unexpected(invalid_path("Cipher chunk too large"));
  const Instant now = vk::vault::utc_now();
  ChunkRun* last = entry->chunks.empty() ? nullptr : &entry->chunks.back();
  if (last && last->plain_len == plain_len && last->cipher_len == cipher_len &&
      run_cipher_end(*last) == cipher_offset) {
    if (last->count == kU32Max) return std::unexpected(E::corrupted("run_count_overflow"));
    ++last->count;
  } else {
    auto first = total_chunk_count(entry->chunks);
    if (!first) return std::unexpected(first.error());
    entry->chunks.push_back({plain_offset, static_cast<std::uint32_t>(plain_len), cipher_offset,
                             static_cast<std::uint32_t>(cipher_len), 1, *first});
  }
  entry->modified_at = now;
  c.volume->info.modified_at = now;
  c.dirty = true;
  return {};
}

HvResult<std::vector<ReadPiece>> plan_vault_read(const FileTableEntry& entry,
                                                 std::uint64_t region_len, std::uint64_t offset,
                                                 std::uint64_t max_len) {
  if (entry.size > region_len) return std::unexpected(E::corrupted("file_size_exceeds_region"));
  for (const auto& r : entry.chunks) {
    auto end = run_cipher_end(r);
    if (!end) return std::unexpected(E::corrupted("run_cipher_end_overflow"));
    if (*end > region_len) return std::unexpected(E::corrupted("run_exceeds_region"));
  }
  if (offset > entry.size) return std::unexpected(invalid_path("Read offset out of bounds"));
  const std::uint64_t n = std::min(entry.size - offset, max_len);
  std::vector<ReadPiece> pieces;
  if (n == 0) return pieces;
  const std::uint64_t want_end = offset + n;
  std::uint64_t total = 0;
  for (const auto& r : entry.chunks) {
    if (r.count == 0) return std::unexpected(E::corrupted("empty_run"));
    if (r.plain_len == 0) continue;
    auto m = run_plain_end(r);
    if (!m) return std::unexpected(E::corrupted("run_plain_end_overflow"));
    if (!(offset < *m && r.plain_offset < want_end)) continue;
    const std::uint64_t first =
        offset > r.plain_offset ? (offset - r.plain_offset) / r.plain_len : 0;
    const std::uint64_t last_q = (std::min(*m, want_end) - 1 - r.plain_offset) / r.plain_len;
    if (first > kU32Max || last_q > kU32Max)
      return std::unexpected(E::corrupted("run_piece_index"));
    const std::uint64_t last = std::min<std::uint64_t>(r.count - 1, last_q);
    for (std::uint64_t k = first; k <= last; ++k) {
      const std::uint64_t step = k * r.plain_len;
      if (r.plain_offset > kU64Max - step)
        return std::unexpected(E::corrupted("run_piece_plain_overflow"));
      const std::uint64_t u = r.plain_offset + step;
      const std::uint64_t u_end = u > kU64Max - r.plain_len ? kU64Max : u + r.plain_len;
      const std::uint64_t a = std::max(u, offset);
      const std::uint64_t b = std::min(u_end, want_end);
      if (b <= a) continue;
      const std::uint64_t cstep = k * r.cipher_len;
      if (r.cipher_offset > kU64Max - cstep)
        return std::unexpected(E::corrupted("run_piece_cipher_overflow"));
      if (r.first_chunk_index > kU32Max - k)
        return std::unexpected(E::corrupted("chunk_index_overflow"));
      if (total > kU64Max - (b - a)) return std::unexpected(E::corrupted("read_len_overflow"));
      total += b - a;
      // Overlapping runs plan more than the range holds; stop before the list can grow past
      // one piece per wanted byte.
      if (total > n) return std::unexpected(E::corrupted("File chunk map incomplete"));
      pieces.push_back({r.cipher_offset + cstep, r.cipher_len,
                        static_cast<std::uint32_t>(r.first_chunk_index + k), a - u, b - a});
    }
  }
  if (total != n) return std::unexpected(E::corrupted("File chunk map incomplete"));
  return pieces;
}

HvResult<SecretBuffer> read_vault_file(OpenContainer& c, std::string_view path,
                                       std::uint64_t offset, std::uint64_t max_len) {
  if (!c.volume || !c.placement) return std::unexpected(E::locked());
  const std::string canonical = canonical_volume_path(path);
  const FileTableEntry* entry = find_vault_entry(*c.volume, canonical);
  if (!entry) return std::unexpected(file_not_found(canonical));
  if (entry->is_directory) return std::unexpected(invalid_path("Cannot read a directory"));
  // Every piece is planned before any I/O, so a bad table fails before anything is read.
  auto pieces = plan_vault_read(*entry, c.placement->length, offset, max_len);
  if (!pieces) return std::unexpected(pieces.error());
  std::uint64_t n = 0;
  for (const auto& p : *pieces) n += p.len;
  if (n > std::numeric_limits<std::size_t>::max())
    return std::unexpected(E::corrupted("read_len_overflow"));
  auto out = vk::memory::alloc_secret_buffer_strict(static_cast<std::size_t>(n));
  if (!out) return std::unexpected(hidden_vault_error_from_memory_lock(out.error()));
  if (pieces->empty()) return std::move(*out);
  auto storage = volume_storage_key(c);
  if (!storage) return std::unexpected(storage.error());
  if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
  const Uuid id = entry->id;
  const bool v14 = c.v14.has_value();
  std::optional<SecretBuffer> legacy_key;
  if (v14 && c.volume->upgrade && c.volume->upgrade->legacy_storage_key) {
    legacy_key = vk::memory::copy_secret_from_slice(c.volume->upgrade->legacy_storage_key->bytes);
  }
  std::uint32_t largest = 0;
  for (const auto& p : *pieces) largest = std::max(largest, p.cipher_len);
  if (largest > kMaxSealedChunkLen) return std::unexpected(E::corrupted("piece_cipher_len"));
  // One input buffer for every piece (sealed bytes are not secret); plain text only ever lands in
  // the locked output or the locked scratch buffer of partial pieces.
  // Kept per thread between reads, so a run of window reads does not fault in fresh pages each
  // time.
  thread_local std::vector<std::uint8_t> sealed_store;
  if (sealed_store.size() < largest) sealed_store.resize(largest);
  if (sealed_store.size() > 2 * kMaxSealedChunkLen / 16 && largest < sealed_store.size() / 4) {
    sealed_store.resize(largest);
    sealed_store.shrink_to_fit();
  }
  std::optional<SecretBuffer> scratch;
  std::uint8_t* dst = out->data();
  for (const auto& p : *pieces) {
    if (p.cipher_len > kMaxSealedChunkLen) return std::unexpected(E::corrupted("piece_cipher_len"));
    if (c.placement->base_offset > kU64Max - p.cipher_offset)
      return std::unexpected(E::corrupted("piece_offset"));
    const std::span<std::uint8_t> sealed(sealed_store.data(), p.cipher_len);
    VK_TRY(pread_exact(*c.file, c.placement->base_offset + p.cipher_offset, sealed));
    if (v14 &&
        std::any_of(c.volume->damaged.begin(), c.volume->damaged.end(), [&](const DamagedPiece& d) {
          return d.file_id == id && d.chunk_index == p.chunk_index;
        })) {
      return std::unexpected(E::make(K::Damaged));
    }
    const Bytes aad = chunk_aad(c.volume_byte, id, p.chunk_index);
    if (p.cipher_len >= kSealedChunkOverhead) {
      const std::size_t plain_len = p.cipher_len - kSealedChunkOverhead;
      if (p.slice_start == 0 && p.len == plain_len &&
          open_chunk_into(storage->bytes(), sealed, aad, std::span(dst, plain_len))) {
        dst += p.len;
        continue;
      }
      if (p.slice_start + p.len <= plain_len) {
        if (!scratch || scratch->size() < plain_len) {
          auto fresh = vk::memory::alloc_secret_buffer_strict(plain_len);
          if (!fresh) return std::unexpected(hidden_vault_error_from_memory_lock(fresh.error()));
          scratch = std::move(*fresh);
        }
        if (open_chunk_into(storage->bytes(), sealed, aad, std::span(scratch->data(), plain_len))) {
          std::memcpy(dst, scratch->data() + p.slice_start, static_cast<std::size_t>(p.len));
          dst += p.len;
          continue;
        }
      }
    }
    auto plain = vk::crypto::chacha20poly1305_open(storage->bytes(), sealed, aad);
    if (!plain && legacy_key) {
      // A chunk the upgrade has not resealed yet still opens under the old storage key.
      auto again = vk::crypto::chacha20poly1305_open(legacy_key->bytes(), sealed, aad);
      if (again) plain = std::move(again);
    }
    if (!plain)
      return std::unexpected(hidden_vault_error_from_crypto(plain.error(), "chunk decrypt: "));
    if (p.slice_start > plain->size() || plain->size() - p.slice_start < p.len)
      return std::unexpected(E::corrupted("chunk_slice_oob"));
    std::memcpy(dst, plain->data() + p.slice_start, static_cast<std::size_t>(p.len));
    dst += p.len;
  }
  return std::move(*out);
}

HvResult<std::string> overwrite_temp_path(const VolumeData& volume, std::string_view target) {
  const std::string parent = vault_parent_path(target);
  for (int attempt = 0; attempt <= 32; ++attempt) {
    std::string name(kOverwriteTempName);
    if (attempt > 0) {
      auto id = random_uuid();
      if (!id) return std::unexpected(id.error());
      static constexpr char kHex[] = "0123456789abcdef";
      name += '-';
      for (auto b : *id) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
      }
    }
    std::string candidate = child_path(parent, name);
    if (candidate != target && !find_vault_entry(volume, candidate)) return candidate;
  }
  return std::unexpected(invalid_path("could not allocate an unused overwrite temp name"));
}

HvResult<void> overwrite_vault_file(OpenContainer& c, std::string_view path, ByteView content) {
  const std::string target = canonical_volume_path(path);
  if (!c.volume || !find_vault_entry(*c.volume, target)) {
    VK_TRY(create_vault_file_entry(c, target, content.size()));
    if (auto r = write_content(c, target, content); !r) {
      (void)remove_vault_entry(c, target);
      return r;
    }
    return {};
  }
  auto stat = stat_vault_path(c, target);
  if (!stat) return std::unexpected(stat.error());
  if (stat->is_directory) return std::unexpected(invalid_path(target + " is a directory"));
  // The new content takes over the replaced entry's marks (a favourite stays a favourite).
  const std::optional<std::string> metadata = find_vault_entry(*c.volume, target)->metadata;
  auto temp = overwrite_temp_path(*c.volume, target);
  if (!temp) return std::unexpected(temp.error());
  VK_TRY(create_vault_file_entry(c, *temp, content.size()));
  if (auto r = write_content(c, *temp, content); !r) {
    (void)remove_vault_entry(c, *temp);
    return r;
  }
  if (auto r = remove_vault_entry(c, target); !r) {
    (void)remove_vault_entry(c, *temp);
    return r;
  }
  VK_TRY(rename_vault_entry(c, *temp, target));
  if (FileTableEntry* replaced = find_mut(*c.volume, target)) replaced->metadata = metadata;
  return {};
}

HvResult<void> remove_vault_entry(OpenContainer& c, std::string_view path) {
  if (!c.volume) return std::unexpected(E::locked());
  VolumeData& v = *c.volume;
  const std::string canonical = canonical_volume_path(path);
  FileTableEntry* entry = find_mut(v, canonical);
  if (!entry) return std::unexpected(file_not_found(canonical));
  if (entry->id == v.root_id)
    return std::unexpected(E::make(K::NotPermitted, "Cannot delete root directory"));
  if (entry->is_directory) {
    const Uuid id = entry->id;
    if (std::any_of(v.file_table.begin(), v.file_table.end(),
                    [&](const FileTableEntry& e) { return e.parent_id == id; })) {
      return std::unexpected(E::make(K::DirectoryNotEmpty, entry->name));
    }
    if (v.info.dir_count > 0) --v.info.dir_count;
  } else {
    v.info.used = v.info.used > entry->size ? v.info.used - entry->size : 0;
    if (v.info.file_count > 0) --v.info.file_count;
  }
  v.file_table.erase(v.file_table.begin() + (entry - v.file_table.data()));
  v.info.modified_at = vk::vault::utc_now();
  c.dirty = true;
  return {};
}

HvResult<void> rename_vault_entry(OpenContainer& c, std::string_view old_path,
                                  std::string_view new_path) {
  if (!c.volume) return std::unexpected(E::locked());
  VolumeData& v = *c.volume;
  const std::string from = canonical_volume_path(old_path);
  const std::string to = canonical_volume_path(new_path);
  if (from == "/") return std::unexpected(E::make(K::NotPermitted, "Cannot rename root directory"));
  if (to == "/") return std::unexpected(invalid_path("Destination path cannot be root"));
  if (from == to) return {};
  FileTableEntry* entry = find_mut(v, from);
  if (!entry) return std::unexpected(file_not_found(from));
  const std::string parent_path = vault_parent_path(to);
  const std::string name = vault_path_file_name(to);
  if (!valid_new_name(name))
    return std::unexpected(invalid_path("Destination filename is invalid"));
  const FileTableEntry* parent = find_vault_entry(v, parent_path);
  if (!parent) return std::unexpected(file_not_found(parent_path));
  if (!parent->is_directory)
    return std::unexpected(invalid_path(parent_path + " is not a directory"));
  const Uuid parent_id = parent->id;
  for (const auto& e : v.file_table) {
    if (e.id != entry->id && e.parent_id == parent_id && e.name == name)
      return std::unexpected(E::make(K::FileAlreadyExists, name));
  }
  if (entry->is_directory) {
    // Walk up from the new parent; the walk is bounded by the table size so a crafted cycle ends.
    std::optional<Uuid> at = parent_id;
    for (std::size_t steps = 0; at && steps <= v.file_table.size(); ++steps) {
      if (*at == entry->id)
        return std::unexpected(invalid_path("Cannot move a directory into itself"));
      const FileTableEntry* up = find_by_id(v, *at);
      at = up ? up->parent_id : std::nullopt;
    }
  }
  VK_TRY(check_vault_fits_at(v, to, entry));
  const Instant now = vk::vault::utc_now();
  entry->parent_id = parent_id;
  entry->name = name;
  entry->modified_at = now;
  v.info.modified_at = now;
  c.dirty = true;
  return {};
}

}  // namespace vk::hidden_vault
