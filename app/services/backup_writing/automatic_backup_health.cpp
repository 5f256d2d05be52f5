// The health check of the automatic backup: every location read back, nothing written.
#include <sys/stat.h>

#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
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
  VK_TRY(require_writable_primary_session(state));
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

}  // namespace vk::app
