// The backup bookkeeping of the open login as the interface reads it, and the one-time close of
// the backup migration once the target proofs stand.
#include <limits>

#include "backup/backup_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/base/try.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;

AppError not_proven() { return AppError::validation("MIGRATION_NOT_PROVEN"); }

}  // namespace

void backup_status_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(require_writable_primary_session(state));
    json out = json::object();
    {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (!**payload) return std::unexpected(no_login_stego_payload_error());
      const auto& p = ***payload;
      out["recoveryPhraseEnrolled"] = p.recovery_hash.has_value();
      out["recoverySetupConfirmed"] = p.login_recovery_setup_confirmed;
      out["entryCount"] = 0;
      out["changesSinceBackup"] = p.changes_since_backup;
      out["lastBackupMarker"] = p.last_backup_marker ? json(*p.last_backup_marker) : json(nullptr);
      out["migration140Done"] = p.migration_140_done;
    }
    {
      auto store = lock_session_entry_store(state);
      if (!store) return std::unexpected(std::move(store.error()));
      out["entryCount"] = **store ? (**store)->entries.size() : 0;
    }
    return out;
  }());
}

void complete_migration_140_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(require_writable_primary_session(state));
    {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (**payload && (**payload)->migration_140_done) return json(nullptr);
    }
    std::optional<MigrationProof> proof;
    {
      auto held = state.migration_proof.lock();
      if (!held) return std::unexpected(std::move(held.error()));
      if (!**held) return std::unexpected(not_proven());
      proof = ***held;
    }
    auto saved = save_login_payload(
        state, [&](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
          if (p.migration_140_done) return {};
          const bool proven = p.login_recovery_setup_confirmed &&
                              !vk::auth::collect_backup_locations(p).empty() &&
                              proof->any_proven && p.changes_since_backup == 0 &&
                              proof->changes_at_proof == 0 &&
                              proof->marker_at_proof == p.last_backup_marker &&
                              proof->recovery_hash_at_proof == p.recovery_hash;
          if (!proven) return std::unexpected(not_proven());
          p.migration_140_done = true;
          return {};
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json(nullptr);
  }());
}

}  // namespace vk::app
