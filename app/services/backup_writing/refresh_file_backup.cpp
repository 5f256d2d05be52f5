// The light refresh of the automatic backup: only the plain backup files, no pictures.
#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

std::expected<bool, AppError> refresh_file_backup_locked(const std::optional<std::string>& locale,
                                                         AppState& state) {
  VK_TRY(require_writable_primary_session(state));
  auto locations = session_backup_locations(state);
  if (!locations) return std::unexpected(std::move(locations.error()));
  std::erase_if(*locations, [](const vk::auth::BackupLocationV1& l) {
    return !l.coverPath.empty() || l.carrierPath.empty();
  });
  if (locations->empty()) return false;
  auto seed = unwrap_login_backup_seed(state, backup_locale_language(locale));
  if (!seed) return std::unexpected(std::move(seed.error()));
  vk::base::ScopeExit wipe([&record = *seed] { vk::crypto::wipe_16_byte_secret(record); });
  auto built = build_login_backup_bundle(seed->seed, state);
  if (!built) return std::unexpected(std::move(built.error()));
  bool any_written = false;
  bool any_proven = false;
  for (const auto& location : *locations) {
    const auto result = write_plain_backup_target(location, built->bundle, seed->seed);
    any_written = any_written || result.written;
    any_proven = any_proven || result.proven;
  }
  std::optional<std::array<std::uint8_t, 32>> digest;
  if (any_proven) digest = vk::crypto::blake3_hash(built->bundle);
  record_file_backup_results(state, any_written, any_proven, built->covered_changes, digest);
  return any_written;
}

}  // namespace vk::app
