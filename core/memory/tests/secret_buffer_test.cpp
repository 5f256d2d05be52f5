#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/testing.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::memory {
namespace {

// Counting stand-ins for the system calls, so the lock and unlock rules can be checked exactly.
struct FakeCalls {
  static inline int mlock_calls = 0, munlock_calls = 0, madvise_calls = 0, yields = 0;
  static inline int mlock_errno = 0;  // 0: succeed
  static inline long page = 4096;
  static inline std::vector<std::uintptr_t> unlocked;
  static inline std::vector<std::pair<std::uintptr_t, std::size_t>> advised;

  static int mlock(const void*, std::size_t) {
    ++mlock_calls;
    if (mlock_errno != 0) {
      errno = mlock_errno;
      return -1;
    }
    return 0;
  }
  // The buffer being released; release must have zeroed it before the first unlock.
  static inline const std::uint8_t* watched = nullptr;
  static inline std::size_t watched_len = 0;
  static inline bool saw_secret_at_unlock = false;
  static int munlock(const void* p, std::size_t) {
    ++munlock_calls;
    for (std::size_t i = 0; watched != nullptr && i < watched_len; ++i)
      if (watched[i] != 0) saw_secret_at_unlock = true;
    unlocked.push_back(reinterpret_cast<std::uintptr_t>(p));
    return 0;
  }
  static int madvise(void* p, std::size_t n, int) {
    ++madvise_calls;
    advised.emplace_back(reinterpret_cast<std::uintptr_t>(p), n);
    return 0;
  }
  static long page_size() { return page; }
  static int sched_yield() {
    ++yields;
    return 0;
  }
};

class FakeSyscallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCalls::mlock_calls = FakeCalls::munlock_calls = FakeCalls::madvise_calls = FakeCalls::yields = 0;
    FakeCalls::mlock_errno = 0;
    FakeCalls::page = 4096;
    FakeCalls::unlocked.clear();
    FakeCalls::advised.clear();
    previous_ = testing::set_system_calls({FakeCalls::mlock, FakeCalls::munlock, FakeCalls::madvise,
                                           FakeCalls::page_size, FakeCalls::sched_yield});
  }
  void TearDown() override { testing::set_system_calls(previous_); }
  testing::SystemCalls previous_{};
};

std::uintptr_t page_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095}; }

TEST_F(FakeSyscallTest, EmptyBufferMakesNoSystemCall) {
  {
    SecretBuffer b = alloc_secret_buffer(0);
    EXPECT_FALSE(b.locked());
    EXPECT_EQ(b.data(), nullptr);
    auto strict = alloc_secret_buffer_strict(0);
    ASSERT_TRUE(strict);
    auto strict_copy = copy_secret_from_slice_strict({});
    ASSERT_TRUE(strict_copy);
  }
  EXPECT_EQ(FakeCalls::mlock_calls + FakeCalls::munlock_calls + FakeCalls::madvise_calls, 0);
}

TEST_F(FakeSyscallTest, SharedPageStaysLockedUntilLastBufferGoes) {
  // Two small buffers carved from one page-aligned region share their page in the registry.
  auto a = std::make_unique<SecretBuffer>(alloc_secret_buffer(16));
  auto b = std::make_unique<SecretBuffer>(alloc_secret_buffer(16));
  ASSERT_TRUE(a->locked() && b->locked());
  const auto pa = page_of(a->data()), pb = page_of(b->data());
  if (pa != pb) GTEST_SKIP() << "allocator placed the two blocks on different pages";
  EXPECT_EQ(testing::registry_count(pa), 2u);
  a.reset();
  EXPECT_EQ(testing::registry_count(pa), 1u);
  EXPECT_EQ(FakeCalls::munlock_calls, 0);
  b.reset();
  EXPECT_EQ(testing::registry_count(pa), 0u);
  EXPECT_EQ(FakeCalls::munlock_calls, 1);
  EXPECT_EQ(FakeCalls::unlocked.back(), pa);
}

TEST_F(FakeSyscallTest, ThreePageBufferRegistersAndUnlocksEachPage) {
  const std::size_t before = testing::registry_size();
  {
    // Over two pages of length starting inside a page always touches exactly three pages.
    SecretBuffer b = alloc_secret_buffer(2 * 4096 + 1);
    const auto first = page_of(b.data());
    const auto last = page_of(b.data() + b.size() - 1);
    const std::size_t pages = (last - first) / 4096 + 1;
    EXPECT_EQ(testing::registry_size(), before + pages);
    for (std::uintptr_t p = first; p <= last; p += 4096) EXPECT_EQ(testing::registry_count(p), 1u);
    // The no-dump advice covers whole pages around the range.
    ASSERT_EQ(FakeCalls::advised.size(), 1u);
    EXPECT_EQ(FakeCalls::advised[0].first, first);
    EXPECT_EQ(FakeCalls::advised[0].second, pages * 4096);
    FakeCalls::unlocked.clear();
    b = SecretBuffer();
    EXPECT_EQ(FakeCalls::unlocked.size(), pages);
  }
  EXPECT_EQ(testing::registry_size(), before);
}

TEST_F(FakeSyscallTest, ReleaseZeroesEveryByteBeforeUnlocking) {
  {
    SecretBuffer b = copy_secret_from_slice(std::string(5000, '\x5a'));
    FakeCalls::watched = b.data();
    FakeCalls::watched_len = b.size();
    FakeCalls::saw_secret_at_unlock = false;
  }
  FakeCalls::watched = nullptr;
  EXPECT_GE(FakeCalls::munlock_calls, 1);
  EXPECT_FALSE(FakeCalls::saw_secret_at_unlock);
}

TEST_F(FakeSyscallTest, LockLimitZeroGivesUnlockedLenientAndRefusedStrict) {
  FakeCalls::mlock_errno = EPERM;
  SecretBuffer lenient = copy_secret_from_slice(std::string_view("secret"));
  EXPECT_FALSE(lenient.locked());
  EXPECT_EQ(lenient.view(), "secret");
  EXPECT_EQ(FakeCalls::mlock_calls, 1);
  EXPECT_EQ(FakeCalls::yields, 0);
  auto strict = alloc_secret_buffer_strict(32);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, MemoryErrorKind::LockUnavailable);
  EXPECT_EQ(strict.error().message(), "memory lock unavailable");
  const std::uint8_t secret[] = {1, 2, 3};
  auto strict_copy = copy_secret_from_slice_strict(secret);
  ASSERT_FALSE(strict_copy);
  lenient = SecretBuffer();
  EXPECT_EQ(FakeCalls::munlock_calls, 0);  // never locked, never unlocked
}

TEST_F(FakeSyscallTest, EagainRetriesEightTimesWithSevenYields) {
  FakeCalls::mlock_errno = EAGAIN;
  SecretBuffer b = alloc_secret_buffer(64);
  EXPECT_FALSE(b.locked());
  EXPECT_EQ(FakeCalls::mlock_calls, 8);
  EXPECT_EQ(FakeCalls::yields, 7);
  FakeCalls::mlock_calls = FakeCalls::yields = 0;
  EXPECT_FALSE(alloc_secret_buffer_strict(64));
  EXPECT_EQ(FakeCalls::mlock_calls, 8);
}

TEST_F(FakeSyscallTest, OtherErrorIsTreatedAsNotLocked) {
  FakeCalls::mlock_errno = EINVAL;
  SecretBuffer b = alloc_secret_buffer(8);
  EXPECT_FALSE(b.locked());
  EXPECT_EQ(FakeCalls::mlock_calls, 1);
}

TEST_F(FakeSyscallTest, OddPageSizeFallsBackTo4096) {
  for (long reported : {0L, -1L, 3000L}) {
    FakeCalls::page = reported;
    FakeCalls::advised.clear();
    SecretBuffer b = alloc_secret_buffer(10);
    ASSERT_EQ(FakeCalls::advised.size(), 1u);
    EXPECT_EQ(FakeCalls::advised[0].first % 4096, 0u);
    EXPECT_EQ(FakeCalls::advised[0].second % 4096, 0u);
  }
}

// ---- Cache of large blocks ----------------------------------------------------------------------

constexpr std::size_t kLarge = 256 * 1024;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Releases one locked large block into the cache; false when this process's lock limit leaves the
// cache no room for it.
bool cache_one(std::size_t n, const std::uint8_t** where = nullptr) {
  SecretBuffer b = alloc_secret_buffer(n);
  if (where != nullptr) *where = b.data();
  b = SecretBuffer();
  return testing::cached_block_count() == 1;
}

TEST_F(FakeSyscallTest, LargeBlockIsWipedKeptLockedAndReusedWithoutSystemCalls) {
  const std::uint8_t* block = nullptr;
  {
    SecretBuffer b = alloc_secret_buffer(kLarge);
    ASSERT_TRUE(b.locked());
    block = b.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);  // pages of its own
    std::memset(b.data(), 0xa5, b.size());
  }
  if (testing::cached_block_count() != 1) GTEST_SKIP() << "lock limit too small for the cache";
  // Wiped on release; still locked while cached.
  EXPECT_TRUE(all_zero(block, kLarge));
  EXPECT_EQ(FakeCalls::munlock_calls, 0);
  const int mlocks = FakeCalls::mlock_calls, advices = FakeCalls::madvise_calls;
  SecretBuffer again = alloc_secret_buffer(kLarge - 100);
  EXPECT_EQ(again.data(), block);
  EXPECT_TRUE(again.locked());
  EXPECT_EQ(again.size(), kLarge - 100);
  EXPECT_TRUE(all_zero(again.data(), again.size()));
  EXPECT_EQ(FakeCalls::mlock_calls, mlocks);
  EXPECT_EQ(FakeCalls::madvise_calls, advices);
  EXPECT_EQ(testing::cached_block_count(), 0u);
}

TEST_F(FakeSyscallTest, CachedBlockServesOnlySimilarSizes) {
  struct Case {
    std::size_t request;
    bool reused;
  } cases[] = {
      {kLarge, true},
      {kLarge - 4096, true},
      {kLarge * 2 / 3 + 1, true},  // the block is at most half as large again as the request
      {kLarge * 2 / 3 - 4096, false},
      {kLarge + 1, false},
      {kPooledBlockMin - 1, false},  // small buffers never take a cached block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testing::drop_cached_blocks();
    const std::uint8_t* block = nullptr;
    if (!cache_one(kLarge, &block)) GTEST_SKIP() << "lock limit too small for the cache";
    SecretBuffer b = alloc_secret_buffer(c.request);
    EXPECT_EQ(b.data() == block, c.reused);
    EXPECT_EQ(testing::cached_block_count(), c.reused ? 0u : 1u);
  }
  testing::drop_cached_blocks();
}

TEST_F(FakeSyscallTest, UnlockedLargeBlockIsUnmappedNotCached) {
  FakeCalls::mlock_errno = EPERM;
  {
    SecretBuffer b = alloc_secret_buffer(kLarge);
    EXPECT_FALSE(b.locked());
    EXPECT_FALSE(alloc_secret_buffer_strict(kLarge));
  }
  EXPECT_EQ(testing::cached_block_count(), 0u);
  EXPECT_EQ(FakeCalls::munlock_calls, 0);
}

TEST_F(FakeSyscallTest, CacheKeepsAFewBlocksAndUnlocksTheRest) {
  {
    std::vector<SecretBuffer> many;
    for (int i = 0; i < 12; ++i) many.push_back(alloc_secret_buffer(kPooledBlockMin));
  }
  const std::size_t kept = testing::cached_block_count();
  EXPECT_LE(kept, 8u);
  EXPECT_EQ(static_cast<std::size_t>(FakeCalls::munlock_calls), 12 - kept);
  testing::drop_cached_blocks();
  EXPECT_EQ(FakeCalls::munlock_calls, 12);
}

// Memory locks do not pass to a child process: a child never takes a block cached by its parent.
TEST_F(FakeSyscallTest, ForkedChildStartsWithAnEmptyCache) {
  if (!cache_one(kLarge)) GTEST_SKIP() << "lock limit too small for the cache";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(testing::cached_block_count() == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::cached_block_count(), 1u);  // the parent keeps its own
  testing::drop_cached_blocks();
}

// A lock limit counted in bytes, as the kernel counts it: the cache's locked pages must never be
// the reason a new buffer stays unlocked.
struct LimitCalls {
  static inline std::size_t limit = 0, locked = 0;
  static inline std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
  static int mlock(const void* p, std::size_t n) {
    if (locked + n > limit) {
      errno = ENOMEM;
      return -1;
    }
    locked += n;
    ranges.emplace_back(reinterpret_cast<std::uintptr_t>(p), n);
    return 0;
  }
  static int munlock(const void* p, std::size_t) {
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      if (it->first == reinterpret_cast<std::uintptr_t>(p)) {
        locked -= it->second;
        ranges.erase(it);
        break;
      }
    }
    return 0;
  }
  static int madvise(void*, std::size_t, int) { return 0; }
  static long page_size() { return 4096; }
  static int sched_yield() { return 0; }
};

TEST(SecretBufferCacheTest, LockRefusalEmptiesTheCacheAndRetries) {
  // Each request locks alone within the limit, but not beside the cached block, which it cannot
  // take over (a small buffer, a large one too small for it).
  for (std::size_t next : {std::size_t{32}, kLarge * 2 / 3 - 4096}) {
    SCOPED_TRACE(next);
    LimitCalls::locked = 0;
    LimitCalls::ranges.clear();
    LimitCalls::limit = kLarge + 16;
    const auto previous =
        testing::set_system_calls({LimitCalls::mlock, LimitCalls::munlock, LimitCalls::madvise,
                                   LimitCalls::page_size, LimitCalls::sched_yield});
    bool cached = cache_one(kLarge);
    if (cached) {
      // A second large block of a size the cached one does not serve, held beside it.
      SecretBuffer other = alloc_secret_buffer(kLarge * 2);
      EXPECT_FALSE(other.locked());  // over the limit even with the cache empty
      EXPECT_EQ(testing::cached_block_count(), 0u);
      ASSERT_TRUE(cache_one(kLarge));
      // Fits only once the cached block's pages are given back.
      SecretBuffer b = alloc_secret_buffer(next);
      EXPECT_TRUE(b.locked());
      EXPECT_EQ(testing::cached_block_count(), 0u);
    }
    testing::set_system_calls(previous);
    if (!cached) GTEST_SKIP() << "lock limit too small for the cache";
  }
}

TEST(SecretBufferTest, ConstructorsCopyAndMove) {
  const std::uint8_t bytes[] = {9, 8, 7, 6};
  SecretBuffer a = copy_secret_from_slice(bytes);
  SecretBuffer b = clone_secret_from_slice(bytes);
  std::vector<std::uint8_t> v(bytes, bytes + 4);
  v.reserve(100);
  SecretBuffer c = adopt_vec_as_secret(std::move(v));
  EXPECT_TRUE(v.empty());
  for (const SecretBuffer* s : {&a, &b, &c}) {
    ASSERT_EQ(s->size(), 4u);
    EXPECT_EQ(std::memcmp(s->data(), bytes, 4), 0);
  }
  const std::uint8_t* block = a.data();
  SecretBuffer moved = std::move(a);
  EXPECT_EQ(moved.data(), block);  // same block, no copy
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  SecretBuffer dup = duplicate(moved);
  EXPECT_NE(dup.data(), moved.data());
  EXPECT_EQ(dup.view(), moved.view());
}

// AddressSanitizer replaces mlock with a no-op, so the kernel tests reach the real calls directly.
int kernel_mlock(const void* p, std::size_t n) { return static_cast<int>(syscall(SYS_mlock, p, n)); }
int kernel_munlock(const void* p, std::size_t n) { return static_cast<int>(syscall(SYS_munlock, p, n)); }

struct KernelCalls {
  KernelCalls() {
    auto calls = testing::real_system_calls();
    calls.mlock = kernel_mlock;
    calls.munlock = kernel_munlock;
    previous = testing::set_system_calls(calls);
  }
  ~KernelCalls() { testing::set_system_calls(previous); }
  testing::SystemCalls previous;
};

TEST(SecretBufferTest, RealLockIsVisibleInSmaps) {
  KernelCalls kernel;
  // Runs as root in CI, where locking succeeds: the kernel reports the locked pages and the
  // no-dump flag ("dd") on the buffer's mapping.
  SecretBuffer b = alloc_secret_buffer(1 << 20);  // large enough for a mapping of its own
  if (!b.locked()) GTEST_SKIP() << "memory locking not permitted here";
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<std::uintptr_t>(b.data());
  std::string line;
  bool inside = false, saw_locked = false, saw_dd = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= addr && addr < hi;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Locked:", 0) == 0 && std::stoul(line.substr(7)) >= 1024) saw_locked = true;
    if (line.rfind("VmFlags:", 0) == 0 && line.find(" dd") != std::string::npos) saw_dd = true;
  }
  EXPECT_TRUE(saw_locked);
  EXPECT_TRUE(saw_dd);
}

// In a child without CAP_IPC_LOCK and with a zero lock limit, the real kernel refuses the lock:
// lenient buffers still work, strict ones are refused.
TEST(SecretBufferTest, RealLockRefusedWithoutPrivilege) {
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
    SecretBuffer lenient = copy_secret_from_slice(std::string_view("pw"));
    const bool ok = !lenient.locked() && lenient.view() == "pw" && !alloc_secret_buffer_strict(16).has_value();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZeroizingTest, SecretStringWipesInlineAndHeapText) {
  SecretString small("short");
  SecretString large(std::string(100, 'x'));
  SecretString moved(std::move(small));
  EXPECT_EQ(moved.view(), "short");
  EXPECT_TRUE(small.empty());
  // The moved-from inline buffer holds no trace of the text.
  const char* inline_buffer = small.view().data();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(inline_buffer[i], '\0');
  large.wipe();
  EXPECT_TRUE(large.empty());
}

TEST(MemoryErrorTest, DisplayTexts) {
  struct Case {
    MemoryError error;
    const char* text;
  } cases[] = {
      {{MemoryErrorKind::AllocationFailed, "a"}, "memory allocation failed: a"},
      {{MemoryErrorKind::LockFailed, "b"}, "failed to lock memory: b"},
      {{MemoryErrorKind::LockUnavailable, ""}, "memory lock unavailable"},
      {{MemoryErrorKind::UnlockFailed, "c"}, "failed to unlock memory: c"},
      {{MemoryErrorKind::PlatformError, "d"}, "platform error: d"},
      {{MemoryErrorKind::InvalidSize, "e"}, "invalid buffer size: e"},
      {{MemoryErrorKind::Unsupported, "f"}, "operation not supported: f"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_memory_error(c.error), c.text);
}

}  // namespace
}  // namespace vk::memory
