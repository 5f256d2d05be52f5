// Closing the window while the vault is unlocked is held back once: the page is told with
// "vornakite://closing" and has until the deadline to finish its writes and call finish_close.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

inline constexpr std::string_view kClosingEvent = "vornakite://closing";
inline constexpr std::chrono::milliseconds kCloseDeadline{5000};

// True while a close must wait for the page: the session guard finds the vault unlocked.
bool vault_unlocked_for_close(AppState& state);

class CloseFlow {
 public:
  enum class Decision { GoAhead, Prevent };
  // Starts the deadline: runs `fn` after `delay` on a thread of its own; false when no thread
  // could be started. Replaceable so that tests need not wait for real.
  using DeadlineStarter =
      std::function<bool(std::chrono::milliseconds delay, std::function<void()> fn)>;

  CloseFlow();

  // The window-event handler for a close request of a window. `state` may be null.
  Decision on_close_requested(bool is_main_window, AppState* state, AppHandle& app);
  // The command body: the program ends now.
  void finish_close(AppHandle& app);

  [[nodiscard]] bool exiting() const { return app_exiting_.load(); }
  [[nodiscard]] bool closing_event_sent() const { return close_event_sent_.load(); }

  void set_deadline_starter(DeadlineStarter starter) { start_deadline_ = std::move(starter); }
  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

 private:
  std::atomic<bool> app_exiting_{false};
  std::atomic<bool> close_event_sent_{false};
  std::chrono::milliseconds deadline_ = kCloseDeadline;
  DeadlineStarter start_deadline_;
};

inline constexpr std::chrono::milliseconds kUpdateExitDelay{400};

// After an installed update: the program ends 400 ms later, on a thread of its own, so that the
// command that installed it can still answer. False when no thread could be started.
bool exit_after_update_delay(std::shared_ptr<AppHandle> app,
                             const CloseFlow::DeadlineStarter& starter = {});

// The process-wide close flow.
CloseFlow& close_flow();

}  // namespace vk::app
