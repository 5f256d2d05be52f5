#include "recovery_bundle/file_backup_run.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "vk/app/login_carrier.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace fs = std::filesystem;

nlohmann::ordered_json automatic_backup_health_json(const AutomaticBackupHealth& health) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = health.enabled;
  out["syncKind"] = health.sync_kind
                        ? nlohmann::ordered_json(std::string(
                              vk::auth::backup_sync_kind_text(*health.sync_kind)))
                        : nlohmann::ordered_json();
  out["healthy"] = health.healthy;
  out["problem"] = health.problem ? nlohmann::ordered_json(*health.problem) : nlohmann::ordered_json();
  out["targets"] = nlohmann::ordered_json::array();
  for (const auto& t : health.targets) out["targets"].push_back(backup_target_result_json(t));
  return out;
}

AutomaticBackupHealth summarize_backup_health(
    const std::vector<vk::auth::BackupLocationV1>& locations,
    std::vector<BackupTargetResult> results, HealthJudgement judgement) {
  AutomaticBackupHealth health;
  auto healthy = [&](const BackupTargetResult& r) {
    return judgement == HealthJudgement::ByProof ? r.proven : (r.written && !r.error);
  };
  for (std::size_t i = 0; i < results.size() && i < locations.size(); ++i) {
    if (healthy(results[i])) {
      health.healthy = true;
      health.sync_kind = locations[i].syncKind;
      break;
    }
  }
  if (!health.healthy && !results.empty() && !locations.empty()) {
    const auto& first = locations.front();
    const auto& result = results.front();
    std::string problem = "BACKUP_CARRIER_UNREADABLE";
    if (result.error && *result.error == kTargetUnreachable) {
      struct stat st {};
      if (!first.coverPath.empty() &&
          !(::stat(first.coverPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        problem = "BACKUP_COVER_MISSING";
      } else if (::stat(first.carrierPath.c_str(), &st) != 0) {
        problem = "BACKUP_LOCATION_MISSING";
      }
    }
    health.problem = std::move(problem);
  }
  health.targets = std::move(results);
  return health;
}

void record_file_backup_results(AppState& state, bool any_written, bool any_proven,
                                std::uint32_t count,
                                const std::optional<std::array<std::uint8_t, 32>>& digest) {
  if (!any_written) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::uint64_t marker = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  (void)save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        vk::auth::migrate_legacy_backup_location(payload);
        if (any_proven) {
          payload.changes_since_backup =
              payload.changes_since_backup > count ? payload.changes_since_backup - count : 0;
          payload.last_backup_marker = marker;
        }
        if (digest) payload.last_file_backup_digest = *digest;
        return {};
      });
}

std::string describe_backup_targets(const std::vector<BackupTargetResult>& targets) {
  std::string out;
  for (const auto& t : targets) {
    if (!out.empty()) out += ", ";
    std::string name = fs::path(t.directory).filename().string();
    if (t.directory.empty() || name.empty() || !vk::codec::is_valid_utf8(name)) name = "?";
    out += name + ": ";
    if (t.proven) {
      out += "ok";
    } else if (t.error) {
      out += *t.error;
    } else {
      out += t.written ? "written" : "not written";
    }
  }
  return out;
}

}  // namespace vk::app
