/*
 * Decides whether a window may close at once or must wait. The first close of the main window
 * while the vault is unlocked is held back, kClosingEvent is emitted and a deadline starts; the
 * exit then comes from finish_close or from the deadline, whichever is first. Both set
 * app_exiting_ before requesting the exit, so later close requests go ahead.
 */
#include "vk/app/close_flow.hpp"

#include "vk/app/session_guards.hpp"

#include <pthread.h>

#include <thread>

namespace vk::app {

bool vault_unlocked_for_close(AppState& state) {
  // Any refusal of the guard (locked, lockout running, tamper flag, key missing, a poisoned
  // member) lets the close go ahead.
  return require_unlocked(state).has_value();
}

namespace {

bool start_deadline_thread(std::chrono::milliseconds delay, std::function<void()> fn) {
  try {
    std::thread thread([delay, fn = std::move(fn)] {
      // sleep_for resumes after signals for the remaining time.
      std::this_thread::sleep_for(delay);
      fn();
    });
    // Linux allows 15 characters plus the NUL here, which this name fills exactly.
    pthread_setname_np(thread.native_handle(), "close-flush-dea");
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

CloseFlow::CloseFlow() : start_deadline_(&start_deadline_thread) {}

CloseFlow::Decision CloseFlow::on_close_requested(bool is_main_window, AppState* state,
                                                  AppHandle& app) {
  if (!is_main_window || app_exiting_.load()) return Decision::GoAhead;
  if (state == nullptr || !vault_unlocked_for_close(*state)) return Decision::GoAhead;
  // Only the first request emits the event and starts the deadline; repeated ones are just held
  // back.
  if (close_event_sent_.exchange(true)) return Decision::Prevent;
  app.emit(kClosingEvent, nullptr);
  const bool started = start_deadline_(deadline_, [this, &app] {
    app_exiting_.store(true);
    app.request_exit(0);
  });
  // Without a deadline nothing would guarantee an end to the wait, so the exit is requested
  // immediately.
  if (!started) {
    app_exiting_.store(true);
    app.request_exit(0);
  }
  return Decision::Prevent;
}

void CloseFlow::finish_close(AppHandle& app) {
  app_exiting_.store(true);
  app.request_exit(0);
}

bool exit_after_update_delay(std::shared_ptr<AppHandle> app,
                             const CloseFlow::DeadlineStarter& starter) {
  auto run = [app] { app->request_exit(0); };
  return starter ? starter(kUpdateExitDelay, run) : start_deadline_thread(kUpdateExitDelay, run);
}

// Never deleted, because the detached deadline thread may still use it while statics are being
// destroyed.
CloseFlow& close_flow() {
  static auto* flow = new CloseFlow();
  return *flow;
}

}  // namespace vk::app
