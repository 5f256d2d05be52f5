// The application side of the container upgrade: the strike note that keeps a failing upgrade
// from being retried on every open, the refusal codes, the upgrade facts of the session's
// container, the status and action commands, the open-time pre-checks and the background task
// that drives the reseal and wipe passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/hidden_vault/upgrade.hpp"

namespace vk::app {

void get_container_upgrade_status_command(CommandContext& ctx);
void retry_container_upgrade_command(CommandContext& ctx);
void upgrade_container_now_command(CommandContext& ctx);

// ---- Refusals ----------------------------------------------------------------------------------

enum class UpgradeRefusalCode : std::uint8_t {
  NotAllowed = 0,
  Paused = 1,
  Busy = 2,
  CloudPlaceholder = 3,
  CloudSyncedFolder = 4,
  LowDiskSpace = 5,
};

struct UpgradeRefusal {
  UpgradeRefusalCode code = UpgradeRefusalCode::Paused;
  std::optional<std::uint64_t> needed_bytes;  // LowDiskSpace only
};

inline constexpr std::string_view kUpgradePaused = "UPGRADE_PAUSED";
inline constexpr std::string_view kUpgradeInterrupted = "CONTAINER_UPGRADE_INTERRUPTED";
inline constexpr std::string_view kUpgradePending = "CONTAINER_UPGRADE_PENDING";
inline constexpr std::string_view kUpgradeWipeStopped = "UPGRADE_WIPE_STOPPED";

[[nodiscard]] std::string_view upgrade_refusal_text(UpgradeRefusalCode code);
// The refusal as the page sees it: a validation error whose text is the code.
[[nodiscard]] AppError upgrade_refusal_error(const UpgradeRefusal& refusal);
// The refusal as the notice the gate leaves for the status.
[[nodiscard]] UpgradeNotice upgrade_refusal_notice(const UpgradeRefusal& refusal);
[[nodiscard]] nlohmann::ordered_json upgrade_notice_json(const std::optional<UpgradeNotice>& notice);

// ---- Strike note -------------------------------------------------------------------------------

inline constexpr std::string_view kUpgradeNoteFileName = "container-upgrade-note.json";
inline constexpr std::string_view kUpgradeNoteAppVersion = "1.9.3";
inline constexpr std::size_t kMaxUpgradeNoteBytes = 65536;

struct NoteEntry {
  std::uint32_t strikes = 0;
  std::string app_version;
  bool operator==(const NoteEntry&) const = default;
};
using UpgradeNote = std::map<std::string, NoteEntry>;

// The note's text as read: at most 65,536 bytes, one object of entries (object or two-element
// array form); the reason of a refusal stays inside this module.
[[nodiscard]] std::expected<UpgradeNote, std::string> parse_upgrade_note(std::string_view text);
// Compact JSON in key order.
[[nodiscard]] std::string serialize_upgrade_note(const UpgradeNote& note);
[[nodiscard]] std::expected<UpgradeNote, std::string> load_upgrade_note(
    const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, std::string> save_upgrade_note(
    const std::filesystem::path& data_dir, const UpgradeNote& note);

// The note's key of a container: a keyed BLAKE3 of the canonical path under a key derived from
// the machine's hardware-binding seed, as 64 lower-case hexadecimal digits. A plain hash would
// let anyone who reads the home folder confirm that a file at a guessable path is a vault.
[[nodiscard]] std::expected<std::string, UpgradeRefusal> upgrade_note_key(
    const std::string& container_path);

// Every failure (no seed, unreadable note, failed write) is "UPGRADE_PAUSED". Read-modify-write
// cycles are serialised process-wide.
[[nodiscard]] std::expected<std::uint32_t, UpgradeRefusal> read_upgrade_strikes(
    const std::filesystem::path& data_dir, const std::string& container_path);
[[nodiscard]] std::expected<void, UpgradeRefusal> add_upgrade_strike(
    const std::filesystem::path& data_dir, const std::string& container_path);
[[nodiscard]] std::expected<void, UpgradeRefusal> clear_upgrade_strikes(
    const std::filesystem::path& data_dir, const std::string& container_path);

// The per-user data folder, or none when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> upgrade_data_dir();

// ---- Upgrade facts -----------------------------------------------------------------------------

struct UpgradeFacts {
  bool v14_layout = false;
  bool reseal_pending = false;
  bool wipe_pending = false;
  [[nodiscard]] bool upgrade_needed() const {
    return v14_layout && (reseal_pending || wipe_pending);
  }
};

// The facts of an open container (both pending facts false without a v14 layout).
[[nodiscard]] UpgradeFacts upgrade_facts_of(const hv::OpenContainer& container);
// (done, total) of the open container as the progress shows it.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> upgrade_progress_figures(
    const hv::OpenContainer& container);

[[nodiscard]] std::expected<UpgradeFacts, AppError> read_container_upgrade_facts(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark);

// The session copy without stamping its use and without any clean-up; none when there is no
// session, it has been idle past its limit, or its password is not UTF-8.
[[nodiscard]] std::optional<HiddenVaultAccess> peek_hidden_vault_session(AppState& state);

// ---- Status and actions ------------------------------------------------------------------------

[[nodiscard]] BodyResult describe_upgrade_start(AppState& state, bool started_hint);
// The body both actions share: clears the container's strikes, then restarts the background
// task (v14 layout) or re-opens the session so that the open converts it (v13; `request` marks the
// upgrade as explicitly asked for).
[[nodiscard]] BodyResult start_container_upgrade(const std::shared_ptr<AppState>& state,
                                                 bool request);

// ---- Background task ---------------------------------------------------------------------------

// Starts, pauses or stops the background task of the session's container: it stops it when
// writes are blocked, the upgrade is held, there is no session, the container is busy or has no
// work; pauses it ("UPGRADE_PAUSED") at two strikes or an unreadable note; otherwise registers a
// fresh job and starts a task for it. Never fails.
// The task keeps its own reference to the state while it runs.
void refresh_container_upgrade_worker(const std::shared_ptr<AppState>& state);

// What one reseal or wipe step of the container library reports.
struct UpgradeStepResult {
  enum class Kind : std::uint8_t { Advanced, ResealDone, Finished, NoRoom, Stopped, TooManyDamaged,
                                   Interrupted };
  Kind kind = Kind::Interrupted;
  std::uint64_t next_cursor = 0;  // reseal Advanced
  std::optional<hv::WipeStopReason> stop_reason;  // Stopped
};

// The reason of a stopped wipe as the status and the upgrade card name it.
[[nodiscard]] std::string_view wipe_stop_reason_text(hv::WipeStopReason reason);

// The container library's reseal step (from a piece offset) and wipe step (with a byte budget).
// A step that is not wired finds nothing to do, so the job ends in an orderly way.
struct UpgradeStepRunners {
  std::function<hv::HvResult<UpgradeStepResult>(hv::OpenContainer&, std::uint64_t cursor)> reseal;
  std::function<hv::HvResult<UpgradeStepResult>(hv::OpenContainer&, std::uint64_t budget)> wipe;
};
void set_upgrade_step_runners(UpgradeStepRunners runners);
// The container library's steps, as the program installs them by default.
[[nodiscard]] UpgradeStepRunners library_step_runners();

struct UpgradeStepOutcome {
  enum class Kind : std::uint8_t {
    ResealAdvanced,
    ResealFinished,
    WipeAdvanced,
    UpgradeFinished,
    NoRoom,
    WipeStopped,
    TooManyDamaged,
    Interrupted,
    LowDiskSpace,
    Paused,
    NothingToDo,
  };
  Kind kind = Kind::NothingToDo;
  std::uint64_t cursor = 0;  // ResealAdvanced
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t needed = 0;  // LowDiskSpace
  bool strike_recorded = false;
  hv::WipeStopReason stop_reason = hv::WipeStopReason::NoFreePage;  // WipeStopped
  std::array<std::uint8_t, 32> stop_fingerprint{};                  // WipeStopped
};

// The wipe budget of a step: half the region in whole 4 KiB pages, at least 4 KiB, at most
// 64 MiB; 4 KiB when the region is unknown.
[[nodiscard]] std::uint64_t upgrade_wipe_budget(const hv::OpenContainer& container);

// One step on the session's container under `session_vault`.
[[nodiscard]] std::expected<UpgradeStepOutcome, AppError> run_one_upgrade_step(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::uint64_t reseal_cursor, bool strike_recorded);
// Applies a step's outcome to the job, progress, notice and strike note; true: the task stops.
[[nodiscard]] bool apply_upgrade_step_outcome(AppState& state, const ContainerUpgradeJob& job,
                                              const UpgradeStepOutcome& outcome);
void record_upgrade_step_failure(AppState& state, const ContainerUpgradeJob& job);
void end_upgrade_job(AppState& state, const ContainerUpgradeJob& job, bool clear_strikes);
void drop_upgrade_job(AppState& state, const ContainerUpgradeJob& job);
void record_upgrade_progress(AppState& state, const ContainerUpgradeJob& job,
                             std::uint64_t reseal_cursor, bool strike_recorded,
                             std::string phase, std::uint64_t done, std::uint64_t total);
// One pass of the task of `generation`; true: the task stops.
[[nodiscard]] bool upgrade_worker_pass(AppState& state, std::uint64_t generation);

// The pause between two passes, from the end of one to the start of the next.
inline constexpr std::chrono::milliseconds kUpgradePassPause{100};

// ---- Open-time pre-checks ----------------------------------------------------------------------

enum class FileSystemKind : std::uint8_t { Btrfs, Other, Unknown };
inline constexpr std::int64_t kBtrfsSuperMagic = 0x9123683E;

// The file-system facts of a folder come from a FileIo opened on it (statfs type, statvfs free
// space); tests install an opener that hands out a file of their own.
using FolderIoOpener = std::function<std::unique_ptr<hv::FileIo>(const std::string& folder)>;
// Installs `opener` (an empty one restores the real folder descriptor).
void set_folder_io_opener(FolderIoOpener opener);

[[nodiscard]] FileSystemKind detect_btrfs(const std::string& folder);
[[nodiscard]] std::optional<std::uint64_t> available_disk_bytes(const std::string& folder);
// The folder the free-space rules look at: the parent of the container ("." when none).
[[nodiscard]] std::string container_folder(const std::string& container_path);
// used + 64 MiB + max(5 % of the file, 2 GiB); 2^64 - 1 on any overflow.
[[nodiscard]] std::uint64_t conversion_space_needed(std::uint64_t used, std::uint64_t file_len);

[[nodiscard]] std::optional<UpgradeRefusal> check_cloud_synced_folder(
    const std::string& container_path);
[[nodiscard]] std::optional<UpgradeRefusal> check_conversion_disk_space(
    const std::string& container_path, std::uint64_t used, std::uint64_t file_len);
// A task that converted or resumed the container failed: VaultLocked when the session changed
// meanwhile (the lease's context is dropped), else writes are blocked for a session on this
// container and the answer is "CONTAINER_UPGRADE_INTERRUPTED".
[[nodiscard]] AppError fail_interrupted_upgrade(AppState& state, const std::string& container_path,
                                                std::uint64_t saved_epoch, ContainerLease* lease);

// The second descriptor a conversion holds an exclusive flock on; unlocked and closed when it
// ends.
class UpgradeLock {
 public:
  // Opens the file read-write (never created) and takes LOCK_EX | LOCK_NB; "CONTAINER_BUSY"
  // when either fails.
  static std::expected<UpgradeLock, UpgradeRefusal> acquire(const std::string& container_path);
  UpgradeLock(UpgradeLock&& other) noexcept = default;
  UpgradeLock& operator=(UpgradeLock&& other) noexcept;
  ~UpgradeLock() { release(); }
  void release();
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Hands the locked descriptor over (the lock goes with it); this object is empty afterwards.
  [[nodiscard]] int take() { return fd_.release(); }

 private:
  explicit UpgradeLock(int fd) : fd_(fd) {}
  vk::base::UniqueFd fd_;
};

// ---- The open-time gate ------------------------------------------------------------------------

struct ConversionGateOutcome {
  hv::OpenContainer container;
  std::optional<UpgradeNotice> notice;
  bool writes_blocked = false;
  bool held = false;
};

// What a conversion task hands back.
struct ConversionTaskResult {
  enum class Kind : std::uint8_t { Converted, PrecheckFailed, NotEligible, RolledBack, Failed };
  Kind kind = Kind::NotEligible;
  std::optional<hv::OpenContainer> container;  // every kind but Failed
  bool camouflage_changed = false;             // Converted
  std::uint8_t precheck_code = 0;              // PrecheckFailed
  std::uint64_t amount = 0;                    // PrecheckFailed
};

// What a resume task hands back.
struct ResumeTaskResult {
  enum class Kind : std::uint8_t { Unchanged, HeadersWiped, RolledBack, RollbackFailed, Finished,
                                   Failed };
  Kind kind = Kind::Unchanged;
  std::optional<hv::OpenContainer> container;  // every kind but Failed
  bool camouflage_changed = false;             // Finished
};

// The container library's resume and conversion, called with the open handle, a copy of the
// password and the upgrade lock (which the task releases when it ends). Until they are wired,
// the resume hands the handle back unchanged and the conversion finds the container not eligible.
struct ContainerConversionRunners {
  std::function<hv::HvResult<ResumeTaskResult>(hv::OpenContainer, vk::memory::SecretString,
                                               UpgradeLock)>
      resume;
  std::function<hv::HvResult<ConversionTaskResult>(hv::OpenContainer, vk::memory::SecretString,
                                                   UpgradeLock)>
      convert;
};
// Installs the runners (empty members: the unwired behaviour above).
void set_container_conversion_runners(ContainerConversionRunners runners);
// The container library's resume and conversion, as the program installs them by default.
[[nodiscard]] ContainerConversionRunners library_conversion_runners();

// The notice of a conversion pre-check code (0 to 4).
[[nodiscard]] UpgradeNotice precheck_notice(std::uint8_t code, std::uint64_t amount);

// Passes a freshly opened handle through resume (stage A) and conversion (stage B), each only when
// allowed and safe, and gives the handle to keep with its notice and flags.
[[nodiscard]] std::expected<ConversionGateOutcome, AppError> run_conversion_gate(
    AppState& state, hv::OpenContainer container, const std::string& container_path,
    const vk::memory::SecretString& password, ContainerLease& lease);

}  // namespace vk::app
