#include "vk/app/lock_monitors.hpp"

#include <fcntl.h>
#include <locale.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "vk/app/launcher.hpp"
#include "vk/app/lock_down.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/hardware/key_registry.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/media/audio_wav.hpp"

namespace vk::app {

std::string kernel_thread_name(std::string_view name) {
  return std::string(name.substr(0, 15));
}

void sleep_monotonic(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec left{};
  left.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
  left.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
  // clock_nanosleep hands back the time left when a signal cuts in; go on with that.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

namespace {

// Reads one counter; a poisoned lock reads as `poisoned_value`.
std::uint32_t read_counter(StateMember<std::uint32_t>& member, std::uint32_t poisoned_value) {
  auto guard = member.lock_ignoring_poison();
  if (member.poisoned()) return poisoned_value;
  return *guard;
}

// The configured idle limit in minutes: the decoy settings' in a decoy session, the login
// payload's otherwise; the default when the minutes cannot be read.
std::uint32_t configured_limit_minutes(AppState& state) {
  bool decoy = false;
  {
    auto guard = state.is_decoy_session.lock_ignoring_poison();
    decoy = !state.is_decoy_session.poisoned() && *guard;
  }
  if (decoy) {
    auto guard = state.decoy_settings.lock_ignoring_poison();
    if (state.decoy_settings.poisoned()) return kDefaultAutoLockMinutes;
    return guard->auto_lock_minutes;
  }
  auto guard = state.login_stego_payload.lock_ignoring_poison();
  if (state.login_stego_payload.poisoned() || !guard->has_value()) return kDefaultAutoLockMinutes;
  return (*guard)->auto_lock_minutes;
}

// Whole idle seconds; none when the stamp cannot be read (idle beyond every limit).
std::optional<std::int64_t> idle_seconds(AppState& state) {
  MonotonicInstant last;
  {
    auto guard = state.last_activity.lock_ignoring_poison();
    if (state.last_activity.poisoned()) return std::nullopt;
    last = *guard;
  }
  const MonotonicInstant now = state.clock.monotonic();
  if (last >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
}

}  // namespace

bool AutoLock::tick() {
  if (!refs_.state) return false;
  AppState& state = *refs_.state;
  if (!require_unlocked(state)) return false;
  // Each member below is read under its own lock, released before the next one is taken.
  if (read_counter(state.creation_in_progress, 0) != 0) return false;
  std::uint32_t limit = configured_limit_minutes(state);
  if (limit == 0) return false;
  if (read_counter(state.setup_screen_open, 0) != 0 && limit <= kSetupScreenFloorMinutes) {
    limit = kSetupScreenFloorMinutes;
  }
  const auto idle = idle_seconds(state);
  const std::int64_t limit_seconds = static_cast<std::int64_t>(limit) * 60;
  if (idle && *idle < limit_seconds) return false;

  lock_and_wipe_serialized(state);
  if (refs_.clipboard) clear_clipboard_serialized(*refs_.clipboard);
  vk::hardware::reset_hardware_globals();
  vk::media::stop_spare_audio_renderer();
  if (refs_.app) (void)emit_text_event(*refs_.app, "app-locked", "auto_lock");
  return true;
}

void AutoLock::run(const Sleeper& sleeper) {
  for (;;) {
    sleeper(kAutoLockTick);
    tick();
  }
}

// ---- Suspend and session lock -------------------------------------------------------------------

std::atomic<bool>& sleep_signal_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& session_lock_signal_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

void lock_for_system_event(const ShellRefs& refs, std::string_view reason) {
  if (refs.state) lock_and_wipe_serialized(*refs.state);
  if (refs.clipboard) clear_clipboard_serialized(*refs.clipboard);
  vk::media::stop_spare_audio_renderer();
  if (refs.app) (void)emit_text_event(*refs.app, "system-sleep", reason);
}

std::optional<double> parse_uptime(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  if (end == start) return std::nullopt;
  // Read in the C locale whatever locale the toolkit set (and without the floating-point
  // from_chars that not every standard library has).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
  const std::string token(text.substr(start, end - start));
  char* stop = nullptr;
  const double value = strtod_l(token.c_str(), &stop, c_locale);
  if (stop != token.c_str() + token.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> read_proc_uptime() {
  const int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  return parse_uptime(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool loginctl_reports_locked(std::string_view output) {
  return output.find("LockedHint=yes") != std::string_view::npos;
}

std::optional<std::string> run_loginctl_locked_hint(std::chrono::milliseconds timeout) {
  return run_program_output(find_trusted_program("loginctl"),
                            {"loginctl", "show-session", "self", "-p", "LockedHint", "--no-pager"},
                            timeout);
}

std::optional<std::string> run_program_output(const std::string& path,
                                              std::vector<std::string> argv,
                                              std::chrono::milliseconds timeout) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  launcher::SpawnRequest request;
  request.path = path;
  request.argv = std::move(argv);
  request.stdin_fd = launcher::kNull;
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  const auto pid = launcher::spawn(request);
  close(out[1]);
  close(err[1]);
  if (!pid) {
    close(out[0]);
    close(err[0]);
    return std::nullopt;
  }

  // Both streams are read to their end, the error stream only so that a chatty tool never
  // blocks on a full pipe. A tool that keeps its streams open past the deadline is given up.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  bool failed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        if (n < 0 && i == 0) failed = true;
        continue;
      }
      // The output of a status query is tiny; a flood is cut off rather than collected.
      if (i == 0 && output.size() < 64 * 1024) output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (failed) {
    // The hung tool is ours to end; it would otherwise be left behind at every tick.
    kill(*pid, SIGKILL);
    return std::nullopt;
  }
  gchar* valid = g_utf8_make_valid(output.data(), static_cast<gssize>(output.size()));
  std::string text = valid != nullptr ? valid : "";
  g_free(valid);
  return text;
}

SleepLockMonitor::SleepLockMonitor(ShellRefs refs, SleepLockMonitorDeps deps)
    : refs_(std::move(refs)), deps_(std::move(deps)) {
  if (!deps_.rescan_hardware_keys) deps_.rescan_hardware_keys = vk::hardware::rescan_hardware_keys;
  previous_instant_ = deps_.monotonic();
  previous_uptime_ = deps_.read_uptime();
}

void SleepLockMonitor::tick() {
  // The monotonic clock is read before and after the uptime, and the time slept is taken as at
  // least the uptime's step less the monotonic time from the previous tick's first reading to this
  // tick's last. A thread stopped between its readings (a loaded machine) only lengthens that
  // span, so such a stop never reads as a suspend.
  const MonotonicInstant before = deps_.monotonic();
  const std::optional<double> uptime = deps_.read_uptime();
  const MonotonicInstant after = deps_.monotonic();
  double monotonic_step = 0;
  if (after > previous_instant_) {
    monotonic_step = std::chrono::duration<double>(after - previous_instant_).count();
  }
  previous_instant_ = before;

  if (previous_uptime_ && uptime) {
    const double uptime_step = *uptime - *previous_uptime_;
    if (std::isfinite(uptime_step)) {
      const double gap = uptime_step - monotonic_step;
      if (gap > kSuspendGapSeconds && !sleep_signal_active().load()) {
        lock_for_system_event(refs_, kSleepReasonResumed);
        deps_.rescan_hardware_keys();
      }
    }
  }
  previous_uptime_ = uptime;

  if (session_lock_signal_active().load()) return;
  const std::optional<std::string> output = deps_.run_loginctl();
  if (!output) {
    session_was_locked_ = false;
    return;
  }
  const bool locked = loginctl_reports_locked(*output);
  if (locked && !session_was_locked_) lock_for_system_event(refs_, kSleepReasonSessionLock);
  session_was_locked_ = locked;
}

void SleepLockMonitor::run(const Sleeper& sleeper) {
  for (;;) {
    sleeper(kSleepLockTick);
    tick();
  }
}

// ---- Start ----------------------------------------------------------------------------------

namespace {

template <typename F>
void start_detached(std::string_view name, F body) {
  try {
    std::thread([name = kernel_thread_name(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::system_error&) {
    // The program runs on without this thread.
  }
}

}  // namespace

void start_lock_down_threads(const ShellRefs& refs) {
  start_detached(kAutoLockThread, [refs] { AutoLock(refs).run(sleep_monotonic); });
  start_detached(kSleepLockMonitorThread,
                 [refs] { SleepLockMonitor(refs, SleepLockMonitorDeps{}).run(sleep_monotonic); });
  start_detached(kLogindSleepThread, [refs] { logind_sleep_guard(refs); });
  start_detached(kLogindLockThread, [refs] { logind_session_monitor(refs); });
}

}  // namespace vk::app
