// The hidden-vault session as the interface reads it: its state with one folder, a folder's
// listing, closing it, searching the snapshot by name, and the playlists file kept inside the
// open volume.
#include <unicode/utf8.h>

#include <algorithm>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/base/try.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

bool session_expired(const HiddenVaultSession& session, MonotonicInstant now) {
  const auto idle = now > session.last_used ? now - session.last_used
                                            : std::chrono::steady_clock::duration::zero();
  return idle > kHiddenVaultIdleLimit;
}

std::expected<std::string, AppError> folder_argument(const std::optional<std::string>& text) {
  if (!text) return std::string("/");
  return normalize_vault_path(*text);
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The folder's records from the session's snapshot, playlists file left out.
std::expected<std::vector<VaultFileRecord>, AppError> lookup_snapshot_folder(
    const HiddenVaultSnapshot& snapshot, const std::string& folder) {
  auto records = root_entries_without_playlists(snapshot, folder);
  if (!records) return std::unexpected(AppError::validation("Path not found."));
  return std::move(*records);
}

// Text from bytes, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto len = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + start),
                 static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

struct SessionCopy {
  HiddenVaultAccess session;
  std::optional<SecretBuffer> ark;
};

}  // namespace

void get_hidden_vault_session_state_command(CommandContext& ctx) {
  auto dir = ctx.args.optional<std::string>("currentDir");
  if (!dir) return ctx.answer_args_error(dir.error());
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto folder = folder_argument(*dir);
  if (!folder) return ctx.answer(std::unexpected(std::move(folder.error())));
  nlohmann::ordered_json j;
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
    auto& slot = **session;
    if (!slot) return ctx.answer(std::unexpected(AppError::vault_locked()));
    const auto now = state.clock.monotonic();
    if (session_expired(*slot, now)) {
      end_hidden_vault_session(state, slot);
      return ctx.answer(std::unexpected(AppError::validation(std::string(kVaultSessionExpired))));
    }
    slot->last_used = now;
    auto records = lookup_snapshot_folder(slot->snapshot, *folder);
    if (!records) return ctx.answer(std::unexpected(std::move(records.error())));
    const HiddenVaultSnapshot& s = slot->snapshot;
    j["containerPath"] = path_text(slot->container_path);
    j["volumeType"] = s.volume_type;
    j["entryCount"] = s.entry_count;
    j["usedBytes"] = s.used_bytes;
    j["capacityBytes"] = s.capacity_bytes;
    j["hardwareVerified"] = s.hardware_verified;
    j["recoveryProven"] = s.recovery_proven;
    j["currentDir"] = *folder;
    j["currentFiles"] = vault_file_records_json(*records);
  }
  ctx.answer(std::move(j));
}

void list_hidden_vault_files_command(CommandContext& ctx) {
  auto dir = ctx.args.optional<std::string>("vaultPath");
  if (!dir) return ctx.answer_args_error(dir.error());
  AppState& state = *ctx.state;
  auto folder = folder_argument(*dir);
  if (!folder) return ctx.answer(std::unexpected(std::move(folder.error())));
  nlohmann::ordered_json answer;
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
    auto& slot = **session;
    if (!slot) return ctx.answer(std::unexpected(AppError::validation(std::string(kNoOpenVault))));
    const auto now = state.clock.monotonic();
    if (session_expired(*slot, now)) {
      end_hidden_vault_session(state, slot);
      return ctx.answer(std::unexpected(AppError::validation(std::string(kVaultSessionExpired))));
    }
    slot->last_used = now;
    auto records = lookup_snapshot_folder(slot->snapshot, *folder);
    if (!records) return ctx.answer(std::unexpected(std::move(records.error())));
    answer = vault_file_records_json(*records);
  }
  ctx.answer(std::move(answer));
}

void close_hidden_vault_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
    (*session)->reset();
  }
  end_hidden_vault_session_members(state);
  ctx.answer(nullptr);
}

void search_hidden_vault_command(CommandContext& ctx) {
  auto query = ctx.args.required<std::string>("query");
  if (!query) return ctx.answer_args_error(query.error());
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  const std::string_view trimmed = trim_unicode_space(*query);
  if (trimmed.empty()) {
    return ctx.answer(std::unexpected(AppError::validation("Search query must not be empty")));
  }
  if (trimmed.size() > kMaxSearchQueryBytes) {
    return ctx.answer(
        std::unexpected(AppError::validation("Search query too long (max 128 chars)")));
  }
  const std::string needle = unicode_lower(trimmed);
  std::vector<VaultFileRecord> matches;
  bool truncated = false;
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
    auto& slot = **session;
    if (!slot) return ctx.answer(std::unexpected(AppError::validation(std::string(kNoOpenVault))));
    const auto now = state.clock.monotonic();
    if (session_expired(*slot, now)) {
      end_hidden_vault_session(state, slot);
      return ctx.answer(std::unexpected(AppError::validation(std::string(kVaultSessionExpired))));
    }
    slot->last_used = now;
    for (const auto& [folder, records] : slot->snapshot.directories) {
      for (const auto& record : records) {
        const std::string name = last_segment(record.path);
        if (name == kPlaylistsName) continue;
        if (unicode_lower(name).find(needle) != std::string::npos) matches.push_back(record);
      }
    }
    std::stable_sort(
        matches.begin(), matches.end(),
        [](const VaultFileRecord& a, const VaultFileRecord& b) { return a.path < b.path; });
    truncated = matches.size() > kMaxVaultSearchResults;
    if (truncated) matches.resize(kMaxVaultSearchResults);
  }
  nlohmann::ordered_json j;
  j["results"] = vault_file_records_json(matches);
  j["truncated"] = truncated;
  ctx.answer(std::move(j));
}

void load_vault_playlists_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto session = refresh_hidden_vault_session(state);
  if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
  auto copy =
      std::make_shared<SessionCopy>(SessionCopy{std::move(*session), copy_unlocked_ark(state)});
  answer_from_blocking_pool(ctx, [state = ctx.state, copy]() -> BodyResult {
    std::string text;
    VK_TRY(with_session_container_context(
        *state, copy->session, copy->ark,
        [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
          if (!c.volume || !hv::find_vault_entry(*c.volume, hv::kPlaylistsPath)) return {};
          auto bytes = hv::load_playlists_file(c);
          if (!bytes) {
            return std::unexpected(
                AppError::internal("Failed to read playlists: " + bytes.error().diagnostic()));
          }
          text = lossy_utf8(*bytes);
          return {};
        }));
    return nlohmann::ordered_json(std::move(text));
  });
}

void save_vault_playlists_command(CommandContext& ctx) {
  auto text = ctx.args.required<std::string>("json");
  if (!text) return ctx.answer_args_error(text.error());
  AppState& state = *ctx.state;
  if (auto ok = ensure_write_allowed(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (text->size() > kMaxPlaylistsBytes) {
    return ctx.answer(std::unexpected(AppError::validation("Playlists too large.")));
  }
  auto session = refresh_hidden_vault_session(state);
  if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
  auto copy =
      std::make_shared<SessionCopy>(SessionCopy{std::move(*session), copy_unlocked_ark(state)});
  answer_from_blocking_pool(
      ctx, [state = ctx.state, copy, content = std::move(*text)]() -> BodyResult {
        const std::string path(hv::kPlaylistsPath);
        VK_TRY(with_session_container_context(
            *state, copy->session, copy->ark,
            [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
              const bool existed = c.volume && hv::find_vault_entry(*c.volume, path);
              if (auto w = hv::overwrite_vault_file(c, path, vk::crypto::as_bytes(content)); !w) {
                AppError first =
                    AppError::internal("Failed to write playlists: " + w.error().diagnostic());
                if (!existed && hv::vault_path_exists(c, path)) {
                  return std::unexpected(roll_back_incomplete_entry(c, path, std::move(first)));
                }
                return std::unexpected(std::move(first));
              }
              if (auto f = hv::flush_container(c); !f) {
                return std::unexpected(
                    AppError::internal("Failed to persist playlists: " + f.error().diagnostic()));
              }
              return {};
            }));
        return nullptr;
      });
}

}  // namespace vk::app
