// The open-time conversion gate: a conversion left unfinished is resumed and a container still in
// the older format is converted, each only when the update check allows it, the session is not a
// decoy, the strike note lets it, no other process holds the file and the folder is safe for it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "hidden_vault/container_upgrade.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/auth/storage_path.hpp"

namespace vk::app {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSpaceReserve = 67'108'864;
constexpr std::uint64_t kSpaceMarginFloor = 2'147'483'648;

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
FolderIoOpener& folder_opener_slot() {
  static FolderIoOpener opener;
  return opener;
}
ContainerConversionRunners& runners_slot() {
  static ContainerConversionRunners runners = library_conversion_runners();
  return runners;
}

std::unique_ptr<hv::FileIo> open_folder_io(const std::string& folder) {
  FolderIoOpener opener;
  {
    std::lock_guard lock(seam_mutex());
    opener = folder_opener_slot();
  }
  if (opener) return opener(folder);
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return std::make_unique<hv::PosixFileIo>(fd);
}

ContainerConversionRunners current_runners() {
  std::lock_guard lock(seam_mutex());
  return runners_slot();
}

bool conversion_left_unfinished(const hv::OpenContainer& c) {
  if (!c.v14 || !c.volume || !c.volume->upgrade) return false;
  return !c.volume->upgrade->headers_wiped || c.volume->upgrade->cleanup.has_value();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A resume or conversion task, run on this thread (the open already runs on a blocking worker,
// and waiting there for a second one could exhaust the pool); an exception is a failed task.
template <typename R, typename F>
std::optional<R> run_task(F&& task) {
  try {
    auto result = std::forward<F>(task)();
    if (!result) return std::nullopt;
    return std::move(*result);
  } catch (...) {
    return std::nullopt;
  }
}

AppError interrupted_error() {
  return AppError::validation(std::string(kUpgradeInterrupted));
}

}  // namespace

// ---- File-system facts -------------------------------------------------------------------------

void set_folder_io_opener(FolderIoOpener opener) {
  std::lock_guard lock(seam_mutex());
  folder_opener_slot() = std::move(opener);
}

FileSystemKind detect_btrfs(const std::string& folder) {
  auto io = open_folder_io(folder);
  if (!io) return FileSystemKind::Unknown;
  auto type = io->filesystem_type();
  if (!type) return FileSystemKind::Unknown;
  return *type == kBtrfsSuperMagic ? FileSystemKind::Btrfs : FileSystemKind::Other;
}

std::optional<std::uint64_t> available_disk_bytes(const std::string& folder) {
  auto io = open_folder_io(folder);
  if (!io) return std::nullopt;
  auto bytes = io->available_bytes();
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::string container_folder(const std::string& container_path) {
  const std::filesystem::path parent = std::filesystem::path(container_path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::uint64_t conversion_space_needed(std::uint64_t used, std::uint64_t file_len) {
  if (used > kU64Max - kSpaceReserve) return kU64Max;
  if (file_len > kU64Max / 5) return kU64Max;
  const std::uint64_t margin = std::max(file_len * 5 / 100, kSpaceMarginFloor);
  const std::uint64_t base = used + kSpaceReserve;
  if (base > kU64Max - margin) return kU64Max;
  return base + margin;
}

// ---- Pre-checks --------------------------------------------------------------------------------

std::optional<UpgradeRefusal> check_cloud_synced_folder(const std::string& container_path) {
  for (const std::string& component : vk::auth::split_path_components(container_path)) {
    if (vk::auth::classify_cloud_path(component)) {
      return UpgradeRefusal{UpgradeRefusalCode::CloudSyncedFolder, std::nullopt};
    }
  }
  return std::nullopt;
}

std::optional<UpgradeRefusal> check_conversion_disk_space(const std::string& container_path,
                                                          std::uint64_t used,
                                                          std::uint64_t file_len) {
  const std::string folder = container_folder(container_path);
  const FileSystemKind kind = detect_btrfs(folder);
  if (kind == FileSystemKind::Other) return std::nullopt;
  const auto available = available_disk_bytes(folder);
  const std::uint64_t needed = conversion_space_needed(used, file_len);
  if (kind == FileSystemKind::Btrfs && available && *available >= needed) return std::nullopt;
  return UpgradeRefusal{UpgradeRefusalCode::LowDiskSpace, needed};
}

AppError fail_interrupted_upgrade(AppState& state, const std::string& container_path,
                                  std::uint64_t saved_epoch, ContainerLease* lease) {
  if (state.hidden_vault_session_epoch.load() != saved_epoch) {
    if (lease != nullptr) lease->taken.reset();
    return AppError::vault_locked();
  }
  {
    auto session = state.hidden_vault_session.lock_ignoring_poison();
    if (state.hidden_vault_session.poisoned()) {
      state.container_writes_blocked.store(true);
    } else if (*session && canonicalize_or_keep_path(text_of((*session)->container_path)) ==
                               canonicalize_or_keep_path(container_path)) {
      state.container_writes_blocked.store(true);
    }
  }
  return interrupted_error();
}

// ---- Upgrade lock ------------------------------------------------------------------------------

std::expected<UpgradeLock, UpgradeRefusal> UpgradeLock::acquire(const std::string& container_path) {
  const UpgradeRefusal busy{UpgradeRefusalCode::Busy, std::nullopt};
  int fd;
  do {
    fd = ::open(container_path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(busy);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return std::unexpected(busy);
  }
  return UpgradeLock(fd);
}

UpgradeLock& UpgradeLock::operator=(UpgradeLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void UpgradeLock::release() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ---- The gate ----------------------------------------------------------------------------------

void set_container_conversion_runners(ContainerConversionRunners runners) {
  std::lock_guard lock(seam_mutex());
  runners_slot() = std::move(runners);
}

UpgradeNotice precheck_notice(std::uint8_t code, std::uint64_t amount) {
  UpgradeNotice notice;
  switch (code) {
    case 0:
      notice.code = "UPGRADE_TOO_SMALL";
      break;
    case 1:
      notice.code = "UPGRADE_INCONSISTENT_TABLE";
      break;
    case 2:
      notice.code = "UPGRADE_FILE_LIST_TOO_LONG";
      notice.excess_bytes = amount;
      break;
    case 3:
      notice.code = "UPGRADE_NO_STAGING_SPACE";
      notice.needed_bytes = amount;
      break;
    default:
      notice.code = "UPGRADE_UNSAFE_DRIVE";
      break;
  }
  return notice;
}

std::expected<ConversionGateOutcome, AppError> run_conversion_gate(
    AppState& state, hv::OpenContainer container, const std::string& container_path,
    const vk::memory::SecretString& password, ContainerLease& lease) {
  const ContainerConversionRunners runners = current_runners();
  ConversionGateOutcome outcome;
  outcome.writes_blocked = conversion_left_unfinished(container);
  outcome.container = std::move(container);
  const auto dir = upgrade_data_dir();

  // Stage A: finish a conversion an earlier run left unfinished.
  std::optional<UpgradeLock> resume_lock;
  if (state.v14_migrate_allowed.load() && require_not_decoy(state) &&
      outcome.container.volume_byte == hv::kOuterVolume && dir) {
    auto strikes = read_upgrade_strikes(*dir, container_path);
    if (strikes && *strikes <= 1) {
      auto lock = UpgradeLock::acquire(container_path);
      if (lock && add_upgrade_strike(*dir, container_path)) resume_lock = std::move(*lock);
    }
  }
  if (resume_lock) {
    const std::uint64_t epoch = state.hidden_vault_session_epoch.load();
    auto result = run_task<ResumeTaskResult>([&]() -> hv::HvResult<ResumeTaskResult> {
      if (!runners.resume) {
        resume_lock->release();
        return ResumeTaskResult{ResumeTaskResult::Kind::Unchanged, std::move(outcome.container),
                                false};
      }
      return runners.resume(std::move(outcome.container), password, std::move(*resume_lock));
    });
    resume_lock.reset();
    if (!result || result->kind == ResumeTaskResult::Kind::Failed || !result->container) {
      return std::unexpected(fail_interrupted_upgrade(state, container_path, epoch, &lease));
    }
    const bool held =
        result->kind == ResumeTaskResult::Kind::Finished && result->camouflage_changed;
    if (!clear_upgrade_strikes(*dir, container_path)) {
      result->container.reset();
      lease.taken.reset();
      return std::unexpected(interrupted_error());
    }
    if (state.hidden_vault_session_epoch.load() != epoch) {
      result->container.reset();
      lease.taken.reset();
      return std::unexpected(AppError::vault_locked());
    }
    outcome.container = std::move(*result->container);
    outcome.notice.reset();
    outcome.writes_blocked = false;
    outcome.held = held;
  }

  // Between the stages: only a plain legacy outer volume goes on to the conversion.
  if (outcome.writes_blocked || outcome.container.volume_byte != hv::kOuterVolume ||
      outcome.container.v14) {
    return outcome;
  }

  // Stage B: convert, after the pre-checks that refuse it with a notice.
  if (!state.v14_migrate_allowed.load()) return outcome;
  auto refuse = [&](UpgradeRefusal refusal) {
    outcome.notice = upgrade_refusal_notice(refusal);
    return std::move(outcome);
  };
  if (!require_not_decoy(state)) return refuse({UpgradeRefusalCode::NotAllowed, std::nullopt});
  if (!dir) return refuse({UpgradeRefusalCode::Paused, std::nullopt});
  auto strikes = read_upgrade_strikes(*dir, container_path);
  if (!strikes) return refuse(strikes.error());
  if (*strikes >= 2) return refuse({UpgradeRefusalCode::Paused, std::nullopt});
  auto lock = UpgradeLock::acquire(container_path);
  if (!lock) return refuse(lock.error());
  const auto request = take_container_upgrade_request(state);
  const bool requested =
      request && text_of(*request) == container_path;  // asked for exactly this file
  if (!requested) {
    if (auto refusal = check_cloud_synced_folder(container_path)) return refuse(*refusal);
  }
  const std::uint64_t used = outcome.container.volume ? outcome.container.volume->info.used : 0;
  if (auto refusal =
          check_conversion_disk_space(container_path, used, outcome.container.file_len)) {
    return refuse(*refusal);
  }
  if (auto added = add_upgrade_strike(*dir, container_path); !added) return refuse(added.error());

  lease.taken.reset();  // its handle closes before the file is converted
  const std::uint64_t epoch = state.hidden_vault_session_epoch.load();
  auto result = run_task<ConversionTaskResult>([&]() -> hv::HvResult<ConversionTaskResult> {
    if (!runners.convert) {
      lock->release();
      return ConversionTaskResult{ConversionTaskResult::Kind::NotEligible,
                                  std::move(outcome.container), false, 0, 0};
    }
    return runners.convert(std::move(outcome.container), password, std::move(*lock));
  });
  lock->release();
  if (!result || result->kind == ConversionTaskResult::Kind::Failed || !result->container) {
    return std::unexpected(fail_interrupted_upgrade(state, container_path, epoch, &lease));
  }
  ConversionGateOutcome converted;
  converted.writes_blocked = false;
  if (result->kind == ConversionTaskResult::Kind::PrecheckFailed) {
    converted.notice = precheck_notice(result->precheck_code, result->amount);
  } else if (result->kind == ConversionTaskResult::Kind::Converted) {
    converted.held = result->camouflage_changed;
  }
  if (!clear_upgrade_strikes(*dir, container_path)) {
    result->container.reset();
    return std::unexpected(fail_interrupted_upgrade(state, container_path, epoch, &lease));
  }
  if (state.hidden_vault_session_epoch.load() != epoch) {
    result->container.reset();
    return std::unexpected(AppError::vault_locked());
  }
  converted.container = std::move(*result->container);
  return converted;
}

}  // namespace vk::app
