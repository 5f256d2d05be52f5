// The automatic backup commands: a full run now, and a check of every location that writes
// nothing.
#include <sys/stat.h>

#include "backup/backup_commands.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "recovery_bundle/file_backup_run.hpp"
#include "recovery_bundle/recovery_bundle_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

// The plain file exists, looks like a bundle and is the one last proven (when one is noted).
bool plain_target_passes(AppState& state, const std::string& path) {
  auto bytes = read_backup_file(path);
  if (!bytes || bytes->size() < kMinBackupBundleBytes || (*bytes)[0] != 1) return false;
  auto payload = lock_login_stego_payload(state);
  if (!payload) return false;
  if (!**payload || !(**payload)->last_file_backup_digest) return true;
  const auto digest = vk::crypto::blake3_hash(*bytes);
  return vk::crypto::constant_time_eq(digest, *(**payload)->last_file_backup_digest);
}

bool picture_target_passes(AppState& state, const std::string& path) {
  auto text = extract_recovery_backup_png(state, path);
  if (!text) return false;
  auto bytes = vk::codec::base64_decode_strict(*text);
  return bytes && read_recovery_bundle_file(*bytes).has_value();
}

}  // namespace

std::expected<AutomaticBackupHealth, AppError> check_automatic_backup_health(AppState& state) {
  if (auto guard = require_writable_primary_session(state); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  auto locations = session_backup_locations(state);
  if (!locations) return std::unexpected(std::move(locations.error()));
  if (locations->empty()) {
    AutomaticBackupHealth none;
    none.enabled = false;
    none.healthy = true;
    return none;
  }
  std::vector<BackupTargetResult> results;
  for (const auto& location : *locations) {
    BackupTargetResult result;
    result.directory = backup_target_directory(location.carrierPath);
    struct stat st {};
    if (::stat(location.carrierPath.c_str(), &st) != 0) {
      result.error = std::string(kTargetUnreachable);
    } else {
      result.written = true;
      const bool passes = location.coverPath.empty()
                              ? plain_target_passes(state, location.carrierPath)
                              : picture_target_passes(state, location.carrierPath);
      if (!passes) result.error = std::string(kTargetProofFailed);
    }
    results.push_back(std::move(result));
  }
  return summarize_backup_health(*locations, std::move(results), HealthJudgement::ByReadability);
}

void refresh_automatic_backup_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  auto responder = ctx.responder;
  run_file_backups(std::move(*locale), ctx.state, [responder](FileBackupRunResult result) {
    if (result) {
      responder->resolve(automatic_backup_health_json(*result));
    } else {
      responder->reject(app_error_to_json(std::move(result.error())));
    }
  });
}

void automatic_backup_health_command(CommandContext& ctx) {
  answer_from_blocking_pool(ctx, [state = ctx.state]() -> BodyResult {
    auto health = check_automatic_backup_health(*state);
    if (!health) return std::unexpected(std::move(health.error()));
    return automatic_backup_health_json(*health);
  });
}

}  // namespace vk::app
