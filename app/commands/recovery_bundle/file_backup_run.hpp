// The pieces of a file-backup run around the writers: the health summary of a run or check, the
// recording of a proven backup in the login payload, and the text that lists target outcomes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "recovery_backup_png/recovery_backup_png_commands.hpp"
#include "vk/app/app_state.hpp"
#include "vk/auth/wallet_records.hpp"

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

}  // namespace vk::app
