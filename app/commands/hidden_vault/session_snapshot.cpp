// The session's snapshot of the open volume (what the listing and search commands answer from),
// and the removal and roll-back routines the writing commands share.
#include <algorithm>
#include <limits>
#include <map>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string format_time(const hv::Instant& instant) {
  return vk::codec::format_rfc3339_utc(instant.unix_seconds, instant.nanos,
                                       vk::codec::UtcDesignator::Offset);
}

std::string child_path(const std::string& parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
}

bool skipped_child_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- Snapshot ----------------------------------------------------------------------------------

bool metadata_marks_favorite(const std::optional<std::string>& metadata) {
  if (!metadata) return false;
  const auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto it = parsed.find("vornakite.favorite");
  return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

std::expected<HiddenVaultSnapshot, AppError> build_hidden_vault_snapshot(
    const hv::OpenContainer& container, const std::string& volume_type) {
  if (!container.volume) {
    return std::unexpected(
        AppError::internal("Failed to list files: " + hv::HiddenVaultError::locked().diagnostic()));
  }
  const hv::VolumeData& volume = *container.volume;
  // The walk below trusts the tree to end; the open already refused one that does not, and this
  // keeps any other holder of a table from looping here.
  if (auto tree = hv::check_vault_tree(volume); !tree) {
    return std::unexpected(AppError::internal("Failed to list files: " + tree.error().diagnostic()));
  }
  const hv::VolumeIndex index(volume);
  // Every folder's children in table order, gathered in one pass over the table.
  std::map<hv::Uuid, std::vector<const hv::FileTableEntry*>> children;
  for (const auto& entry : volume.file_table) {
    if (entry.parent_id) children[*entry.parent_id].push_back(&entry);
  }
  HiddenVaultSnapshot snapshot;
  snapshot.volume_type = volume_type;
  std::vector<std::string> stack{"/"};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    const hv::FileTableEntry* self = index.find(folder);
    if (self == nullptr) {
      return std::unexpected(AppError::internal(
          "Failed to list files: " +
          hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::FileNotFound, folder).diagnostic()));
    }
    std::vector<VaultFileRecord> records;
    if (auto it = children.find(self->id); it != children.end()) {
      for (const hv::FileTableEntry* child : it->second) {
        if (skipped_child_name(child->name)) continue;
        const std::string path = child_path(folder, child->name);
        if (child->name == kPlaylistsName) continue;
        const hv::FileTableEntry* entry = index.find(path);
        if (entry == nullptr) {
          return std::unexpected(AppError::internal(
              "Failed to read metadata: " +
              hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::FileNotFound, path)
                  .diagnostic()));
        }
        VaultFileRecord record;
        record.path = path;
        record.created_at = format_time(entry->created_at);
        record.modified_at = format_time(entry->modified_at);
        record.size_bytes = entry->size;
        record.is_favorite = metadata_marks_favorite(entry->metadata);
        record.is_directory = entry->is_directory;
        if (snapshot.entry_count != kU64Max) ++snapshot.entry_count;
        // Two children of one name share the path, which names the first of them: that one
        // is walked once, when it comes itself. Walking the path again for each namesake
        // would redo the whole subtree, twice more at every level of a crafted chain.
        if (record.is_directory && entry == child) stack.push_back(path);
        records.push_back(std::move(record));
      }
    }
    snapshot.directories[folder] = std::move(records);
  }
  // Space: what the volume may still take, bounded by the room left at the end of its region.
  const hv::VolumeInfo& info = volume.info;
  const std::uint64_t free = info.capacity > info.used ? info.capacity - info.used : 0;
  std::uint64_t room = 0;
  if (container.placement) {
    auto area = hv::volume_metadata_area(container);
    const std::uint64_t start = std::max(hv::volume_data_end(volume.file_table), area ? *area : 0);
    const std::uint64_t region = container.placement->length;
    const std::uint64_t tail = region > start ? region - start : 0;
    if (tail >= 29) {
      constexpr std::uint64_t kStored = hv::kVaultChunkLen + hv::kSealedChunkOverhead;
      const std::uint64_t rest = tail % kStored;
      room = (tail / kStored) * hv::kVaultChunkLen + (rest > 28 ? rest - 28 : 0);
    }
  }
  const std::uint64_t available = std::min(free, room);
  snapshot.capacity_bytes = info.capacity;
  snapshot.used_bytes = info.capacity > available ? info.capacity - available : 0;
  snapshot.hardware_verified = true;
  snapshot.recovery_proven = container.rescue.rescue_proven != 0;
  return snapshot;
}

std::expected<void, AppError> store_hidden_vault_snapshot(
    AppState& state, HiddenVaultSnapshot snapshot,
    std::optional<std::pair<std::uint64_t, std::uint32_t>> opened_at) {
  auto session = state.hidden_vault_session.lock();
  if (!session) return std::unexpected(std::move(session.error()));
  auto& slot = **session;
  if (!slot) return std::unexpected(AppError::validation(std::string(kNoOpenVault)));
  if (opened_at &&
      (slot->opened_at_secs != opened_at->first || slot->opened_at_nanos != opened_at->second)) {
    // Made against an earlier opening: the current session keeps its own picture.
    return {};
  }
  slot->snapshot = std::move(snapshot);
  slot->last_used = state.clock.monotonic();
  return {};
}

nlohmann::ordered_json vault_file_record_json(const VaultFileRecord& record) {
  nlohmann::ordered_json j;
  j["isFavorite"] = record.is_favorite;
  j["path"] = record.path;
  j["sizeBytes"] = record.size_bytes;
  j["isDirectory"] = record.is_directory;
  j["createdAt"] = record.created_at ? nlohmann::ordered_json(*record.created_at) : nullptr;
  j["modifiedAt"] = record.modified_at ? nlohmann::ordered_json(*record.modified_at) : nullptr;
  return j;
}

nlohmann::ordered_json vault_file_records_json(const std::vector<VaultFileRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(vault_file_record_json(r));
  return out;
}

std::optional<std::vector<VaultFileRecord>> root_entries_without_playlists(
    const HiddenVaultSnapshot& snapshot, const std::string& folder) {
  const auto it = snapshot.directories.find(folder);
  if (it == snapshot.directories.end()) return std::nullopt;
  std::vector<VaultFileRecord> out;
  for (const auto& record : it->second) {
    if (last_segment(record.path) != kPlaylistsName) out.push_back(record);
  }
  return out;
}

// ---- Removal and roll-back ---------------------------------------------------------------------

std::expected<void, AppError> remove_vault_path_recursive(hv::OpenContainer& c,
                                                          const std::string& path) {
  auto stat = hv::stat_vault_path(c, path);
  if (!stat) {
    return std::unexpected(
        AppError::internal("Failed to inspect path: " + stat.error().diagnostic()));
  }
  if (stat->is_directory) {
    auto list = hv::list_vault_directory(c, path);
    if (!list) {
      return std::unexpected(
          AppError::internal("Failed to list directory: " + list.error().diagnostic()));
    }
    for (const auto& child : *list) {
      if (skipped_child_name(child.name)) continue;
      VK_TRY(remove_vault_path_recursive(c, child_path(path, child.name)));
    }
  }
  if (auto r = hv::remove_vault_entry(c, path); !r) {
    return std::unexpected(AppError::internal("Failed to delete path: " + r.error().diagnostic()));
  }
  return {};
}

AppError roll_back_incomplete_entry(hv::OpenContainer& c, const std::string& path, AppError first) {
  std::optional<AppError> rollback;
  if (auto removed = remove_vault_path_recursive(c, path); !removed) {
    rollback = std::move(removed.error());
  } else if (auto flushed = hv::flush_container(c); !flushed) {
    rollback = AppError::internal(
        "Incomplete vault entry was removed from memory but saving the vault failed: " +
        flushed.error().diagnostic());
  }
  if (!rollback) return first;
  return AppError::internal(first.display() + "; additionally the incomplete vault entry " + path +
                            " could not be fully rolled back: " + rollback->display());
}

void end_hidden_vault_session(AppState& state, std::optional<HiddenVaultSession>& slot) {
  slot.reset();  // the password is wiped with the record
  end_hidden_vault_session_members(state);
}

}  // namespace vk::app
