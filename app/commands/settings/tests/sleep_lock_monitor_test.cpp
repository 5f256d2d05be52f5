// The suspend and session-lock fallback with injected uptime readings, clock and loginctl
// runner; the real runner through the launcher and the real uptime reader under the sandbox in
// forked children.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <limits>

#include "tests/rigs/lock_fixture.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"

namespace vk::app::test {
namespace {

// One tick's readings: the uptime (none: unreadable) and the loginctl output (none: failed).
// `stall` is how long the monitor's thread stood still while it read the uptime: the monotonic
// clock moves on by as much during that read.
struct Readings {
  std::optional<double> uptime;
  std::optional<std::string> loginctl;
  std::chrono::duration<double> stall{0};
};

class Fallback {
 public:
  explicit Fallback(Program& p, std::optional<double> first_uptime = 1000.0) : p_(p) {
    uptimes_.push_back(first_uptime);
    SleepLockMonitorDeps deps;
    deps.monotonic = [this] { return MonotonicInstant{} + mono_; };
    deps.read_uptime = [this] {
      mono_ += stall_;
      stall_ = {};
      auto v = uptimes_.front();
      if (uptimes_.size() > 1) uptimes_.pop_front();
      return v;
    };
    deps.run_loginctl = [this] {
      ++loginctl_runs;
      return loginctl_;
    };
    deps.rescan_hardware_keys = [this] { ++rescans; };
    monitor_.emplace(p.refs(), std::move(deps));
  }
  // Moves the monotonic clock by `mono`, then ticks with these readings.
  void tick(std::chrono::duration<double> mono, Readings r) {
    mono_ += std::chrono::duration_cast<std::chrono::nanoseconds>(mono);
    uptimes_ = {r.uptime};
    loginctl_ = std::move(r.loginctl);
    stall_ = std::chrono::duration_cast<std::chrono::nanoseconds>(r.stall);
    monitor_->tick();
  }
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : p_.app->events()) {
      EXPECT_EQ(name, "system-sleep");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }

  int rescans = 0;
  int loginctl_runs = 0;

 private:
  Program& p_;
  std::chrono::nanoseconds mono_{std::chrono::hours(100)};
  std::chrono::nanoseconds stall_{};
  std::deque<std::optional<double>> uptimes_;
  std::optional<std::string> loginctl_;
  std::optional<SleepLockMonitor> monitor_;
};

class SleepLockMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sleep_signal_active() = false;
    session_lock_signal_active() = true;  // loginctl is looked at only where a test says so
  }
  void TearDown() override {
    sleep_signal_active() = false;
    session_lock_signal_active() = false;
  }
};

TEST_F(SleepLockMonitorTest, UptimeGapAboveTwoSecondsLocksOnceAndRescans) {
  struct Case {
    double uptime_step;
    double mono_step;
    bool sleep_signal;
    bool locks;
  };
  for (const Case c :
       {Case{7.1, 5.0, false, true}, Case{7.0, 5.0, false, false}, Case{5.0, 5.0, false, false},
        Case{3600.0, 5.0, false, true}, Case{7.1, 5.0, true, false}, Case{-50.0, 5.0, false, false},
        Case{2.5, 0.0, false, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.uptime_step << " " << c.mono_step << " " << c.sleep_signal);
    Program p;
    p.unlock();
    sleep_signal_active() = c.sleep_signal;
    Fallback f(p);
    f.tick(std::chrono::duration<double>(c.mono_step), {1000.0 + c.uptime_step, std::nullopt});
    EXPECT_EQ(f.reasons(), c.locks ? std::vector<std::string>{"resumed_from_suspend"}
                                   : std::vector<std::string>{});
    EXPECT_EQ(f.rescans, c.locks ? 1 : 0);
    EXPECT_EQ(p.unlocked(), !c.locks);
    // The next ordinary tick does nothing more.
    f.tick(5s, {1005.0 + c.uptime_step, std::nullopt});
    EXPECT_EQ(f.rescans, c.locks ? 1 : 0);
  }
}

// A loaded machine can stop the monitor's thread between its clock readings for seconds; that
// time passed on both clocks and is no suspend. A real suspend in the same tick still locks.
TEST_F(SleepLockMonitorTest, AThreadStalledWhileReadingTheClocksIsNoSuspend) {
  for (const double stall : {2.5, 30.0}) {
    SCOPED_TRACE(stall);
    Program p;
    p.unlock();
    Fallback f(p);
    f.tick(5s, {1005.0 + stall, std::nullopt, std::chrono::duration<double>(stall)});
    f.tick(5s, {1010.0 + stall, std::nullopt});
    EXPECT_TRUE(f.reasons().empty());
    EXPECT_TRUE(p.unlocked());
    f.tick(5s, {1015.0 + stall + 60.0, std::nullopt, std::chrono::duration<double>(stall)});
    EXPECT_EQ(f.reasons(), std::vector<std::string>{"resumed_from_suspend"});
    EXPECT_FALSE(p.unlocked());
  }
}

TEST_F(SleepLockMonitorTest, ClockGoingBackwardsCountsAsNoMonotonicStep) {
  Program p;
  Fallback f(p);
  f.tick(-10s, {1002.1, std::nullopt});
  EXPECT_EQ(f.reasons(), std::vector<std::string>{"resumed_from_suspend"});
}

TEST_F(SleepLockMonitorTest, AnInvalidReadingSkipsThatTickAndTheNext) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::optional<double> bad : {std::optional<double>{}, std::optional<double>{inf}}) {
    Program p;
    Fallback f(p);
    // A huge gap hidden behind the invalid reading is never seen.
    f.tick(5s, {bad.has_value() ? std::optional<double>{} : bad, std::nullopt});
    f.tick(5s, {5000.0, std::nullopt});
    EXPECT_TRUE(f.reasons().empty());
    // The tick after compares again.
    f.tick(5s, {5007.1, std::nullopt});
    EXPECT_EQ(f.reasons(), std::vector<std::string>{"resumed_from_suspend"});
  }
  // An invalid first reading skips the first tick.
  Program p;
  Fallback f(p, std::nullopt);
  f.tick(5s, {1100.0, std::nullopt});
  EXPECT_TRUE(f.reasons().empty());
}

TEST_F(SleepLockMonitorTest, LoginctlLockIsEdgeTriggered) {
  session_lock_signal_active() = false;
  Program p;
  p.unlock();
  Fallback f(p);
  double up = 1000;
  const auto tick = [&](std::optional<std::string> out) {
    up += 5;
    f.tick(5s, {up, std::move(out)});
  };
  const std::string yes = "LockedHint=yes\n";
  tick(yes);
  tick(yes);
  tick(yes);
  EXPECT_EQ(f.reasons(), std::vector<std::string>{"session_lock"});
  EXPECT_FALSE(p.unlocked());
  tick("LockedHint=no\n");
  tick(yes);
  EXPECT_EQ(f.reasons().size(), 2u);
  // A failed run forgets the lock, so the next locked finding locks again.
  tick(std::nullopt);
  tick(yes);
  EXPECT_EQ(f.reasons().size(), 3u);
  // Unparsable output is not locked.
  for (const char* odd : {"", "LockedHint=YES", "lockedhint=yes", "LockedHint= yes", "\xff\xfe"}) {
    tick(odd);
  }
  tick("Garbage\xff LockedHint=yes trailing");
  EXPECT_EQ(f.reasons().size(), 4u);
  EXPECT_EQ(f.loginctl_runs, 13);
  // The lock action runs also when the vault is already locked.
  EXPECT_EQ(f.reasons(), (std::vector<std::string>(4, "session_lock")));
}

TEST_F(SleepLockMonitorTest, NoLoginctlWhileTheBusThreadListens) {
  Program p;
  p.unlock();
  Fallback f(p);
  f.tick(5s, {1005.0, "LockedHint=yes"});
  EXPECT_EQ(f.loginctl_runs, 0);
  EXPECT_TRUE(p.unlocked());
}

TEST_F(SleepLockMonitorTest, RunSleepsFiveSecondsBeforeEachTick) {
  Program p;
  std::vector<std::chrono::nanoseconds> sleeps;
  SleepLockMonitorDeps deps;
  deps.read_uptime = [] { return 1.0; };
  deps.run_loginctl = [] { return std::optional<std::string>{}; };
  deps.rescan_hardware_keys = [] {};
  struct Stop {};
  try {
    SleepLockMonitor(p.refs(), deps).run([&](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      if (sleeps.size() == 3) throw Stop{};
    });
  } catch (const Stop&) {
  }
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(3, std::chrono::nanoseconds(5s)));
}

TEST(UptimeTest, ParsesTheFirstFiniteField) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case c :
       {Case{"12345.67 54321.00\n", 12345.67}, Case{"  3.5", 3.5}, Case{"0 0", 0.0},
        Case{"", std::nullopt}, Case{"\n", std::nullopt}, Case{"abc 1.0", std::nullopt},
        Case{"1.0x 2", std::nullopt}, Case{"inf 1", std::nullopt}, Case{"nan 1", std::nullopt},
        Case{"1e999 1", std::nullopt}}) {
    EXPECT_EQ(parse_uptime(c.text), c.value) << c.text;
  }
  const auto now = read_proc_uptime();
  ASSERT_TRUE(now);
  EXPECT_GT(*now, 0.0);
}

// Runs `body` in a forked child and returns its exit status, so that the launcher and the
// sandbox never touch the test process itself.
template <typename F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(LoginctlRunnerTest, OutputIsReadToTheEndAndAHungToolIsGivenUp) {
  const int status = in_child([] {
    if (!launcher::start()) return 10;
    // The output is collected whatever the exit status; the error output is dropped.
    auto out = run_program_output(
        "/bin/sh", {"sh", "-c", "printf 'LockedHint=yes\\n\\377'; echo noise >&2; exit 3"},
        kLoginctlTimeout);
    if (!out || !loginctl_reports_locked(*out)) return 11;
    if (out->find("\xef\xbf\xbd") == std::string::npos) return 12;  // invalid UTF-8 replaced
    // Standard input is empty.
    out = run_program_output("/bin/sh", {"sh", "-c", "cat; echo done"}, kLoginctlTimeout);
    if (!out || *out != "done\n") return 13;
    // A tool that never ends its output is given up after the timeout and counts as failed.
    const auto start = std::chrono::steady_clock::now();
    out = run_program_output("/bin/sh", {"sh", "-c", "echo LockedHint=yes; exec sleep 60"},
                             kLoginctlTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    if (out) return 14;
    if (took < 4900ms || took > 8s) return 15;
    // A program that cannot start is a failure.
    if (run_program_output("/nonexistent/loginctl", {"loginctl"}, kLoginctlTimeout)) return 16;
    // The real tool answers without hanging (locked or not, on this machine).
    (void)run_loginctl_locked_hint(kLoginctlTimeout);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(LoginctlRunnerTest, ConfinedUptimeReadingIsValid) {
  const int status = in_child([] {
    if (!launcher::start()) return 10;
    apply_landlock_sandbox();
    const auto uptime = read_proc_uptime();
    return uptime && *uptime > 0 ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vk::app::test
