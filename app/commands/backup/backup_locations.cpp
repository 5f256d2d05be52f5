#include <filesystem>

#include "backup/location_commands.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPathLabel = "Backup path";

AppError path_invalid() { return AppError::validation("BACKUP_PATH_INVALID"); }

nlohmann::ordered_json location_view(const std::string& directory, const std::string& carrier,
                                     const std::string& cover, vk::auth::BackupSyncKindV1 kind) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directory"] = directory;
  out["carrierPath"] = carrier;
  out["coverPath"] = cover;
  out["syncKind"] = std::string(vk::auth::backup_sync_kind_text(kind));
  return out;
}

std::optional<std::string> canonical_text(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  std::string text = resolved.string();
  if (!vk::codec::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

nlohmann::ordered_json build_backup_location_views(
    const std::vector<vk::auth::BackupLocationV1>& locations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& l : locations) {
    out.push_back(location_view(backup_target_directory(l.carrierPath), l.carrierPath, l.coverPath,
                                l.syncKind));
  }
  return out;
}

std::string default_backup_file_name(const vk::auth::LoginStegoPayloadV1& payload) {
  for (const auto& l : vk::auth::collect_backup_locations(payload)) {
    if (!l.coverPath.empty()) continue;
    const fs::path name = fs::path(l.carrierPath).filename();
    const std::string text = name.string();
    if (!text.empty() && text != "." && text != ".." && vk::codec::is_valid_utf8(text)) return text;
  }
  return std::string(kDefaultBackupFileName);
}

std::expected<void, AppError> add_backup_location_change(vk::auth::LoginStegoPayloadV1& payload,
                                                         const std::string& canonical_folder,
                                                         const vk::auth::BackupLocationV1& location) {
  vk::auth::migrate_legacy_backup_location(payload);
  for (const auto& l : payload.backup_locations) {
    if (vk::auth::is_path_directly_in_dir(l.carrierPath, canonical_folder)) return {};
  }
  if (payload.backup_locations.size() >= kMaxBackupLocations) {
    return std::unexpected(AppError::validation("BACKUP_TOO_MANY_LOCATIONS"));
  }
  payload.backup_locations.push_back(location);
  payload.backup_enabled = true;
  payload.backup_mode = location.syncKind == vk::auth::BackupSyncKindV1::cloudSynced
                            ? vk::auth::BackupModeV1::cloud
                            : vk::auth::BackupModeV1::localOnly;
  return {};
}

void remove_backup_location_change(vk::auth::LoginStegoPayloadV1& payload,
                                   const std::string& directory,
                                   const std::optional<std::string>& canonical) {
  vk::auth::migrate_legacy_backup_location(payload);
  std::erase_if(payload.backup_locations, [&](const vk::auth::BackupLocationV1& l) {
    return vk::auth::is_path_directly_in_dir(l.carrierPath, directory) ||
           (canonical && vk::auth::is_path_directly_in_dir(l.carrierPath, *canonical));
  });
  if (payload.backup_locations.empty()) payload.backup_enabled = false;
}

void list_backup_locations_command(CommandContext& ctx) {
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    AppState& state = *ctx.state;
    VK_TRY(ensure_write_allowed(state));
    VK_TRY(require_unlocked(state));
    {
      auto decoy = state.is_decoy_session.lock();
      if (!decoy) return std::unexpected(std::move(decoy.error()));
      if (**decoy) return nlohmann::ordered_json::array();
    }
    std::vector<vk::auth::BackupLocationV1> locations;
    {
      auto payload = state.login_stego_payload.lock();
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (!**payload) return nlohmann::ordered_json::array();
      locations = vk::auth::collect_backup_locations(***payload);
    }
    return build_backup_location_views(locations);
  }());
}

void add_backup_location_command(CommandContext& ctx) {
  auto directory = ctx.args.required<std::string>("directory");
  if (!directory) return ctx.answer_args_error(directory.error());
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    AppState& state = *ctx.state;
    VK_TRY(require_writable_primary_session(state));
    VK_TRY(check_not_login_folder(state, *directory));
    const auto kind = vk::auth::classify_backup_folder_path(*directory);
    if (!kind) return std::unexpected(AppError::validation("BACKUP_FOLDER_IS_PHOTO_LIBRARY"));
    VK_TRY(check_path_text(*directory, kBackupPathLabel));
    std::error_code ec;
    if (!fs::is_directory(*directory, ec)) return std::unexpected(path_invalid());
    const auto folder = canonical_text(*directory);
    if (!folder || !fs::is_directory(*folder, ec)) return std::unexpected(path_invalid());
    std::string name;
    {
      auto payload = state.login_stego_payload.lock();
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (!**payload) return std::unexpected(AppError::internal("No login-stego payload in session"));
      name = default_backup_file_name(***payload);
    }
    const std::string carrier = (fs::path(*folder) / name).string();
    VK_TRY(validate_user_path(carrier, kBackupPathLabel, true));
    if (!vk::codec::is_valid_utf8(carrier)) return std::unexpected(path_invalid());
    vk::auth::BackupLocationV1 location;
    location.carrierPath = carrier;
    location.syncKind = *kind;
    auto saved = save_login_payload(state, [&](vk::auth::LoginStegoPayloadV1& payload) {
      return add_backup_location_change(payload, *folder, location);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return location_view(*folder, carrier, "", *kind);
  }());
}

void remove_backup_location_command(CommandContext& ctx) {
  auto directory = ctx.args.required<std::string>("directory");
  if (!directory) return ctx.answer_args_error(directory.error());
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    AppState& state = *ctx.state;
    VK_TRY(require_writable_primary_session(state));
    const auto canonical = canonical_text(*directory);
    auto saved = save_login_payload(
        state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
          remove_backup_location_change(payload, *directory, canonical);
          return {};
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::ordered_json();
  }());
}

}  // namespace vk::app
