// The sign-in throttle's schedule and wait, and the kill code's keyed comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "vk/app/kill_code.hpp"
#include "vk/app/login_throttle.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// A view, not a copy: it stays valid only as long as the characters behind s.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A state on a monotonic clock the test moves, whose waits are recorded instead of slept.
struct ThrottleRig {
  // now and waits come before state because clock() runs in state's initializer and its callbacks
  // reach both through this. A rig must stay at one address, since the clock of a copy would still
  // drive the first rig.
  MonotonicInstant now = MonotonicInstant{} + 1000h;
  std::vector<std::chrono::nanoseconds> waits;
  AppState state{nullptr, clock()};

  StateClock clock() {
    StateClock c;
    c.monotonic = [this] { return now; };
    // Moving now by the whole wait brings the clock to the deadline, so a delay is not served
    // twice.
    c.sleep = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      now += d;
    };
    return c;
  }
  // Records n failures in a row under the carrier operation lock, which is released on return,
  // before a test goes on to wait.
  void fail_times(int n) {
    auto operation = state.login_stego_carrier_operation.lock();
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(record_failed_login_attempt(state).kind(), AppError::Kind::InvalidPassword);
    }
  }
};

TEST(LoginThrottleTest, DelayAfterEachCountOfFailures) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {0, 0s},  {1, 0s},  {3, 0s},  {4, 2s},   {5, 5s},
      {6, 10s}, {7, 20s}, {8, 30s}, {12, 30s}, {std::numeric_limits<std::uint32_t>::max(), 30s}};
  for (const auto& [failures, delay] : table) {
    EXPECT_EQ(login_throttle_delay(failures), delay) << failures;
  }
}

TEST(LoginThrottleTest, TwelveFailuresWaitOnTheMonotonicClock) {
  ThrottleRig rig;
  std::vector<std::chrono::nanoseconds> expected;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    ASSERT_TRUE(wait_for_login_throttle(rig.state));
    rig.fail_times(1);
    // The delay set by failure n is served at the start of attempt n + 1. Failures 4 to 12
    // therefore give nine waits, beginning 2 s, 5 s, 10 s, 20 s, 30 s; the first three add no
    // entry at all.
    if (attempt >= 4) expected.push_back(login_throttle_delay(static_cast<std::uint32_t>(attempt)));
  }
  // The attempt after the twelfth waits too.
  ASSERT_TRUE(wait_for_login_throttle(rig.state));
  EXPECT_EQ(rig.waits, expected);
  EXPECT_EQ(rig.waits.back(), 30s);
  // Each failure wiped the session: the vault is locked.
  EXPECT_FALSE(rig.state.is_unlocked.with_even_if_poisoned([](bool v) { return v; }));
}

TEST(LoginThrottleTest, PassedDeadlinesAndResetsWaitNothing) {
  ThrottleRig rig;
  rig.fail_times(4);
  auto left = login_throttle_time_left(rig.state);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, 2s);
  // The fourth failure set 2 s; 1.5 s of them pass here, which leaves 500 ms to sleep.
  rig.now += 1500ms;
  ASSERT_TRUE(wait_for_login_throttle(rig.state));
  ASSERT_EQ(rig.waits.size(), 1u);
  EXPECT_EQ(rig.waits[0], 500ms);  // only what is left
  ASSERT_TRUE(wait_for_login_throttle(rig.state));
  EXPECT_EQ(rig.waits.size(), 1u);  // the deadline has passed

  ASSERT_TRUE(reset_login_throttle(rig.state));
  // Without the reset this would be the fifth failure and cost 5 s. Counted from zero it is the
  // first, which has no delay.
  rig.fail_times(1);
  ASSERT_TRUE(wait_for_login_throttle(rig.state));
  EXPECT_EQ(rig.waits.size(), 1u);
}

TEST(LoginThrottleTest, CountSaturates) {
  ThrottleRig rig;
  (void)rig.state.login_stego_throttle.with(
      [](LoginThrottle& t) { t.consecutive_failures = std::numeric_limits<std::uint32_t>::max(); });
  // One more than the largest 32-bit count would wrap to 0, and the delay would drop from 30 s to
  // none.
  rig.fail_times(1);
  EXPECT_EQ(rig.state.login_stego_throttle.with_even_if_poisoned(
                [](LoginThrottle& t) { return t.consecutive_failures; }),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(KillCodeTest, KeyedDigestMatchesOnlyTheStoredCode) {
  AppState state;
  // With no code stored the check itself succeeds and answers false, so the result and the bool
  // inside it are tested apart.
  auto none = kill_code_matches(state, bytes_of("4711"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store_kill_code(state, bytes_of("4711")));
  const auto held = state.kill_code_hash.with_even_if_poisoned([](auto& v) { return v; });
  ASSERT_TRUE(held);
  // Keyed with the process's own key: not the plain digest of the code.
  EXPECT_NE(*held, crypto::blake3_hash(bytes_of("4711")));
  EXPECT_EQ(*held, kill_code_digest(bytes_of("4711")).value());

  for (const auto& [typed, expected] : std::vector<std::pair<std::string_view, bool>>{
           {"4711", true}, {"4712", false}, {"471", false}, {"47111", false}, {"", false}}) {
    auto matched = kill_code_matches(state, bytes_of(typed));
    ASSERT_TRUE(matched);
    EXPECT_EQ(*matched, expected) << typed;
  }
  // Storing nullopt removes the code: the input that matched above now gives false.
  ASSERT_TRUE(store_kill_code(state, std::nullopt));
  EXPECT_FALSE(kill_code_matches(state, bytes_of("4711")).value());
}

}  // namespace
}  // namespace vk::app
