// The threads that lock the vault by themselves: the idle timer, the login manager's sleep
// announcement and session lock state on the system bus, and the fallback that notices a
// suspend from the uptime and a locked session from `loginctl` when the bus threads are gone.
//
// Every thread holds its own references to what the shell built before it (the state, the
// clipboard service, the application handle). A thread that holds no state skips its check.
// The clocks, the sleeper, the uptime reader and the `loginctl` runner are injectable so that
// tests drive the checks one tick at a time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_state.hpp"
#include "vk/app/clipboard_service.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

// What a lock-down thread holds of the shell.
struct ShellRefs {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ClipboardService> clipboard;
  std::shared_ptr<AppHandle> app;
};

// Thread names. Linux keeps 15 bytes of a thread name; the short forms are what the kernel shows.
inline constexpr std::string_view kAutoLockThread = "auto-lock";
inline constexpr std::string_view kSleepLockMonitorThread = "sleep-lock-monitor";
inline constexpr std::string_view kLogindSleepThread = "linux-logind-sleep";
inline constexpr std::string_view kLogindLockThread = "linux-logind-lock";
// The name as the kernel keeps it (at most 15 bytes).
[[nodiscard]] std::string kernel_thread_name(std::string_view name);

// Sleeps on the monotonic clock; a sleep interrupted by a signal goes on with the time left.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
void sleep_monotonic(std::chrono::nanoseconds duration);

// ---- Idle timer -----------------------------------------------------------------------------

inline constexpr std::chrono::seconds kAutoLockTick{15};
inline constexpr std::uint32_t kDefaultAutoLockMinutes = 5;
inline constexpr std::uint32_t kSetupScreenFloorMinutes = 30;

class AutoLock {
 public:
  explicit AutoLock(ShellRefs refs) : refs_(std::move(refs)) {}
  // One check, reading "now" from the state's monotonic clock (the clock the activity stamp
  // uses). Returns true when it locked.
  bool tick();
  // Sleeps a tick, then checks; forever.
  [[noreturn]] void run(const Sleeper& sleeper);

 private:
  ShellRefs refs_;
};

// ---- Suspend and session lock -----------------------------------------------------------------

// Set while the bus thread listens for the sleep announcement: the fallback then leaves uptime
// gaps alone.
std::atomic<bool>& sleep_signal_active();
// Set while the bus thread listens for session lock changes: the fallback then runs no loginctl.
std::atomic<bool>& session_lock_signal_active();

// Texts of the "system-sleep" event.
inline constexpr std::string_view kSleepReasonSuspend = "suspend";
inline constexpr std::string_view kSleepReasonSessionLock = "session_lock";
inline constexpr std::string_view kSleepReasonResumed = "resumed_from_suspend";

// The lock action of every suspend and session-lock detection: wipe, clipboard, event. It does
// not ask whether the vault was unlocked; a locked vault is wiped again (finding nothing) and the
// page is still told.
void lock_for_system_event(const ShellRefs& refs, std::string_view reason);
inline void lock_on_session_lock(const ShellRefs& refs) {
  lock_for_system_event(refs, kSleepReasonSessionLock);
}

inline constexpr std::chrono::seconds kSleepLockTick{5};
inline constexpr double kSuspendGapSeconds = 2.0;
inline constexpr std::chrono::seconds kLoginctlTimeout{5};

// System uptime in seconds, suspended time included: the first field of "/proc/uptime" when the
// file reads, the field parses and the number is finite.
std::optional<double> read_proc_uptime();
// Parses the first whitespace-separated field as above.
std::optional<double> parse_uptime(std::string_view text);
// Runs a program through the launcher with an empty standard input and answers its standard
// output read to the end (invalid UTF-8 replaced; the error output is read and dropped), or none
// when it could not be started or read, or kept its output open past `timeout`. The exit status
// is not looked at.
std::optional<std::string> run_program_output(const std::string& path,
                                              std::vector<std::string> argv,
                                              std::chrono::milliseconds timeout);
// `loginctl show-session self -p LockedHint --no-pager` as above, the tool taken only from the
// fixed system folders.
std::optional<std::string> run_loginctl_locked_hint(std::chrono::milliseconds timeout);
// True when the output of the command above reports the session as locked.
[[nodiscard]] bool loginctl_reports_locked(std::string_view output);

struct SleepLockMonitorDeps {
  std::function<std::optional<double>()> read_uptime = read_proc_uptime;
  std::function<MonotonicInstant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::optional<std::string>()> run_loginctl = [] {
    return run_loginctl_locked_hint(kLoginctlTimeout);
  };
  std::function<void()> rescan_hardware_keys;  // empty: the hardware registry's rescan
};

// The fallback. Construction takes the first readings; each tick compares with the previous.
class SleepLockMonitor {
 public:
  SleepLockMonitor(ShellRefs refs, SleepLockMonitorDeps deps);
  void tick();
  [[noreturn]] void run(const Sleeper& sleeper);

 private:
  ShellRefs refs_;
  SleepLockMonitorDeps deps_;
  MonotonicInstant previous_instant_;  // read just before previous_uptime_
  std::optional<double> previous_uptime_;
  bool session_was_locked_ = false;
};

// ---- Login manager on the system bus ----------------------------------------------------------

inline constexpr std::string_view kLogindName = "org.freedesktop.login1";
inline constexpr std::string_view kLogindPath = "/org/freedesktop/login1";
inline constexpr std::string_view kLogindManager = "org.freedesktop.login1.Manager";
inline constexpr std::string_view kLogindSession = "org.freedesktop.login1.Session";

// Each runs on its own connection to the system bus and its own main context until the bus
// connection closes, then returns. Signals count only from the current owner of the login
// manager's name.
void logind_sleep_guard(ShellRefs refs);
void logind_session_monitor(ShellRefs refs);

// Starts, detached, the idle timer, the fallback and the two bus threads; a thread that cannot
// be started is left out.
void start_lock_down_threads(const ShellRefs& refs);

}  // namespace vk::app
