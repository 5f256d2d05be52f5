#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vk/app/file_backup_lock.hpp"

namespace vk::app {
namespace {

using Ticket = FileBackupLock::Ticket;

// A hand-driven queue stands in for the runtime: a waiting run is a queued job, not a thread.
struct ManualPost {
  std::vector<std::function<void()>> jobs;
  FileBackupLock::Post post() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.erase(jobs.begin());
      job();
    }
  }
};

TEST(FileBackupLock, WaitersRunInArrivalOrderWithoutHoldingAThread) {
  FileBackupLock lock;
  ManualPost runtime;
  std::vector<int> order;
  std::vector<Ticket> held;
  auto start = [&](int id) {
    return [&, id](Ticket t) {
      order.push_back(id);
      held.push_back(std::move(t));
    };
  };
  lock.acquire_async(start(1), runtime.post());
  ASSERT_EQ(order, (std::vector<int>{1}));  // free: started at once on this thread
  lock.acquire_async(start(2), runtime.post());
  lock.acquire_async(start(3), runtime.post());
  EXPECT_EQ(order.size(), 1u);  // queued, and acquire_async returned
  EXPECT_TRUE(runtime.jobs.empty());
  EXPECT_EQ(lock.waiting(), 3u);

  held.front().reset();  // run 1 ends: run 2 is posted, not started inline
  ASSERT_EQ(runtime.jobs.size(), 1u);
  // A newcomer arriving now must not overtake run 2 (the lock passed to it already).
  lock.acquire_async(start(4), runtime.post());
  runtime.run_all();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  held.back().reset();
  runtime.run_all();
  held.back().reset();
  runtime.run_all();
  held.back().reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FileBackupLock, BlockingCallerWaitsItsTurnInTheSameQueue) {
  FileBackupLock lock;
  ManualPost runtime;
  std::optional<Ticket> first;
  lock.acquire_async([&](Ticket t) { first.emplace(std::move(t)); }, runtime.post());
  std::atomic<bool> got{false};
  std::thread blocked([&] {
    Ticket t = lock.acquire_blocking();
    got = true;
  });
  while (lock.waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool async_started = false;
  lock.acquire_async([&](Ticket) { async_started = true; }, runtime.post());
  EXPECT_FALSE(got);
  first.reset();
  blocked.join();  // the blocking caller came first, then released
  EXPECT_TRUE(got);
  runtime.run_all();
  EXPECT_TRUE(async_started);
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FileBackupLock, MovedTicketReleasesOnce) {
  FileBackupLock lock;
  ManualPost runtime;
  Ticket a;
  lock.acquire_async([&](Ticket t) { a = std::move(t); }, runtime.post());
  Ticket b = std::move(a);
  EXPECT_FALSE(a.held());
  a.reset();
  EXPECT_EQ(lock.waiting(), 1u);
  b.reset();
  EXPECT_EQ(lock.waiting(), 0u);
  Ticket c = lock.acquire_blocking();  // free again: no wait
  EXPECT_TRUE(c.held());
}

}  // namespace
}  // namespace vk::app
