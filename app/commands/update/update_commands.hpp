// Software update commands: the update check's command (the check itself is a service,
// services/update_check), the download through a helper of its own into the staged file with its
// release manifest, the installation (in place, or through the privileged installer) with the
// relaunch, and the update notice marker.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/walletnet/exchange.hpp"

namespace vk::app {

class NetHelperProcessClient;

void check_for_updates_command(CommandContext& ctx);
void download_update_command(CommandContext& ctx);
void apply_staged_update_command(CommandContext& ctx);
void take_update_notice_command(CommandContext& ctx);

inline constexpr std::uint64_t kArtifactSizeCap = 268'435'456;

// The size cap of a download from the authorised size.
[[nodiscard]] std::uint64_t update_size_cap(std::optional<std::uint64_t> authorized_size);

struct DownloadOutcome {
  std::string digest_hex;
  std::uint64_t size = 0;
};
// One streamed download into `destination` (created exclusively, mode 0600; removed on every
// failure).
[[nodiscard]] std::expected<DownloadOutcome, std::string> download_update_stream(
    NetHelperProcessClient& client, const walletnet::Request& request,
    const std::string& destination, std::uint64_t cap);

[[nodiscard]] std::expected<std::string, AppError> staged_update_path();
[[nodiscard]] std::expected<std::string, AppError> download_path();
// Removes the staged path's release manifest and writes it anew (atomically) from the update
// information when that names a version; the failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> write_release_manifest(
    const std::string& staged_path, const std::optional<std::string>& info);

[[nodiscard]] std::expected<void, AppError> install_staged_update(
    const std::string& staged_path, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::string> read_update_marker(const std::string& path);

#if defined(VORNAKITE_TEST_HOOKS)
namespace update_testing {
// The running program's path as the installation sees it (nothing: /proc/self/exe).
void set_own_executable(std::optional<std::string> path);
// The answer of the write probe (nothing: the real probe).
void set_folder_writable(std::optional<bool> writable);
// The privilege program started for an installation the user cannot do ("/usr/bin/pkexec").
void set_pkexec_path(std::optional<std::string> path);
// The installer program and the program file it serves (the build's installation paths).
void set_installer(std::optional<std::string> installer, std::optional<std::string> program);
}  // namespace update_testing
#endif

}  // namespace vk::app
