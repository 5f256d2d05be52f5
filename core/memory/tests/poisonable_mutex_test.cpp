#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "vk/sync/poisonable_mutex.hpp"

namespace vk {
namespace {

TEST(PoisonableMutexTest, ExceptionWhileHeldPoisons) {
  PoisonableMutex<int> m(1);
  EXPECT_THROW(
      {
        auto guard = m.lock();
        *guard = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  // The lock is free again and the half-changed value is still reachable (for wiping).
  auto guard = m.lock();
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonableMutexTest, NormalUseAndCatchInsideDoNotPoison) {
  PoisonableMutex<std::vector<int>> m;
  {
    auto guard = m.lock();
    guard->push_back(1);
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.poisoned());
  // A guard taken during unwinding of an unrelated exception does not poison on normal exit.
  try {
    struct Unwinder {
      PoisonableMutex<std::vector<int>>& m;
      ~Unwinder() { auto g = m.lock(); g->push_back(2); }
    } u{m};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.lock()->size(), 2u);
}

TEST(PoisonableMutexTest, SerializesThreads) {
  PoisonableMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*m.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), 80000);
}

}  // namespace
}  // namespace vk
