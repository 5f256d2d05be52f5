// The file-backup run: sealing the open vault and writing it to every backup location in turn
// (under the file-backup lock), the health summary of a run and the health check without writing,
// the recording of a proven backup in the login payload, and the text that lists target outcomes.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app {

struct AutomaticBackupHealth {
  bool enabled = true;
  std::optional<vk::auth::BackupSyncKindV1> sync_kind;
  bool healthy = false;
  std::optional<std::string> problem;
  std::vector<BackupTargetResult> targets;
};

[[nodiscard]] nlohmann::ordered_json automatic_backup_health_json(
    const AutomaticBackupHealth& health);

// A run judges its targets by proof; the health check by readability (written, no error).
enum class HealthJudgement { ByProof, ByReadability };
[[nodiscard]] AutomaticBackupHealth summarize_backup_health(
    const std::vector<vk::auth::BackupLocationV1>& locations,
    std::vector<BackupTargetResult> results, HealthJudgement judgement);

// One re-seal when anything was written: legacy location folded into the list; after a proof the
// change counter lowered by `count` (never below 0) and the marker set; the digest when given.
// Every failure is dropped: the files written stay.
void record_file_backup_results(AppState& state, bool any_written, bool any_proven,
                                std::uint32_t count,
                                const std::optional<std::array<std::uint8_t, 32>>& digest);

// "<folder name>: <status>" per target, joined with ", "; "?" for a folder without a name.
[[nodiscard]] std::string describe_backup_targets(const std::vector<BackupTargetResult>& targets);

using FileBackupRunResult = std::expected<AutomaticBackupHealth, AppError>;

// Seals the open vault and writes it to every backup location (a plain file, or a recovery
// picture where the location names a cover), proves each copy and records the outcome. Takes
// `file_backup_lock` without holding a thread while it waits; the run itself goes to the blocking
// pool, and `done` is called there with the result. Errors: "BACKUP_NOT_CONFIGURED", the session
// guard's refusals, the seed unwrap's and the bundle builder's errors; nothing is written then.
void run_file_backups(std::optional<std::string> locale, std::shared_ptr<AppState> state,
                      std::function<void(FileBackupRunResult)> done);
// Runs `work` on the blocking pool once `file_backup_lock` is this caller's (no thread waits
// meanwhile); the lock is released when `work` returns.
void run_holding_file_backup_lock(std::shared_ptr<AppState> state,
                                  std::function<void(AppState&)> work);
// The same run for a caller already on a thread that may block: waits its turn in the same queue
// and runs inline.
[[nodiscard]] FileBackupRunResult run_file_backups_blocking(const std::optional<std::string>& locale,
                                                            AppState& state);
// The run's body; the caller holds `file_backup_lock`.
[[nodiscard]] FileBackupRunResult run_file_backups_locked(const std::optional<std::string>& locale,
                                                          AppState& state);
// English for "en" or "english" (ASCII letter case ignored), German otherwise or without a locale.
[[nodiscard]] vk::crypto::WordlistLanguage backup_locale_language(
    const std::optional<std::string>& locale);
// The backup locations of the session's login payload (none without a payload).
[[nodiscard]] std::expected<std::vector<vk::auth::BackupLocationV1>, AppError>
session_backup_locations(AppState& state);

// Every location read back without writing: a target passes when its file exists and holds a
// recovery bundle file (picture) or a bundle whose digest is the one last proven (plain file).
[[nodiscard]] std::expected<AutomaticBackupHealth, AppError> check_automatic_backup_health(
    AppState& state);

}  // namespace vk::app
