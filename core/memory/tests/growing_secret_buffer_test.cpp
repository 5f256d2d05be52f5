// A secret that grows as its bytes arrive: what it costs in resident memory, that its bytes
// survive every growth in order, and that it ends as a secret buffer without a copy.
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/testing.hpp"

namespace vk::memory {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// How far the resident memory rose while `run` ran (the high-water mark is set back first).
template <class Run>
std::size_t resident_rise(Run run) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::size_t before = status_bytes("VmRSS:");
  run();
  const std::size_t peak = status_bytes("VmHWM:");
  return peak > before ? peak - before : 0;
}

// AddressSanitizer replaces mlock with a no-op, so the tests of locking reach the kernel's calls.
struct KernelCalls {
  static int mlock(const void* p, std::size_t n) { return static_cast<int>(syscall(SYS_mlock, p, n)); }
  static int munlock(const void* p, std::size_t n) {
    return static_cast<int>(syscall(SYS_munlock, p, n));
  }
  KernelCalls() {
    auto calls = testing::real_system_calls();
    calls.mlock = mlock;
    calls.munlock = munlock;
    previous = testing::set_system_calls(calls);
  }
  ~KernelCalls() { testing::set_system_calls(previous); }
  testing::SystemCalls previous;
};

std::uint8_t byte_at(std::size_t at) { return static_cast<std::uint8_t>(at * 13 + (at >> 12)); }

void add(GrowingSecretBuffer& buffer, std::size_t n) {
  const std::size_t from = buffer.size();
  std::uint8_t* at = buffer.extend(n);
  ASSERT_EQ(at, buffer.data() + from);
  for (std::size_t i = 0; i < n; ++i) at[i] = byte_at(from + i);
}

bool holds_the_bytes(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != byte_at(i)) return false;
  return true;
}

// The bytes survive every growth, whether the block had room reserved or none, and whatever
// size each addition has; the finished buffer is the same block, of the length added.
TEST(GrowingSecretBufferTest, BytesSurviveEveryGrowthAndTheBlockBecomesTheSecret) {
  struct Case {
    const char* name;
    std::size_t reserved;
    std::size_t each;
    std::size_t total;
  } const cases[] = {
      {"nothing reserved, small additions", 0, 1000, 3 * kMiB + 17},
      {"too little reserved", 100'000, 65'536, 2 * kMiB},
      {"more reserved than added", 64 * kMiB, 4096, 300'000},
      {"one addition larger than a doubling", 4096, 5 * kMiB, 5 * kMiB},
      {"one byte", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowingSecretBuffer growing;
    if (c.reserved > 0) growing.reserve(c.reserved);
    while (growing.size() < c.total) add(growing, std::min(c.each, c.total - growing.size()));
    ASSERT_EQ(growing.size(), c.total);
    EXPECT_GE(growing.capacity(), c.total);
    ASSERT_TRUE(holds_the_bytes(growing.data(), c.total));
    const std::uint8_t* block = growing.data();
    SecretBuffer secret = growing.finish();
    EXPECT_EQ(secret.data(), block);
    EXPECT_EQ(secret.size(), c.total);
    EXPECT_TRUE(holds_the_bytes(secret.data(), secret.size()));
    EXPECT_EQ(growing.size(), 0u);
    EXPECT_EQ(growing.data(), nullptr);
  }
  GrowingSecretBuffer empty;
  empty.reserve(kMiB);
  EXPECT_TRUE(empty.finish().empty());
}

// A reservation is address space: a claim of 256 MiB that a few bytes follow costs a page or
// so, and so does wiping it. A growth past the reservation moves the pages rather than copying
// them, so the bytes are held once at every moment.
TEST(GrowingSecretBufferTest, OnlyTheBytesAddedCostMemory) {
  const std::size_t small = resident_rise([] {
    GrowingSecretBuffer growing;
    growing.reserve(256 * kMiB);
    add(growing, 44);
  });
  EXPECT_LT(small, 8 * kMiB) << small / kMiB << " MiB";
  const std::size_t grown = resident_rise([] {
    GrowingSecretBuffer growing;
    growing.reserve(32 * kMiB);
    while (growing.size() < 64 * kMiB) add(growing, kMiB);
    SecretBuffer secret = growing.finish();
    EXPECT_TRUE(holds_the_bytes(secret.data(), secret.size()));
  });
  EXPECT_LT(grown, 72 * kMiB) << grown / kMiB << " MiB for 64 MiB of bytes";
}

// The finished block is locked where the limit lets, and wiped when it goes:
// the block cache hands it out again all zero.
TEST(GrowingSecretBufferTest, TheFinishedBlockIsLockedAndWipedAtRelease) {
  KernelCalls kernel;
  testing::drop_cached_blocks();
  GrowingSecretBuffer growing;
  add(growing, 256 * 1024);
  SecretBuffer secret = growing.finish();
  if (!secret.locked()) GTEST_SKIP() << "memory locking not permitted here";
  const std::uint8_t* block = secret.data();
  secret = SecretBuffer();
  if (testing::cached_block_count() != 1) GTEST_SKIP() << "lock limit too small for the cache";
  SecretBuffer again = alloc_secret_buffer(256 * 1024);
  ASSERT_EQ(again.data(), block);
  std::size_t left = 0;
  for (std::size_t i = 0; i < again.size(); ++i) left += again[i] != 0;
  EXPECT_EQ(left, 0u);
}

// Without the right to lock memory (a plain user past the lock limit), the finished buffer holds
// the bytes all the same, unlocked.
TEST(GrowingSecretBufferTest, AFinishedBufferThatCannotBeLockedKeepsItsBytes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KernelCalls kernel;
    cap_t caps = cap_get_proc();
    cap_value_t lock_cap = CAP_IPC_LOCK;
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &lock_cap, CAP_CLEAR);
    cap_set_flag(caps, CAP_PERMITTED, 1, &lock_cap, CAP_CLEAR);
    cap_set_proc(caps);
    cap_free(caps);
    rlimit zero{0, 0};
    setrlimit(RLIMIT_MEMLOCK, &zero);
    GrowingSecretBuffer growing;
    for (int i = 0; i < 40; ++i) add(growing, 10'000);
    const std::uint8_t* block = growing.data();
    SecretBuffer secret = growing.finish();
    const bool ok = !secret.locked() && secret.data() == block && secret.size() == 400'000 &&
                    holds_the_bytes(secret.data(), secret.size());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vk::memory
