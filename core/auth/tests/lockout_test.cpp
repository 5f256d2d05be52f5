// Lockout evaluation against an injected wall clock: no test waits for real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "vk/auth/lockout.hpp"

namespace {

using namespace std::chrono;
using vk::auth::evaluate_lockout_state;
using vk::auth::LockoutClear;
using vk::auth::LockoutInForce;
using vk::auth::WallClock;

constexpr std::uint64_t kNow = 1'800'000'000;

// A clock that returns the given readings in turn (the last one repeats) and counts the calls.
struct ScriptedClock {
  std::vector<std::int64_t> readings;
  int calls = 0;
  WallClock clock() {
    return [this] {
      const std::size_t i =
          std::min<std::size_t>(static_cast<std::size_t>(calls), readings.size() - 1);
      ++calls;
      return system_clock::time_point(seconds(readings[i]));
    };
  }
};

TEST(Lockout, Table) {
  struct Case {
    std::uint64_t stored, until;
    std::uint32_t total;
    std::uint64_t current;
    vk::auth::LockoutEvaluation expected;
  };
  const Case cases[] = {
      {10, 0, 0, 10, LockoutClear{0, 10}},
      {10, 0, 1, 13, LockoutClear{3, 13}},
      {10, 0, 7, 13, LockoutClear{7, 13}},
      {10, 0, 4, 10, LockoutClear{4, 10}},
      {0, 0, 0, 0x1'0000'0005ULL, LockoutClear{4294967295u, 0x1'0000'0005ULL}},
      {0, 0, 9, UINT64_MAX, LockoutClear{4294967295u, UINT64_MAX}},
      // lockout_until equal to now is over; one hour ahead is in force
      {10, kNow, 2, 12, LockoutClear{2, 12}},
      {10, kNow - 1, 0, 12, LockoutClear{2, 12}},
      {10, kNow + 3600, 0, 12, LockoutInForce{3600, 2}},
      {10, kNow + 1, 5, 10, LockoutInForce{1, 5}},
  };
  for (const auto& c : cases) {
    ScriptedClock clock{{static_cast<std::int64_t>(kNow)}};
    auto got = evaluate_lockout_state(c.stored, c.until, c.total, c.current, clock.clock());
    ASSERT_TRUE(got.has_value()) << c.stored << " " << c.current;
    EXPECT_EQ(*got, c.expected) << c.stored << " " << c.current << " " << c.until;
    // Without a lockout the clock is never consulted.
    if (c.until == 0) {
      EXPECT_EQ(clock.calls, 0);
    }
  }
}

TEST(Lockout, RollbackWinsOverEverythingElse) {
  ScriptedClock clock{{static_cast<std::int64_t>(kNow)}};
  auto got = evaluate_lockout_state(10, kNow + 3600, 50, 9, clock.clock());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "Hardware counter is LESS than stored value. Carrier file was restored from backup!");
  EXPECT_EQ(got.error().stored, 10u);
  EXPECT_EQ(got.error().current, 9u);
  EXPECT_EQ(clock.calls, 0);
}

TEST(Lockout, RemainingTimeComesFromASecondReading) {
  // The deadline passes between the two readings: in force, with nothing left.
  ScriptedClock passing{{static_cast<std::int64_t>(kNow), static_cast<std::int64_t>(kNow + 100)}};
  auto got = evaluate_lockout_state(0, kNow + 10, 0, 0, passing.clock());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (vk::auth::LockoutEvaluation{LockoutInForce{0, 0}}));
  EXPECT_EQ(passing.calls, 2);

  ScriptedClock moving{{static_cast<std::int64_t>(kNow), static_cast<std::int64_t>(kNow + 4)}};
  got = evaluate_lockout_state(0, kNow + 10, 0, 0, moving.clock());
  EXPECT_EQ(*got, (vk::auth::LockoutEvaluation{LockoutInForce{6, 0}}));
}

TEST(Lockout, ClockBefore1970KeepsAFutureLockout) {
  ScriptedClock early{{-500}};
  auto got = evaluate_lockout_state(3, 1000, 0, 3, early.clock());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (vk::auth::LockoutEvaluation{LockoutInForce{1000, 0}}));
}

}  // namespace
