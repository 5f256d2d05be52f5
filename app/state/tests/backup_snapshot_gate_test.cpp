// The gate between the backups' copies of the opened entries and the lock-down, and the wipe that
// closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "vk/app/app_state.hpp"
#include "vk/app/backup_snapshot_gate.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// Spins until `done` holds; false when it has not after a deadline far beyond any real wait (a
// hang, reported rather than left to the test's time limit).
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `body` on a thread of its own; false when it has not finished by the deadline (it would
// have waited for itself). The thread is left behind then, holding only what `body` owns.
bool finishes_on_its_own(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(60s) == std::future_status::ready;
}

TEST(BackupSnapshotGate, CloseWaitsForHeldSnapshotsAndKeepsNewOnesOutUntilReopened) {
  BackupSnapshotGate gate;
  std::promise<void> first_held;
  std::promise<void> first_go;
  std::thread first([&] {
    auto hold = gate.hold_snapshot();
    first_held.set_value();
    first_go.get_future().wait();
  });
  first_held.get_future().wait();

  std::atomic<bool> closed{false};
  std::promise<void> reopen;
  std::thread closer([&] {
    auto hold = gate.close();
    closed = true;
    reopen.get_future().wait();
  });
  ASSERT_TRUE(eventually([&] { return gate.closers_waiting() == 1 || closed; }));
  EXPECT_FALSE(closed.load()) << "closed over a held snapshot";

  // A backup arriving while the lock-down waits is kept out, not let in ahead of it.
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto hold = gate.hold_snapshot();
    second_held = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.snapshots_waiting() == 1 || second_held; }));
  EXPECT_FALSE(second_held.load());

  first_go.set_value();
  first.join();
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(gate.snapshots_held(), 0u);
  EXPECT_FALSE(second_held.load()) << "a snapshot was taken while the gate was closed";

  reopen.set_value();
  closer.join();
  second.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_EQ(gate.snapshots_held(), 0u);
  EXPECT_EQ(gate.closers_waiting(), 0u);
  EXPECT_EQ(gate.snapshots_waiting(), 0u);
}

// A thread never waits for itself: what it holds ends when it unwinds.
TEST(BackupSnapshotGate, AThreadThatHoldsTheGateIsNotKeptWaitingByItself) {
  struct Case {
    const char* name;
    std::function<void(BackupSnapshotGate&)> body;
  };
  const Case cases[] = {
      {"a snapshot holder closes",
       [](BackupSnapshotGate& g) {
         auto snapshot = g.hold_snapshot();
         auto closed = g.close();
       }},
      {"the closer closes again",
       [](BackupSnapshotGate& g) {
         auto outer = g.close();
         auto inner = g.close();
       }},
      {"the closer takes a snapshot",
       [](BackupSnapshotGate& g) {
         auto closed = g.close();
         auto snapshot = g.hold_snapshot();
       }},
      {"a snapshot holder takes another while a lock-down waits",
       [](BackupSnapshotGate& g) {
         std::thread closer;
         {
           auto first = g.hold_snapshot();
           closer = std::thread([&g] { auto closed = g.close(); });
           while (g.closers_waiting() == 0) std::this_thread::yield();
           auto second = g.hold_snapshot();
         }
         closer.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<BackupSnapshotGate>();
    EXPECT_TRUE(finishes_on_its_own([gate, body = c.body] { body(*gate); }));
    EXPECT_EQ(gate->snapshots_held(), 0u);
  }
}

// The lock-down waits for the copy of a backup in flight, and wipes after it; the backup's own
// thread locking (a failure inside it) does not wait for itself.
TEST(BackupSnapshotGate, TheWipeWaitsForABackupInFlightButNotForItsOwnThread) {
  auto state = std::make_shared<AppState>();
  (void)state->is_unlocked.with([](bool& v) { v = true; });
  std::promise<void> held;
  std::promise<void> go;
  std::atomic<bool> unlocked_at_release{false};
  std::thread backup([&] {
    auto hold = state->backup_snapshots.hold_snapshot();
    held.set_value();
    go.get_future().wait();
    unlocked_at_release = state->is_unlocked.with_even_if_poisoned([](bool& v) { return v; });
  });
  held.get_future().wait();
  std::atomic<bool> wiped{false};
  std::thread locker([&] {
    lock_and_wipe_serialized(*state);
    wiped = true;
  });
  ASSERT_TRUE(
      eventually([&] { return state->backup_snapshots.closers_waiting() == 1 || wiped; }));
  EXPECT_FALSE(wiped.load()) << "the wipe did not wait for the backup's copy";
  go.set_value();
  backup.join();
  locker.join();
  EXPECT_TRUE(unlocked_at_release.load());
  EXPECT_FALSE(state->is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));

  (void)state->is_unlocked.with([](bool& v) { v = true; });
  EXPECT_TRUE(finishes_on_its_own([state] {
    auto hold = state->backup_snapshots.hold_snapshot();
    lock_and_wipe(*state);
  }));
  EXPECT_FALSE(state->is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));
}

}  // namespace
}  // namespace vk::app
