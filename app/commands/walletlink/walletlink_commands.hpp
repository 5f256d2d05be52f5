// Watch-only wallet commands: scanning an account export, previewing what it would import,
// the stored accounts, and their balances through the network helper.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/walletlink/watch/import.hpp"

namespace vk::app {

void walletlink_get_status_command(CommandContext& ctx);
void walletlink_scan_start_command(CommandContext& ctx);
void walletlink_scan_part_command(CommandContext& ctx);
void walletlink_scan_cancel_command(CommandContext& ctx);
void walletlink_confirm_import_command(CommandContext& ctx);
void walletlink_list_accounts_command(CommandContext& ctx);
void walletlink_get_addresses_command(CommandContext& ctx);
void walletlink_rename_account_command(CommandContext& ctx);
void walletlink_remove_account_command(CommandContext& ctx);
void get_wallet_balances_command(CommandContext& ctx);
void get_wallet_balance_consent_command(CommandContext& ctx);
void set_wallet_balance_consent_command(CommandContext& ctx);

// Trimmed of Unicode white space, "Account" when nothing is left, cut at 64 scalar values.
[[nodiscard]] std::string normalize_account_label(std::string_view label);

// The longest scanned text a scan accepts, in bytes.
inline constexpr std::size_t kMaxScannedTextBytes = 4096;

struct PreviewAccount {
  std::string label;
  std::string first_address;
};

struct ImportPreview {
  std::string device_id;
  std::vector<PreviewAccount> accounts;
  std::optional<std::string> device_name;
  std::optional<std::string> vendor;
  std::uint64_t skipped_non_evm = 0;
  bool officially_supported = false;
  bool needs_acknowledgment = false;
};

// Unlocked, and not a decoy session ("Operation unavailable.").
[[nodiscard]] std::expected<void, AppError> require_primary_session(AppState& state);

// The first receiving address of an account, or of its key when it cannot derive.
[[nodiscard]] std::expected<std::string, AppError> first_account_address(
    const vk::walletlink::WatchAccount& account);

// Turns a completed scan into a pending import (stored in the state) and its preview.
[[nodiscard]] std::expected<ImportPreview, AppError> decode_ur_account_export(
    AppState& state, const vk::walletlink::DecodedUr& ur);

// Rebuilds a stored account's key from its bytes.
[[nodiscard]] std::expected<vk::walletlink::WatchAccount, AppError> load_watch_account(
    const std::vector<std::uint8_t>& hdkey_cbor);

// The summaries the page shows of stored accounts, in the records' order.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> build_account_summaries(
    const std::vector<vk::auth::WalletLinkAccountV1>& records);

// The change step of a confirmed import: `kept` receives the records actually added.
[[nodiscard]] std::expected<void, AppError> apply_wallet_import(
    vk::auth::LoginStegoPayloadV1& payload, const std::vector<vk::auth::WalletLinkAccountV1>& records,
    const std::string& device, bool record_device, std::vector<vk::auth::WalletLinkAccountV1>& kept);

// Writes "importPreview" (null or the preview object) into `out`.
void write_import_preview(nlohmann::ordered_json& out, const std::optional<ImportPreview>& preview);

}  // namespace vk::app
