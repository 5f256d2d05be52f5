// The secret copy and its timed clear through the dispatcher, on an in-memory clipboard with both
// clocks moved by hand.
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/clipboard_commands.hpp"
#include "tests/rigs/lock_fixture.hpp"

namespace vk::app::test {
namespace {

using namespace std::chrono_literals;

struct ClockedProgram : Program {
  // Timed clears outlive a test on the shared runtime's timer, so their clocks own what they read.
  ClockedProgram() {
    state->clock.wall = [w = wall_ns] {
      return WallInstant{} + std::chrono::nanoseconds(w->load());
    };
    state->clock.monotonic = [m = mono] {
      return MonotonicInstant{} + std::chrono::nanoseconds(m->load());
    };
    unlock();
    (void)state->login_stego_payload.with([](auto& p) { p.emplace(); });
  }
  void set_clear(bool on, std::uint32_t seconds) {
    (void)state->login_stego_payload.with([&](auto& p) {
      p->clear_clipboard = on;
      p->clipboard_clear_seconds = seconds;
    });
  }
  void pass(std::chrono::nanoseconds d) { *mono += d.count(); }
  void pass_both(std::chrono::nanoseconds d) {
    pass(d);
    *wall_ns += d.count();
    shared_runtime().timer().recheck();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      shared_runtime().timer().recheck();
      std::this_thread::sleep_for(10ms);
    }
  }
  std::shared_ptr<std::atomic<std::int64_t>> wall_ns =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000'000'000);
  std::shared_ptr<std::atomic<std::int64_t>> mono =
      std::make_shared<std::atomic<std::int64_t>>(5'000'000'000'000);
};

TEST(ClipboardCopy, TimedClearTakesOnlyItsOwnSecretOff) {
  ClockedProgram p;
  p.set_clear(true, 2);
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "s3cret"}}).first);
  EXPECT_EQ(*p.board, "s3cret");
  EXPECT_TRUE(p.clipboard->remembers_secret());
  p.pass_both(1s);
  p.settle();
  EXPECT_EQ(*p.board, "s3cret");
  p.pass_both(1s);
  p.settle();
  EXPECT_EQ(*p.board, "");
  EXPECT_FALSE(p.clipboard->remembers_secret());

  // Text copied by someone else meanwhile stays.
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "other secret"}}).first);
  *p.board = "user text";
  p.pass_both(3s);
  p.settle();
  EXPECT_EQ(*p.board, "user text");
}

TEST(ClipboardCopy, EitherClockEndsTheDelay) {
  // The wall clock jumps (a machine that slept): cleared within a second of monotonic time.
  ClockedProgram p;
  p.set_clear(true, 30);
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "slept"}}).first);
  p.settle();
  *p.wall_ns += std::chrono::nanoseconds(31s).count();
  p.settle();
  EXPECT_EQ(*p.board, "slept");  // the next look comes a second later
  p.pass(1s);
  p.settle();
  EXPECT_EQ(*p.board, "");

  // A wall clock set back does not hold the clear past the monotonic bound.
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "held back"}}).first);
  p.settle();
  *p.wall_ns -= std::chrono::nanoseconds(3600s).count();
  for (int i = 0; i < 30; ++i) p.pass(1s), p.settle();
  EXPECT_EQ(*p.board, "");
}

// A lock takes the secret off and wipes the copies that pending timed clears keep, at once rather
// than when their time comes; the clears then end without touching the clipboard again.
TEST(ClipboardCopy, ALockWipesTheCopiesOfPendingClears) {
  ClockedProgram p;
  p.set_clear(true, 30);
  const auto pending = [&] { return p.clipboard->shared()->inner.lock()->timed_texts.size(); };
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "first secret"}}).first);
  ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "second secret"}}).first);
  EXPECT_EQ(pending(), 2u);
  clear_clipboard_serialized(*p.clipboard);
  EXPECT_EQ(*p.board, "");
  EXPECT_EQ(pending(), 0u);
  *p.board = "first secret";  // copied again by hand after the lock
  p.pass_both(31s);
  p.settle();
  EXPECT_EQ(*p.board, "first secret");
  EXPECT_EQ(p.clipboard->shared().use_count(), 1);  // every clear let go of the service
}

TEST(ClipboardCopy, SwitchedOffOrZeroDelayIsNotRemembered) {
  const std::pair<bool, std::uint32_t> settings[] = {{false, 30}, {true, 0}};
  for (const auto& [on, seconds] : settings) {
    ClockedProgram p;
    p.set_clear(on, seconds);
    ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "kept"}}).first);
    EXPECT_FALSE(p.clipboard->remembers_secret());
    clear_clipboard_serialized(*p.clipboard);
    EXPECT_EQ(*p.board, "kept");
  }
}

TEST(ClipboardCopy, GuardAndShutDown) {
  ClockedProgram p;
  (void)p.state->is_unlocked.with([](bool& v) { v = false; });
  auto locked = p.call("copy_sensitive_text", {{"text", "x"}});
  EXPECT_EQ(locked.second["code"], "VALIDATION_ERROR");
  EXPECT_EQ(*p.board, "");
  p.unlock();
  shut_down_clipboard_at_exit(*p.clipboard);
  auto after_exit = p.call("copy_sensitive_text", {{"text", "x"}});
  EXPECT_EQ(after_exit.second["code"], "INTERNAL_ERROR");
  EXPECT_EQ(*p.board, "");
}

TEST(ClipboardCopy, ManyPendingClearsDoNotHoldCommandsBack) {
  ClockedProgram p;
  p.set_clear(true, 300);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(p.call("copy_sensitive_text", {{"text", "pending " + std::to_string(i)}}).first);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.call("report_user_activity").first);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace vk::app::test
