// The backup locations of the login: listing, adding and removing the folders that receive the
// automatic file backups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "vk/app/app_error.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/auth/login_payload.hpp"

namespace vk::app {

inline constexpr std::string_view kDefaultBackupFileName = "VornaKite-Backup.vornakite-backup";
inline constexpr std::size_t kMaxBackupLocations = 4;

[[nodiscard]] nlohmann::ordered_json build_backup_location_views(
    const std::vector<vk::auth::BackupLocationV1>& locations);
// The file name of the first plain location, else the default name: plain locations share one.
[[nodiscard]] std::string default_backup_file_name(const vk::auth::LoginStegoPayloadV1& payload);
// The payload changes of the two commands (the save frame raises the generation).
[[nodiscard]] std::expected<void, AppError> add_backup_location_change(
    vk::auth::LoginStegoPayloadV1& payload, const std::string& canonical_folder,
    const vk::auth::BackupLocationV1& location);
void remove_backup_location_change(vk::auth::LoginStegoPayloadV1& payload,
                                   const std::string& directory,
                                   const std::optional<std::string>& canonical);

void list_backup_locations_command(CommandContext& ctx);
void add_backup_location_command(CommandContext& ctx);
void remove_backup_location_command(CommandContext& ctx);

}  // namespace vk::app
