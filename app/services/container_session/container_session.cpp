// The session's open container (mounted once per session and reused by every command), the claim
// an open takes on a container path, the session's snapshot of the volume, and the removal and
// roll-back routines the writing commands share.
#include <algorithm>
#include <limits>
#include <map>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "vk/app/container_work.hpp"
#include "vk/app/runtime.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint8_t> canonical_bytes(const std::string& path) {
  const std::string c = canonicalize_or_keep_path(path);
  return {c.begin(), c.end()};
}

std::string format_time(const hv::Instant& instant) {
  return vk::codec::format_rfc3339_utc(instant.unix_seconds, instant.nanos,
                                       vk::codec::UtcDesignator::Offset);
}

void count_context_open(AppState& state) {
  auto guard = state.session_vault_opens.lock_ignoring_poison();
  ++*guard;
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

std::pair<std::uint64_t, std::uint32_t> split_instant(MonotonicInstant instant) {
  const auto since = instant.time_since_epoch();
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t clamped = total < 0 ? 0 : total;
  return {static_cast<std::uint64_t>(clamped / 1000000000),
          static_cast<std::uint32_t>(clamped % 1000000000)};
}

std::string path_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string volume_label(const hv::OpenContainer& container) {
  switch (container.volume_byte) {
    case hv::kOuterVolume:
      return "outer";
    case hv::kNoVolume:
      return "unknown";
    default:
      return "hidden";
  }
}

// ---- The context step --------------------------------------------------------------------------

namespace {

// The context step; with `epoch`, a container that must be opened anew is not opened once the
// session current at `epoch` has ended (`ended` is then set and nothing runs).
std::expected<void, AppError> run_in_session_container(AppState& state,
                                                       const HiddenVaultAccess& session,
                                                       const std::optional<SecretBuffer>& ark,
                                                       const std::uint64_t* epoch, bool& ended,
                                                       const ContainerStep& step) {
  auto slot = state.session_vault.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::string session_path = path_text(session.container_path);
  const auto canonical = canonical_bytes(session_path);
  auto* mounted = dynamic_cast<MountedSessionContainer*>((*slot)->get());
  // A container dropped by stopped work (no volume left) is never used again.
  const bool reuse = mounted != nullptr && mounted->container.volume.has_value() &&
                     canonical_bytes(path_text(mounted->container_path)) == canonical &&
                     mounted->opened_at_secs == session.opened_at_secs &&
                     mounted->opened_at_nanos == session.opened_at_nanos;
  if (!reuse) {
    // Read under the context lock, which the end of a session takes to close the context, or
    // which long work of the ended session held until it dropped the container.
    if (epoch == nullptr && session.epoch) epoch = &*session.epoch;
    if (epoch != nullptr && state.hidden_vault_session_epoch.load() != *epoch) {
      ended = true;
      return {};
    }
    {
      auto claims = state.container_exclusive.lock();
      if (!claims) return std::unexpected(std::move(claims.error()));
      if ((*claims)->contains(canonical)) {
        return std::unexpected(AppError::validation(std::string(kContainerBusy)));
      }
    }
    const auto password = vk::crypto::as_bytes(session.password.view());
    auto opened = ark ? hv::open_container(session_path, password, ark->bytes())
                      : hv::open_container_with_hw_seed(session_path, password);
    if (!opened) {
      return std::unexpected(AppError::internal("Failed to open session container context: " +
                                                opened.error().diagnostic()));
    }
    count_context_open(state);
    auto fresh = std::make_unique<MountedSessionContainer>();
    fresh->container = std::move(*opened);
    fresh->container_path = session.container_path;
    fresh->opened_at_secs = session.opened_at_secs;
    fresh->opened_at_nanos = session.opened_at_nanos;
    (*slot)->reset();  // the old context closes its container first
    mounted = fresh.get();
    **slot = std::move(fresh);
  }
  return step(mounted->container);
}

}  // namespace

std::expected<void, AppError> with_session_container_context(AppState& state,
                                                             const HiddenVaultAccess& session,
                                                             const std::optional<SecretBuffer>& ark,
                                                             const ContainerStep& step) {
  bool ended = false;
  auto result = run_in_session_container(state, session, ark, nullptr, ended, step);
  if (ended) return std::unexpected(AppError::vault_locked());
  return result;
}

std::expected<void, AppError> with_container_work(AppState& state, HiddenVaultAccess& session,
                                                  std::optional<SecretBuffer>& ark,
                                                  std::uint64_t epoch, const WorkStep& step,
                                                  const AppError& interrupted) {
  bool ended = false;
  auto result = run_in_session_container(
      state, session, ark, &epoch, ended,
      [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        ContainerWork work(state, epoch);
        // The copies that opened the container are needed no more: a lock that comes while the
        // work runs finds no secret here that it cannot reach.
        session.password = vk::memory::SecretString();
        ark.reset();
        if (work.stop_requested()) {
          hv::abandon_container(c);
          return std::unexpected(interrupted);
        }
        auto done = step(c, work);
        if (done) work.saved();
        if (!work.stop_requested()) return done;
        // The session ended while the work ran: the container goes with its unsaved changes
        // (what was saved stays saved) and its keys, before the work lets go of it.
        hv::abandon_container(c);
        if (done) return done;
        return std::unexpected(interrupted);
      });
  // Whatever happened, the copies go now, not when the command's record is released.
  session.password = vk::memory::SecretString();
  ark.reset();
  if (ended) return std::unexpected(interrupted);
  return result;
}

// ---- Lease and install -------------------------------------------------------------------------

ContainerLease::~ContainerLease() {
  if (state_ == nullptr) return;
  if (taken) {
    auto slot = state_->session_vault.lock_ignoring_poison();
    if (!state_->session_vault.poisoned() && !*slot) {
      *slot = std::move(taken);
    }
    taken.reset();
  }
  auto claims = state_->container_exclusive.lock_ignoring_poison();
  claims->erase(canonical_);
}

std::expected<ContainerLease, AppError> lease_session_container(AppState& state,
                                                                const std::string& path) {
  auto canonical = canonical_bytes(path);
  {
    auto claims = state.container_exclusive.lock();
    if (!claims) return std::unexpected(std::move(claims.error()));
    if (!(*claims)->insert(canonical).second) {
      return std::unexpected(AppError::validation(std::string(kContainerBusy)));
    }
  }
  ContainerLease lease(state, canonical);
  {
    auto slot = state.session_vault.lock();
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto* mounted = dynamic_cast<MountedSessionContainer*>((*slot)->get());
    if (mounted != nullptr && canonical_bytes(path_text(mounted->container_path)) == canonical) {
      if (auto flushed = hv::flush_container(mounted->container); !flushed) {
        // The context stays where it is; the lease's end releases the claim.
        return std::unexpected(
            AppError::internal("Failed to save the open session container before replacing it: " +
                               flushed.error().diagnostic()));
      }
      lease.taken = std::move(**slot);
    }
  }
  return lease;
}

void install_session_container(AppState& state, const std::string& path,
                               std::pair<std::uint64_t, std::uint32_t> opened_at,
                               hv::OpenContainer container, const std::string& label) {
  if (label != volume_label(container)) {
    close_session_vault(state);
    return;  // the container is dropped (closed) here
  }
  auto context = std::make_unique<MountedSessionContainer>();
  context->container = std::move(container);
  context->container_path.assign(path.begin(), path.end());
  context->opened_at_secs = opened_at.first;
  context->opened_at_nanos = opened_at.second;
  auto slot = state.session_vault.lock();
  if (!slot) return;
  (*slot)->reset();
  **slot = std::move(context);
  count_context_open(state);
}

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
      if (auto r = remove_vault_path_recursive(c, child_path(path, child.name)); !r) return r;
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

// ---- Blocking sections -------------------------------------------------------------------------

void answer_from_blocking_pool(CommandContext& ctx, std::function<BodyResult()> work) {
  auto responder = ctx.responder;
  auto job = [responder, work = std::move(work)]() mutable {
    BodyResult result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = std::unexpected(AppError::internal(std::string("Task failed: ") + e.what()));
    } catch (...) {
      result = std::unexpected(AppError::internal("Task failed: unknown error"));
    }
    work = nullptr;  // the body's copies of secrets go before the answer
    if (result) {
      responder->resolve(std::move(*result));
    } else {
      responder->reject(app_error_to_json(std::move(result.error())));
    }
  };
  (void)shared_runtime().spawn_blocking(std::move(job));
}

}  // namespace vk::app
