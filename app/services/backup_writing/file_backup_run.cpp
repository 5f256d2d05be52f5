#include "services/backup_writing/file_backup_run.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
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

vk::crypto::WordlistLanguage backup_locale_language(const std::optional<std::string>& locale) {
  if (locale) {
    std::string lower = *locale;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "en" || lower == "english") return vk::crypto::WordlistLanguage::English;
  }
  return vk::crypto::WordlistLanguage::German;
}

std::expected<std::vector<vk::auth::BackupLocationV1>, AppError> session_backup_locations(
    AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::vector<vk::auth::BackupLocationV1>{};
  return vk::auth::collect_backup_locations(***payload);
}

namespace {

bool is_picture_target(const vk::auth::BackupLocationV1& location) {
  return !location.coverPath.empty();
}

// The writable-session check and the seed, as each bundle of a run needs them.
std::expected<vk::crypto::BackupMasterSeed, AppError> guarded_backup_seed(
    AppState& state, vk::crypto::WordlistLanguage language) {
  VK_TRY(require_writable_primary_session(state));
  return unwrap_login_backup_seed(state, language);
}

}  // namespace

FileBackupRunResult run_file_backups_locked(const std::optional<std::string>& locale,
                                            AppState& state) {
  VK_TRY(require_writable_primary_session(state));
  auto locations = session_backup_locations(state);
  if (!locations) return std::unexpected(std::move(locations.error()));
  if (locations->empty()) return std::unexpected(AppError::validation("BACKUP_NOT_CONFIGURED"));

  const auto language = backup_locale_language(locale);
  auto seed = unwrap_login_backup_seed(state, language);
  if (!seed) return std::unexpected(std::move(seed.error()));

  bool plain_needed = false;
  bool picture_needed = false;
  for (const auto& location : *locations) {
    if (is_picture_target(location)) {
      picture_needed = true;
    } else if (!location.carrierPath.empty()) {
      plain_needed = true;
    }
  }

  std::optional<LoginBackupBundle> plain;
  if (plain_needed) {
    auto built = build_login_backup_bundle(seed->seed, state);
    if (!built) return std::unexpected(std::move(built.error()));
    plain = std::move(*built);
  }
  std::optional<LoginBackupBundle> picture;
  std::vector<std::uint8_t> picture_file;
  if (picture_needed) {
    auto second = guarded_backup_seed(state, language);
    if (!second) return std::unexpected(std::move(second.error()));
    auto built = build_login_backup_bundle(second->seed, state);
    vk::crypto::wipe_16_byte_secret(*second);
    if (!built) return std::unexpected(std::move(built.error()));
    if (built->bundle.size() > kRecoveryBundleMaxSection) {
      return std::unexpected(AppError::internal("recovery bundle Path A exceeds maximum"));
    }
    picture_file = write_recovery_bundle_file(built->bundle);
    picture = std::move(*built);
  }

  std::vector<BackupTargetResult> results;
  results.reserve(locations->size());
  bool any_written = false;
  bool any_proven = false;
  bool plain_proven = false;
  for (const auto& location : *locations) {
    BackupTargetResult result =
        is_picture_target(location)
            ? write_png_backup_target(state, location, picture_file, seed->seed)
            : write_plain_backup_target(location, plain->bundle, seed->seed);
    any_written = any_written || result.written;
    any_proven = any_proven || result.proven;
    if (!is_picture_target(location) && result.proven) plain_proven = true;
    results.push_back(std::move(result));
  }
  vk::crypto::wipe_16_byte_secret(*seed);

  std::uint32_t count = 0;
  if (plain && picture) {
    count = std::min(plain->covered_changes, picture->covered_changes);
  } else if (plain) {
    count = plain->covered_changes;
  } else if (picture) {
    count = picture->covered_changes;
  }
  std::optional<std::array<std::uint8_t, 32>> digest;
  if (plain_proven) digest = vk::crypto::blake3_hash(plain->bundle);
  record_file_backup_results(state, any_written, any_proven, count, digest);
  return summarize_backup_health(*locations, std::move(results), HealthJudgement::ByProof);
}

void run_holding_file_backup_lock(std::shared_ptr<AppState> state,
                                  std::function<void(AppState&)> work) {
  AppState& lock_owner = *state;
  lock_owner.file_backup_lock.acquire_async(
      [state = std::move(state), work = std::move(work)](FileBackupLock::Ticket ticket) mutable {
        auto held = std::make_shared<FileBackupLock::Ticket>(std::move(ticket));
        (void)shared_runtime().spawn_blocking(
            [state = std::move(state), work = std::move(work), held]() mutable {
              vk::base::ScopeExit release([&held] { held->reset(); });
              work(*state);
            });
      },
      [](std::function<void()> job) { shared_runtime().spawn(std::move(job)); });
}

void run_file_backups(std::optional<std::string> locale, std::shared_ptr<AppState> state,
                      std::function<void(FileBackupRunResult)> done) {
  run_holding_file_backup_lock(
      std::move(state),
      [locale = std::move(locale), done = std::move(done)](AppState& held_state) {
        FileBackupRunResult result = [&]() -> FileBackupRunResult {
          try {
            return run_file_backups_locked(locale, held_state);
          } catch (const std::exception& e) {
            return std::unexpected(
                AppError::internal(std::string("backup task failed: ") + e.what()));
          }
        }();
        done(std::move(result));
      });
}

FileBackupRunResult run_file_backups_blocking(const std::optional<std::string>& locale,
                                              AppState& state) {
  FileBackupLock::Ticket ticket = state.file_backup_lock.acquire_blocking();
  try {
    return run_file_backups_locked(locale, state);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(std::string("backup task failed: ") + e.what()));
  }
}

}  // namespace vk::app
