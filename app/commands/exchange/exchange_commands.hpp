// Exchange packages: export of the vault into a passphrase-sealed package, the package file's
// read and save, and the import's preview and apply.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/exchange/analysis.hpp"
#include "vk/exchange/package_file.hpp"

namespace vk::app {

void exchange_export_create_command(CommandContext& ctx);
void exchange_import_preview_command(CommandContext& ctx);
void exchange_import_apply_command(CommandContext& ctx);
void exchange_export_save_file_command(CommandContext& ctx);
void exchange_import_read_file_command(CommandContext& ctx);

using vk::exchange::kMaxPackageBytes;
using vk::exchange::kMaxPackageText;

// ---- The package ---------------------------------------------------------------------------------

// The package bytes of a package text, or Validation "Malformed envelope.".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> decode_exchange_envelope(
    std::string_view text);
// Opens a package with the passphrase and reads its payload.
[[nodiscard]] std::expected<vk::exchange::ExchangePayload, AppError> read_exchange_package(
    std::span<const std::uint8_t> package, std::string_view passphrase);

struct OpenedEnvelope {
  vk::exchange::ExchangePayload payload;
  std::string package_id;  // 64 lower-case hex digits
};
[[nodiscard]] std::expected<OpenedEnvelope, AppError> open_exchange_envelope(
    std::string_view text, std::string_view passphrase);

// The checks of a picked file before its passphrase is known: the package text of the file.
[[nodiscard]] std::expected<std::string, AppError> read_exchange_file(const std::string& path);

[[nodiscard]] std::expected<std::filesystem::path, AppError> resolve_exchange_save_path(
    std::string_view path);
[[nodiscard]] std::expected<void, AppError> write_exchange_file(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> bytes);

// ---- Vault <-> records ---------------------------------------------------------------------------

// The vault's records: every entry of a kind packages carry, and the payload's watch accounts.
[[nodiscard]] std::expected<vk::exchange::ExchangeSnapshot, AppError> map_exchange_record(
    const vk::auth::StegoEntryList& entries,
    const std::vector<vk::auth::WalletLinkAccountV1>& accounts);
// The open vault's snapshot (payload copied, the store's secrets joined in).
[[nodiscard]] std::expected<vk::exchange::ExchangeSnapshot, AppError> snapshot_vault_for_exchange(
    AppState& state);

// Ids compared ignoring ASCII case.
class TakenIds {
 public:
  void add(std::string_view id);
  [[nodiscard]] bool contains(std::string_view id) const;

 private:
  std::set<std::string> lowered_;
};

[[nodiscard]] std::string assign_import_entry_id(const vk::exchange::OptionalText& record_id,
                                                 TakenIds& taken);
[[nodiscard]] std::string clean_note_category(std::string_view category);

[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_password_entry(
    const vk::exchange::PasswordRecord& r, TakenIds& taken, std::string_view now);
[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_totp_entry(
    const vk::exchange::TotpRecord& r, TakenIds& taken, std::string_view now);
[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_note_entry(
    const vk::exchange::NoteRecord& r, TakenIds& taken, std::string_view now);
[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_checklist_entry(
    const vk::exchange::ChecklistRecord& r, TakenIds& taken, std::string_view now);
[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_wallet_entry(
    const vk::exchange::WalletRecord& r, TakenIds& taken, std::string_view now);
[[nodiscard]] std::expected<vk::auth::StegoEntryV1, AppError> build_contact_entry(
    const vk::exchange::ContactRecord& r, TakenIds& taken, std::string_view now);

}  // namespace vk::app
