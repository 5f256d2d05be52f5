// The first backup file of a new login: sealed under the backup master seed, written, proven by
// reading it back, then recorded as the login's backup location.
#include <utility>

#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

std::expected<std::size_t, AppError> create_initial_file_backup(
    AppState& state, const std::string& path, const std::optional<std::string>& locale) {
  VK_TRY(require_writable_primary_session(state));
  auto seed = unwrap_login_backup_seed(state, backup_locale_language(locale));
  if (!seed) return std::unexpected(std::move(seed.error()));
  // Every way out wipes the seed record (its destructor does so as well).
  vk::base::ScopeExit wipe([&record = *seed] { vk::crypto::wipe_16_byte_secret(record); });

  auto built = build_login_backup_bundle(seed->seed, state);
  if (!built) return std::unexpected(std::move(built.error()));
  auto target = check_backup_output_path(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!write_backup_file_atomically(*target, built->bundle)) {
    return std::unexpected(AppError::io("backup write failed"));
  }
  if (!vk::codec::is_valid_utf8(*target)) {
    return std::unexpected(AppError::validation("BACKUP_PATH_INVALID"));
  }
  if (!prove_plain_backup_file(*target, built->bundle, seed->seed)) {
    return std::unexpected(AppError::validation("BACKUP_PROOF_FAILED"));
  }
  record_saved_backup_location(state, *target, built->bundle);
  mark_backup_exported(state, built->covered_changes);
  return built->entry_count;
}

}  // namespace vk::app
