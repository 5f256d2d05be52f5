// Recovery pictures and the writing and proving of one backup target (a plain backup file or a
// recovery picture) with the per-target result the file-backup run collects.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"
#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/stego/picture.hpp"

namespace vk::app {

// One location's outcome: "unreachable" when nothing was put in place, "proof_failed" when the
// file was written but did not read back, no error when proven.
struct BackupTargetResult {
  std::string directory;
  bool written = false;
  bool proven = false;
  std::optional<std::string> error;
};
inline constexpr std::string_view kTargetUnreachable = "unreachable";
inline constexpr std::string_view kTargetProofFailed = "proof_failed";

[[nodiscard]] nlohmann::ordered_json backup_target_result_json(const BackupTargetResult& result);
// The folder of a carrier path as text; empty when it has none or it is not valid UTF-8.
[[nodiscard]] std::string backup_target_directory(std::string_view carrier_path);

// The path to use (canonical folder joined with the file name), or Validation: the "PNG path"
// text checks, "RECOVERY_BACKUP_PNG_PATH_INVALID", "RECOVERY_BACKUP_PNG_EXTENSION_INVALID",
// "RECOVERY_BACKUP_PNG_NOT_FOUND", or the protected-location refusal.
[[nodiscard]] std::expected<std::string, AppError> check_recovery_png_path(std::string_view path,
                                                                           bool must_exist,
                                                                           bool allow_jpeg);
// Base64 of the recovery bundle file a recovery picture carries (not checked further).
[[nodiscard]] std::expected<std::string, AppError> extract_recovery_backup_png(
    AppState& state, std::string_view path);
// Validation "BACKUP_FOLDER_IS_LOGIN_FOLDER" when the folder is, as text, the login picture's.
[[nodiscard]] std::expected<void, AppError> check_not_login_folder(AppState& state,
                                                                   std::string_view folder);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> encode_recovery_png(
    const vk::stego::Picture& picture);
// Replaces the file through "." + name + ".tmp-" + pid in its folder: created exclusively, never
// through a link, mode 0600; the file is flushed, renamed into place and its folder flushed, all
// through the folder opened once at the start. A folder flush that fails is a failed write: the
// new file could still vanish at power loss.
[[nodiscard]] std::expected<void, AppError> write_png_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Never fails as a whole: every failure becomes the result's label.
[[nodiscard]] BackupTargetResult write_png_backup_target(
    AppState& state, const vk::auth::BackupLocationV1& location,
    std::span<const std::uint8_t> recovery_bundle_file, std::span<const std::uint8_t> master_seed);

// A plain backup file in the location's folder, written atomically and proven by reading it back
// (same bytes, opens with the seed). Never fails as a whole.
[[nodiscard]] BackupTargetResult write_plain_backup_target(
    const vk::auth::BackupLocationV1& location, std::span<const std::uint8_t> bundle,
    std::span<const std::uint8_t> master_seed);
[[nodiscard]] bool prove_plain_backup_file(std::string_view path,
                                           std::span<const std::uint8_t> bundle,
                                           std::span<const std::uint8_t> master_seed);

}  // namespace vk::app
