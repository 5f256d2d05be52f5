// The background task that finishes a container's upgrade after its conversion: one reseal or
// wipe step per pass, 100 ms apart, with progress for the status, a notice when it stops for a
// reason the user should see, and the strike note kept so that a failing run is not retried
// forever.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hidden_vault/container_upgrade.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/app/runtime.hpp"
#include "vk/base/try.hpp"

namespace vk::app {

namespace {

using Kind = UpgradeStepOutcome::Kind;

std::mutex& runners_mutex() {
  static std::mutex m;
  return m;
}
UpgradeStepRunners& runners_slot() {
  static UpgradeStepRunners runners = library_step_runners();
  return runners;
}
UpgradeStepRunners current_runners() {
  std::lock_guard lock(runners_mutex());
  return runners_slot();
}

bool is_current(AppState& state, const ContainerUpgradeJob& job) {
  return job.generation == state.container_upgrade_generation.load();
}

bool session_ended(AppState& state, const ContainerUpgradeJob& job) {
  return job.session_epoch != state.hidden_vault_session_epoch.load() ||
         state.container_upgrade_cancel.load();
}

UpgradeNotice plain_notice(std::string_view code) {
  return UpgradeNotice{std::string(code), std::nullopt, std::nullopt};
}

// The handle of one task generation: a thread that runs the passes on the blocking pool and
// waits between them. Dropping the handle asks the thread to stop and never waits for it: the
// caller may hold a lock a running pass is waiting for.
class UpgradeTaskThread final : public ContainerUpgradeTask {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  UpgradeTaskThread(std::shared_ptr<AppState> state, std::uint64_t generation)
      : control_(std::make_shared<Control>()) {
    thread_ = std::thread([control = control_, state = std::move(state), generation]() mutable {
      run(control, std::move(state), generation);
    });
  }
  ~UpgradeTaskThread() override {
    {
      std::lock_guard lock(control_->mutex);
      control_->stop = true;
    }
    control_->wake.notify_all();
    if (thread_.joinable()) thread_.detach();
  }

 private:
  static bool stop_requested(Control& control) {
    std::lock_guard lock(control.mutex);
    return control.stop;
  }

  static void run(const std::shared_ptr<Control>& control, std::shared_ptr<AppState> state,
                  std::uint64_t generation) {
    while (!stop_requested(*control)) {
      bool stop = true;
      try {
        auto pass = shared_runtime().spawn_blocking(
            [state, generation] { return upgrade_worker_pass(*state, generation); });
        stop = pass.get();
      } catch (...) {
        stop = true;  // a pass that ended abnormally ends the task
      }
      if (stop) break;
      std::unique_lock lock(control->mutex);
      control->wake.wait_for(lock, kUpgradePassPause, [&] { return control->stop; });
    }
    // The state may go with this reference; the handle it owns then only detaches this thread.
    state.reset();
  }

  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// Stops the task: a new generation, no job, no progress, the handle taken and aborted.
void stop_upgrade(AppState& state) {
  stop_container_upgrade_task(state);
}

}  // namespace

void set_upgrade_step_runners(UpgradeStepRunners runners) {
  std::lock_guard lock(runners_mutex());
  runners_slot() = std::move(runners);
}

// ---- Refresh -----------------------------------------------------------------------------------

void refresh_container_upgrade_worker(const std::shared_ptr<AppState>& owner) {
  AppState& state = *owner;
  if (state.container_writes_blocked.load() || state.container_upgrade_held.load()) {
    return stop_upgrade(state);
  }
  auto session = peek_hidden_vault_session(state);
  if (!session) return stop_upgrade(state);
  UpgradeFacts facts;
  std::pair<std::uint64_t, std::uint64_t> figures{0, 0};
  std::array<std::uint8_t, 32> fingerprint{};
  {
    const auto ark = copy_unlocked_ark(state);
    auto ran = with_session_container_context(
        state, *session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
          facts = upgrade_facts_of(c);
          figures = upgrade_progress_figures(c);
          fingerprint = hv::wipe_stop_fingerprint(c);
          return {};
        });
    if (!ran) return stop_upgrade(state);
  }
  if (!facts.upgrade_needed()) return stop_upgrade(state);
  // A wipe that stopped on this container stays stopped while nothing it depends on changed:
  // starting it again would only stop at the same place.
  bool still_stopped = false;
  (void)state.container_upgrade_stop.with([&](std::optional<ContainerUpgradeStop>& stop) {
    if (!stop || stop->container_path != session->container_path) return;
    if (!facts.reseal_pending && facts.wipe_pending && stop->fingerprint == fingerprint) {
      still_stopped = true;
    } else {
      stop.reset();
    }
  });
  if (still_stopped) {
    store_container_upgrade_notice(state, plain_notice(kUpgradeWipeStopped));
    return stop_upgrade(state);
  }
  const std::string path = path_text(session->container_path);
  const auto dir = upgrade_data_dir();
  std::optional<std::uint32_t> strikes;
  if (dir) {
    if (auto read = read_upgrade_strikes(*dir, path)) strikes = *read;
  }
  if (!strikes || *strikes >= 2) {
    store_container_upgrade_notice(state, plain_notice(kUpgradePaused));
    return stop_upgrade(state);
  }
  {
    std::unique_ptr<ContainerUpgradeTask> running;
    {
      auto guard = state.container_upgrade_task.lock_ignoring_poison();
      running = std::move(*guard);
    }
    running.reset();
  }
  state.container_upgrade_cancel.store(false);
  const std::uint64_t generation = state.container_upgrade_generation.fetch_add(1) + 1;
  ContainerUpgradeJob job;
  job.container_path = session->container_path;
  job.opened_at_secs = session->opened_at_secs;
  job.opened_at_nanos = session->opened_at_nanos;
  job.generation = generation;
  job.session_epoch = state.hidden_vault_session_epoch.load();
  job.reseal_cursor = 0;
  job.strike_recorded = false;
  set_container_upgrade_job(state, std::move(job));
  ContainerUpgradeProgress progress;
  progress.phase = facts.reseal_pending ? "reseal" : "wipe";
  progress.total = figures.second;
  progress.done = facts.reseal_pending ? 0 : figures.first;
  if (progress.total != 0 && progress.done > progress.total) progress.done = progress.total;
  store_container_upgrade_progress(state, std::move(progress));

  auto task = std::make_unique<UpgradeTaskThread>(owner, generation);
  std::unique_ptr<ContainerUpgradeTask> replaced;
  {
    auto guard = state.container_upgrade_task.lock_ignoring_poison();
    replaced = std::move(*guard);
    *guard = std::move(task);
  }
  replaced.reset();
}

// ---- Job bookkeeping ---------------------------------------------------------------------------

void end_upgrade_job(AppState& state, const ContainerUpgradeJob& job, bool clear_strikes) {
  if (!is_current(state, job)) return;
  if (clear_strikes) {
    if (const auto dir = upgrade_data_dir()) {
      (void)clear_upgrade_strikes(*dir, path_text(job.container_path));
    }
  }
  store_container_upgrade_progress(state, std::nullopt);
  set_container_upgrade_job(state, std::nullopt);
}

void drop_upgrade_job(AppState& state, const ContainerUpgradeJob& job) {
  if (!is_current(state, job)) return;
  store_container_upgrade_progress(state, std::nullopt);
  set_container_upgrade_job(state, std::nullopt);
}

void record_upgrade_progress(AppState& state, const ContainerUpgradeJob& job,
                             std::uint64_t reseal_cursor, bool strike_recorded, std::string phase,
                             std::uint64_t done, std::uint64_t total) {
  ContainerUpgradeJob updated = job;
  updated.reseal_cursor = reseal_cursor;
  updated.strike_recorded = strike_recorded;
  set_container_upgrade_job(state, std::move(updated));
  ContainerUpgradeProgress progress;
  progress.phase = std::move(phase);
  progress.total = total;
  progress.done = total == 0 ? done : std::min(done, total);
  store_container_upgrade_progress(state, std::move(progress));
}

void record_upgrade_step_failure(AppState& state, const ContainerUpgradeJob& job) {
  if (!is_current(state, job)) return;
  if (session_ended(state, job)) {
    state.container_writes_blocked.store(true);
    set_container_upgrade_job(state, std::nullopt);
    return;
  }
  if (!job.strike_recorded) {
    const auto dir = upgrade_data_dir();
    if (!dir || !add_upgrade_strike(*dir, path_text(job.container_path))) {
      store_container_upgrade_notice(state, plain_notice(kUpgradePaused));
      set_container_upgrade_job(state, std::nullopt);
      return;
    }
  }
  state.container_writes_blocked.store(true);
  store_container_upgrade_notice(state, plain_notice(kUpgradeInterrupted));
  set_container_upgrade_job(state, std::nullopt);
}

bool apply_upgrade_step_outcome(AppState& state, const ContainerUpgradeJob& job,
                                const UpgradeStepOutcome& outcome) {
  if (!is_current(state, job)) return true;
  const bool flag = outcome.strike_recorded;
  if (outcome.kind == Kind::WipeStopped) {
    // Remembered, so that the next open does not run into the same stop again.
    (void)state.container_upgrade_stop.with([&](std::optional<ContainerUpgradeStop>& stop) {
      stop = ContainerUpgradeStop{job.container_path,
                                  std::string(wipe_stop_reason_text(outcome.stop_reason)),
                                  outcome.stop_fingerprint};
    });
  }
  if (session_ended(state, job)) {
    switch (outcome.kind) {
      case Kind::Interrupted:
        state.container_writes_blocked.store(true);
        set_container_upgrade_job(state, std::nullopt);
        break;
      case Kind::TooManyDamaged:
        set_container_upgrade_job(state, std::nullopt);
        break;
      case Kind::Paused:
        end_upgrade_job(state, job, false);
        break;
      default:
        end_upgrade_job(state, job, flag);
        break;
    }
    return true;
  }
  switch (outcome.kind) {
    case Kind::ResealAdvanced:
      record_upgrade_progress(state, job, outcome.cursor, flag, "reseal", outcome.cursor,
                              outcome.total);
      return false;
    case Kind::ResealFinished:
    case Kind::WipeAdvanced:
      record_upgrade_progress(state, job, job.reseal_cursor, flag, "wipe", outcome.done,
                              outcome.total);
      return false;
    case Kind::UpgradeFinished:
      if (flag) {
        if (const auto dir = upgrade_data_dir()) {
          (void)clear_upgrade_strikes(*dir, path_text(job.container_path));
        }
      }
      store_container_upgrade_notice(state, std::nullopt);
      store_container_upgrade_progress(
          state, ContainerUpgradeProgress{"done", outcome.total, outcome.total});
      set_container_upgrade_job(state, std::nullopt);
      return true;
    case Kind::NoRoom:
      store_container_upgrade_notice(state, plain_notice("UPGRADE_PAUSED_NO_ROOM"));
      end_upgrade_job(state, job, flag);
      return true;
    case Kind::WipeStopped:
      store_container_upgrade_notice(state, plain_notice(kUpgradeWipeStopped));
      end_upgrade_job(state, job, flag);
      return true;
    case Kind::NothingToDo:
      end_upgrade_job(state, job, flag);
      return true;
    case Kind::TooManyDamaged:
      store_container_upgrade_notice(state, plain_notice("UPGRADE_TOO_MANY_DAMAGED"));
      set_container_upgrade_job(state, std::nullopt);
      return true;
    case Kind::Interrupted:
      state.container_writes_blocked.store(true);
      store_container_upgrade_notice(state, plain_notice(kUpgradeInterrupted));
      set_container_upgrade_job(state, std::nullopt);
      return true;
    case Kind::LowDiskSpace:
      store_container_upgrade_notice(
          state, UpgradeNotice{"LOW_DISK_SPACE", outcome.needed, std::nullopt});
      end_upgrade_job(state, job, flag);
      return true;
    case Kind::Paused:
      store_container_upgrade_notice(state, plain_notice(kUpgradePaused));
      set_container_upgrade_job(state, std::nullopt);
      return true;
  }
  return true;
}

// ---- One step ----------------------------------------------------------------------------------

std::uint64_t upgrade_wipe_budget(const hv::OpenContainer& container) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kMaxBudget = 67'108'864;
  if (!container.v14 || !container.placement) return kPage;
  const std::uint64_t half = container.placement->length / 2 / kPage * kPage;
  return std::min(std::max(half, kPage), kMaxBudget);
}

std::expected<UpgradeStepOutcome, AppError> run_one_upgrade_step(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    std::uint64_t reseal_cursor, bool strike_recorded) {
  const UpgradeStepRunners runners = current_runners();
  const std::string path = path_text(session.container_path);
  UpgradeStepOutcome outcome;
  outcome.strike_recorded = strike_recorded;
  VK_TRY(with_session_container_context(
      state, session, ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        const UpgradeFacts facts = upgrade_facts_of(c);
        const bool reseal = facts.v14_layout && facts.reseal_pending;
        const bool wipe = facts.v14_layout && facts.wipe_pending;
        if ((!reseal && !wipe) || (reseal && !runners.reseal) || (wipe && !runners.wipe)) {
          outcome.kind = Kind::NothingToDo;
          return {};
        }
        const std::string folder = container_folder(path);
        const FileSystemKind fs_kind = detect_btrfs(folder);
        if (fs_kind != FileSystemKind::Other) {
          const std::uint64_t used = c.volume ? c.volume->info.used : 0;
          const std::uint64_t needed = conversion_space_needed(used, c.file_len);
          const auto available = available_disk_bytes(folder);
          if (fs_kind == FileSystemKind::Unknown || !available || *available < needed) {
            outcome.kind = Kind::LowDiskSpace;
            outcome.needed = needed;
            return {};
          }
        }
        if (!strike_recorded) {
          const auto dir = upgrade_data_dir();
          if (!dir || !add_upgrade_strike(*dir, path)) {
            outcome.kind = Kind::Paused;
            return {};
          }
          outcome.strike_recorded = true;
        }
        hv::HvResult<UpgradeStepResult> step =
            reseal ? runners.reseal(c, reseal_cursor) : runners.wipe(c, upgrade_wipe_budget(c));
        const auto [done, total] = upgrade_progress_figures(c);
        outcome.done = done;
        outcome.total = total;
        if (!step) {
          outcome.kind = Kind::Interrupted;
          return {};
        }
        using R = UpgradeStepResult::Kind;
        switch (step->kind) {
          case R::Advanced:
            if (reseal) {
              outcome.kind = Kind::ResealAdvanced;
              outcome.cursor = step->next_cursor;
            } else {
              outcome.kind = Kind::WipeAdvanced;
            }
            break;
          case R::ResealDone:
            outcome.kind = reseal ? Kind::ResealFinished : Kind::Interrupted;
            break;
          case R::Finished:
            outcome.kind = wipe ? Kind::UpgradeFinished : Kind::Interrupted;
            break;
          case R::NoRoom:
            outcome.kind = reseal ? Kind::NoRoom : Kind::Interrupted;
            break;
          case R::Stopped:
            outcome.kind = wipe ? Kind::WipeStopped : Kind::Interrupted;
            outcome.stop_reason = step->stop_reason.value_or(hv::WipeStopReason::NoFreePage);
            outcome.stop_fingerprint = hv::wipe_stop_fingerprint(c);
            break;
          case R::TooManyDamaged:
            outcome.kind = reseal ? Kind::TooManyDamaged : Kind::Interrupted;
            break;
          case R::Interrupted:
            outcome.kind = Kind::Interrupted;
            break;
        }
        return {};
      }));
  return outcome;
}

// ---- One pass ----------------------------------------------------------------------------------

bool upgrade_worker_pass(AppState& state, std::uint64_t generation) {
  if (generation != state.container_upgrade_generation.load()) return true;
  const auto job = get_container_upgrade_job(state);
  if (!job || job->generation != state.container_upgrade_generation.load()) return true;
  if (state.container_upgrade_cancel.load() ||
      job->session_epoch != state.hidden_vault_session_epoch.load()) {
    end_upgrade_job(state, *job, job->strike_recorded);
    return true;
  }
  auto session = peek_hidden_vault_session(state);
  if (!session) {
    end_upgrade_job(state, *job, job->strike_recorded);
    return true;
  }
  if (session->container_path != job->container_path ||
      session->opened_at_secs != job->opened_at_secs ||
      session->opened_at_nanos != job->opened_at_nanos) {
    drop_upgrade_job(state, *job);  // a new session's container: its strikes stay
    return true;
  }
  if (!state.v14_migrate_allowed.load()) {
    end_upgrade_job(state, *job, job->strike_recorded);
    return true;
  }
  if (state.container_writes_blocked.load() || state.container_upgrade_held.load()) {
    drop_upgrade_job(state, *job);
    return true;
  }
  const auto ark = copy_unlocked_ark(state);
  auto outcome = run_one_upgrade_step(state, *session, ark, job->reseal_cursor,
                                      job->strike_recorded);
  if (outcome) return apply_upgrade_step_outcome(state, *job, *outcome);
  if (outcome.error().kind() == AppError::Kind::Validation &&
      outcome.error().text() == kContainerBusy) {
    drop_upgrade_job(state, *job);
    return true;
  }
  record_upgrade_step_failure(state, *job);
  return true;
}

std::string_view wipe_stop_reason_text(hv::WipeStopReason reason) {
  switch (reason) {
    case hv::WipeStopReason::InconsistentRuns:
      return "INCONSISTENT_RUNS";
    case hv::WipeStopReason::NoFreePage:
      break;
  }
  return "NO_FREE_PAGE";
}

}  // namespace vk::app
