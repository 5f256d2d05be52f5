// The commands that open a backup file with the twelve recovery words: the check whether a file
// can be restored, and the restore into a login picture created in this run.
#include <limits>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/rescue_slots.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;

bool hardware_flag(std::span<const std::uint8_t> bundle) {
  return bundle.size() >= 2 && (bundle[1] & 1u) != 0;
}

// The optional phrase: absent or null is none; any other type is an argument error.
std::expected<std::optional<vk::memory::SecretBuffer>, std::string> optional_phrase(Args& args) {
  const auto* member = args.member("phrase");
  if (member == nullptr || member->is_null()) return std::optional<vk::memory::SecretBuffer>{};
  auto phrase = args.take_secret_text("phrase");
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  return std::optional<vk::memory::SecretBuffer>(std::move(*phrase));
}

void raise_counter(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

// The login payload reader refuses more than its writer checks (wallet accounts, devices, lock
// times): a payload it would refuse is never written, or the picture would not open again.
// The check is the reader's own, run on the encoded payload.
std::expected<void, AppError> check_payload_reads_back(const vk::auth::LoginStegoPayloadV1& payload) {
  auto encoded = vk::auth::encode_login_stego_payload(payload);
  if (!encoded || !vk::auth::read_login_stego_payload(encoded->bytes())) {
    return std::unexpected(AppError::validation("BACKUP_RESTORE_FAILED"));
  }
  return {};
}

}  // namespace

void verify_login_backup_file_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  auto phrase = optional_phrase(ctx.args);
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(require_writable_primary_session(state));
    auto bytes = read_backup_file(*path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto answer = [](std::string_view status, std::optional<std::size_t> count, bool flag) {
      json out = json::object();
      out["status"] = status;
      out["entryCount"] = count ? json(*count) : json(nullptr);
      out["hasHardwareEnvelope"] = flag;
      return out;
    };
    auto bundle = unwrap_recovery_bundle(*bytes);
    if (!bundle) return answer("unreadable", std::nullopt, false);
    const bool flag = hardware_flag(*bundle);
    if (!*phrase) return answer("factor_missing", std::nullopt, flag);
    auto count = shared_runtime()
                     .spawn_blocking([&]() -> std::optional<std::size_t> {
                       auto payload = open_backup_payload_with_recovery_words(*bundle, (*phrase)->view());
                       if (!payload) return std::nullopt;
                       return payload->entries.size();
                     })
                     .get();
    if (!count) return answer("unreadable", std::nullopt, flag);
    return answer("ok", *count, flag);
  }());
}

void restore_login_backup_from_file_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(require_writable_primary_session(state));
    const auto fresh_carrier = [&]() -> std::expected<void, AppError> {
      auto session = lock_login_stego_v2_session(state);
      if (!session) return std::unexpected(std::move(session.error()));
      if (!**session || !(**session)->newly_created || (**session)->share_generation != 0) {
        return std::unexpected(AppError::validation("BACKUP_RESTORE_REQUIRES_FRESH_CARRIER"));
      }
      return {};
    };
    VK_TRY(fresh_carrier());
    auto bytes = read_backup_file(*path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto backup = shared_runtime()
                      .spawn_blocking([&] {
                        return open_backup_payload_with_recovery_words(*bytes, phrase->view());
                      })
                      .get();
    *phrase = vk::memory::SecretBuffer{};
    if (!backup) return std::unexpected(AppError::validation("BACKUP_RESTORE_FAILED"));

    std::optional<std::vector<std::uint8_t>> rescue_wrapped;
    if (backup->vault_rescues) {
      auto key = derive_rescue_slots_wrap_key(state);
      if (!key) return std::unexpected(std::move(key.error()));
      auto wrapped = vk::crypto::wrap_vault_rescue_slots(backup->vault_rescues->slots, key->bytes());
      if (!wrapped) {
        return std::unexpected(AppError::crypto("Vault rescue slots wrap failed: " +
                                                vk::crypto::format_crypto_error(wrapped.error())));
      }
      rescue_wrapped = std::move(*wrapped);
    }

    const std::size_t restored = backup->entries.size();
    const vk::auth::BackupPayloadV1& from = *backup;
    auto saved = save_login_payload(
        state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
          if (!payload.entries.empty()) {
            return std::unexpected(AppError::validation("BACKUP_RESTORE_TARGET_NOT_EMPTY"));
          }
          for (const auto& entry : from.entries) {
            payload.entries.push_back(vk::auth::clone_stego_entry(entry));
          }
          payload.auto_lock_minutes = from.auto_lock_minutes;
          payload.clipboard_clear_seconds = from.clipboard_clear_seconds;
          payload.clear_clipboard = from.clear_clipboard;
          payload.strict_host_matching = from.strict_host_matching;
          payload.walletlink_enabled = from.walletlink_enabled;
          payload.walletlink_accounts.clear();
          for (const auto& account : from.walletlink_accounts) {
            payload.walletlink_accounts.push_back(vk::auth::clone_walletlink_account(account));
          }
          payload.walletlink_acknowledged_devices = from.walletlink_acknowledged_devices;
          payload.crypto_balance_consent = from.crypto_balance_consent;
          payload.backup_enabled = from.backup_enabled;
          payload.backup_mode = from.backup_mode;
          payload.backup_interval_hours = from.backup_interval_hours;
          raise_counter(payload.changes_since_backup);
          if (rescue_wrapped) {
            payload.vault_rescue_slots_wrapped = *rescue_wrapped;
            payload.vault_rescue_slots_committed = backup->vault_rescues_committed;
          }
          // The writer takes more than its reader accepts (wallet accounts, devices, lock
          // times): refuse here rather than write a picture that never opens.
          return check_payload_reads_back(payload);
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    {
      auto session = lock_login_stego_v2_session(state);
      if (session && **session) (**session)->newly_created = false;
    }
    json out = json::object();
    out["restoredEntryCount"] = restored;
    return out;
  }());
}

}  // namespace vk::app
