// Settings and system integration: the command bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vk/app/dispatch.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/url/url.hpp"

namespace vk::app {

// What the user is doing, as the page reports it; the idle lock reads these.
void report_user_activity_command(CommandContext& ctx);
void set_setup_screen_open_command(CommandContext& ctx);
void set_creation_in_progress_command(CommandContext& ctx);

// The backup mode as the page sends it: "localOnly" or "cloud", or an object of exactly one of
// those keys whose value is null. Anything else is the reader's description of the mismatch.
[[nodiscard]] std::expected<vk::auth::BackupModeV1, std::string> decode_backup_mode(
    const nlohmann::json& value);
[[nodiscard]] std::string_view backup_mode_wire_text(vk::auth::BackupModeV1 mode);

// The vault settings: the login payload's fields, or the decoy record in a decoy session.
void get_settings_command(CommandContext& ctx);
void is_mobile_paired_command(CommandContext& ctx);
void get_auto_lock_timeout_command(CommandContext& ctx);
void set_auto_lock_timeout_command(CommandContext& ctx);
void get_clipboard_clear_command(CommandContext& ctx);
void set_clipboard_clear_command(CommandContext& ctx);
void set_strict_host_matching_command(CommandContext& ctx);
void get_backup_settings_command(CommandContext& ctx);
void set_backup_settings_command(CommandContext& ctx);

// The kill code and the duress password.
void set_kill_code_command(CommandContext& ctx);
void set_duress_password_command(CommandContext& ctx);
void get_duress_status_command(CommandContext& ctx);

// True when the two secrets are at most two edits apart (insertions, deletions, substitutions of
// Unicode scalar values); secrets over 512 bytes never count as similar.
[[nodiscard]] bool is_too_similar(std::string_view a, std::string_view b);
// The length in seconds of the window before a kill-code or duress answer.
[[nodiscard]] std::uint32_t secret_change_time_budget(AppState& state, bool kill_code);
// Whether the chip's sealing provider opens; tests replace the probe (empty: the chip itself).
// The preference files read before unlock.
void get_locale_pref_command(CommandContext& ctx);
void set_locale_pref_command(CommandContext& ctx);
void get_media_intro_ack_command(CommandContext& ctx);
void set_media_intro_ack_command(CommandContext& ctx);
// A preference file's trimmed text: none when it is missing, not a regular file, a link, larger
// than 4 KiB or not UTF-8.
[[nodiscard]] std::optional<std::string> read_pref_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> write_pref_file(const std::filesystem::path& path,
                                                               std::string_view bytes);

// The firewall pair: no rules of our own; the sandbox's isolation level.
void get_firewall_status_command(CommandContext& ctx);
void setup_firewall_rules_command(CommandContext& ctx);

// The desktop openers: web addresses to the browser, the active vault's file to the file manager.
void open_updates_page_command(CommandContext& ctx);
void open_first_party_url_command(CommandContext& ctx);
void open_external_url_command(CommandContext& ctx);
void reveal_active_vault_in_file_manager_command(CommandContext& ctx);
// The checks an address passes before it is handed to the desktop; the parsed address.
[[nodiscard]] std::expected<vk::url::Url, AppError> validate_external_url(std::string_view text);
// Runs the trusted xdg-open with the text and waits for it.
[[nodiscard]] std::expected<void, AppError> open_with_xdg_open(const std::string& text);
// The file URL of an absolute path, each component's unsafe bytes percent-escaped.
[[nodiscard]] std::string file_url_of_path(std::string_view path);
[[nodiscard]] std::string updates_page_url(std::string_view locale);

using SealProviderProbe = std::function<bool()>;
void set_seal_provider_probe(SealProviderProbe probe);

}  // namespace vk::app
