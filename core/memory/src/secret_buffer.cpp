#include "vk/memory/secret_buffer.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "vk/memory/testing.hpp"

namespace vk::memory {
namespace {

// The system calls sit behind a table so that tests can simulate lock limits and odd page sizes.
struct Calls {
  int (*mlock)(const void*, std::size_t);
  int (*munlock)(const void*, std::size_t);
  int (*madvise)(void*, std::size_t, int);
  long (*page_size)();
  int (*sched_yield)();
};

long system_page_size() { return sysconf(_SC_PAGESIZE); }

constexpr Calls kRealCalls{::mlock, ::munlock, ::madvise, system_page_size, ::sched_yield};

#if defined(VORNAKITE_TEST_HOOKS)
Calls g_calls = kRealCalls;
const Calls& calls() { return g_calls; }
#else
const Calls& calls() { return kRealCalls; }
#endif

constexpr int kMaxLockAttempts = 8;
constexpr int kDontDump = 16;  // MADV_DONTDUMP
static_assert(MADV_DONTDUMP == kDontDump);

std::uintptr_t page_size() {
  const long reported = calls().page_size();
  if (reported <= 0 || (reported & (reported - 1)) != 0) return 4096;
  return static_cast<std::uintptr_t>(reported);
}

// Page start address -> number of locked buffers that cover it.
struct Registry {
  std::mutex lock;
  std::map<std::uintptr_t, std::size_t> pages;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives for the whole process, never destroyed
  return *instance;
}

enum class LockOutcome { Locked, NotLocked, Failed };

LockOutcome lock_secret_pages(const void* address, std::size_t length) {
  if (length == 0) return LockOutcome::NotLocked;
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  for (int attempt = 1;; ++attempt) {
    if (calls().mlock(address, length) == 0) break;
    const int error = errno;
    if (error == EPERM || error == ENOMEM) return LockOutcome::NotLocked;
    if (error != EAGAIN) return LockOutcome::Failed;
    if (attempt == kMaxLockAttempts) return LockOutcome::NotLocked;
    calls().sched_yield();
  }
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  for (std::uintptr_t p = start & ~(page - 1); p < start + length; p += page) {
    ++reg.pages[p];
  }
  return LockOutcome::Locked;
}

void mark_dont_dump(void* address, std::size_t length) {
  if (length == 0) return;
  const std::uintptr_t page = page_size();
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t start = a & ~(page - 1);
  const std::uintptr_t end = (a + length + page - 1) & ~(page - 1);
  (void)calls().madvise(reinterpret_cast<void*>(start), end - start, kDontDump);
}

void unlock_secret_pages(const void* address, std::size_t length) {
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  for (std::uintptr_t p = start & ~(page - 1); p < start + length; p += page) {
    auto it = reg.pages.find(p);
    if (it == reg.pages.end()) continue;
    if (--it->second == 0) {
      reg.pages.erase(it);
      (void)calls().munlock(reinterpret_cast<const void*>(p), page);
    }
  }
}

// ---- Large blocks --------------------------------------------------------------------------
// A large block is a private anonymous mapping rounded up to whole pages; no other buffer shares
// its pages, so it is locked and unlocked as one range and never enters the page registry.

constexpr std::size_t kCacheMaxBlocks = 8;
constexpr std::size_t kCacheMaxBytes = std::size_t{8} << 20;

// The bytes the cache may keep locked: a quarter of the lock limit, at most kCacheMaxBytes.
std::size_t cache_byte_limit() {
  static const std::size_t limit = [] {
    rlimit r{};
    if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return std::size_t{0};
    if (r.rlim_cur == RLIM_INFINITY) return kCacheMaxBytes;
    return static_cast<std::size_t>(std::min<rlim_t>(r.rlim_cur / 4, kCacheMaxBytes));
  }();
  return limit;
}

// Released large blocks: every byte zero, every page still locked, no-dump advice in place.
struct BlockCache {
  struct Block {
    std::uint8_t* data;
    std::size_t capacity;
  };
  std::mutex lock;
  std::vector<Block> blocks;
  std::size_t bytes = 0;
};

// A child process does not inherit memory locks: across fork the cache is held still, and the
// child forgets its copy of the blocks, which are no longer locked there.
void hold_cache_for_fork();
void release_cache_after_fork();
void forget_cache_in_child();

BlockCache& block_cache() {
  static BlockCache* instance = [] {
    auto* cache = new BlockCache();  // lives for the whole process, never destroyed
    (void)pthread_atfork(hold_cache_for_fork, release_cache_after_fork, forget_cache_in_child);
    return cache;
  }();
  return *instance;
}

void hold_cache_for_fork() { block_cache().lock.lock(); }
void release_cache_after_fork() { block_cache().lock.unlock(); }
void forget_cache_in_child() {
  BlockCache& cache = block_cache();
  for (const auto& b : cache.blocks) (void)::munmap(b.data, b.capacity);
  cache.blocks.clear();
  cache.bytes = 0;
  cache.lock.unlock();
}

void unmap_block(std::uint8_t* data, std::size_t capacity, bool locked) noexcept {
  if (locked) (void)calls().munlock(data, capacity);
  (void)::munmap(data, capacity);
}

// Unlocks and unmaps every cached block; returns whether there was one.
bool drain_block_cache() noexcept {
  std::vector<BlockCache::Block> taken;
  {
    BlockCache& cache = block_cache();
    std::lock_guard guard(cache.lock);
    taken.swap(cache.blocks);
    cache.bytes = 0;
  }
  for (const auto& b : taken) unmap_block(b.data, b.capacity, true);
  return !taken.empty();
}

// The cached block that fits n best, when one is no more than half as large again as n.
std::optional<BlockCache::Block> take_cached_block(std::size_t n) {
  BlockCache& cache = block_cache();
  std::lock_guard guard(cache.lock);
  auto best = cache.blocks.end();
  for (auto it = cache.blocks.begin(); it != cache.blocks.end(); ++it) {
    if (it->capacity < n || it->capacity - n > n / 2) continue;
    if (best == cache.blocks.end() || it->capacity < best->capacity) best = it;
  }
  if (best == cache.blocks.end()) return std::nullopt;
  const BlockCache::Block block = *best;
  cache.blocks.erase(best);
  cache.bytes -= block.capacity;
  return block;
}

// Keeps a wiped, locked block for reuse; false when the cache is full.
bool cache_block(std::uint8_t* data, std::size_t capacity) noexcept {
  BlockCache& cache = block_cache();
  std::lock_guard guard(cache.lock);
  if (cache.blocks.size() >= kCacheMaxBlocks || capacity > cache_byte_limit() ||
      cache.bytes > cache_byte_limit() - capacity) {
    return false;
  }
  cache.blocks.push_back({data, capacity});
  cache.bytes += capacity;
  return true;
}

LockOutcome lock_block(const void* address, std::size_t length) {
  for (int attempt = 1;; ++attempt) {
    if (calls().mlock(address, length) == 0) return LockOutcome::Locked;
    const int error = errno;
    if (error == EPERM || error == ENOMEM) return LockOutcome::NotLocked;
    if (error != EAGAIN) return LockOutcome::Failed;
    if (attempt == kMaxLockAttempts) return LockOutcome::NotLocked;
    calls().sched_yield();
  }
}

std::uint8_t* zeroed_block(std::size_t n) {
  if (n > static_cast<std::size_t>(PTRDIFF_MAX)) std::abort();  // capacity overflow
  void* block = std::calloc(n, 1);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(block);
}

}  // namespace

void secure_zero(void* p, std::size_t n) noexcept {
  // explicit_bzero is never optimised away and runs at memset speed; the byte loop through a
  // volatile pointer made wiping large plain-text buffers the slowest step of a read.
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

struct BufferFactory {
  // Wraps a block that already holds its bytes: lock step, then no-dump advice.
  static SecretBuffer finish(std::uint8_t* block, std::size_t n) {
    LockOutcome outcome = lock_secret_pages(block, n);
    // Locked pages the block cache keeps may be what the limit is missing: give them back.
    if (outcome == LockOutcome::NotLocked && drain_block_cache()) {
      outcome = lock_secret_pages(block, n);
    }
    mark_dont_dump(block, n);
    return SecretBuffer(block, n, n, outcome == LockOutcome::Locked);
  }

  // A zero-filled large block: a cached one when one fits, else a fresh locked mapping.
  static SecretBuffer large(std::size_t n) {
    if (auto cached = take_cached_block(n)) {
      return SecretBuffer(cached->data, n, cached->capacity, true, true);
    }
    const std::uintptr_t page = page_size();
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) - page) std::abort();  // capacity overflow
    const std::size_t capacity = (n + page - 1) & ~(page - 1);
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* block = static_cast<std::uint8_t*>(mapped);
    LockOutcome outcome = lock_block(block, capacity);
    if (outcome == LockOutcome::NotLocked && drain_block_cache()) {
      outcome = lock_block(block, capacity);
    }
    mark_dont_dump(block, capacity);
    return SecretBuffer(block, n, capacity, outcome == LockOutcome::Locked, true);
  }
};

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : capacity_(other.capacity_),
      data_(other.data_),
      length_(other.length_),
      locked_(other.locked_),
      mapped_(other.mapped_) {
  other.capacity_ = 0;
  other.data_ = nullptr;
  other.length_ = 0;
  other.locked_ = false;
  other.mapped_ = false;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    capacity_ = other.capacity_;
    data_ = other.data_;
    length_ = other.length_;
    locked_ = other.locked_;
    mapped_ = other.mapped_;
    other.capacity_ = 0;
    other.data_ = nullptr;
    other.length_ = 0;
    other.locked_ = false;
    other.mapped_ = false;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) secure_zero(data_, capacity_);
  if (mapped_) {
    // Wiped above, so a cached block is all zero, as a fresh allocation must be.
    if (!locked_ || !cache_block(data_, capacity_)) unmap_block(data_, capacity_, locked_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    locked_ = false;
    mapped_ = false;
    return;
  }
  const std::size_t previous_length = length_;
  length_ = 0;
  if (previous_length != 0 && locked_) unlock_secret_pages(data_, previous_length);
  if (capacity_ > 0) std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  locked_ = false;
}

// ---- Growing buffers ------------------------------------------------------------------------

namespace {

std::size_t system_page() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t whole_pages(std::size_t n) {
  const std::size_t page = system_page();
  if (n > static_cast<std::size_t>(PTRDIFF_MAX) - page) throw std::bad_alloc();
  return (n + page - 1) & ~(page - 1);
}

}  // namespace

GrowingSecretBuffer::GrowingSecretBuffer(GrowingSecretBuffer&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.capacity_ = 0;
}

GrowingSecretBuffer& GrowingSecretBuffer::operator=(GrowingSecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

GrowingSecretBuffer::~GrowingSecretBuffer() { release(); }

void GrowingSecretBuffer::release() noexcept {
  if (data_ == nullptr) return;
  // Only the bytes added were ever written; the pages past them were never touched, and wiping
  // them would make the kernel supply every one.
  secure_zero(data_, length_);
  (void)::munmap(data_, capacity_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

void GrowingSecretBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const std::size_t capacity = whole_pages(n);
  void* block;
  if (data_ == nullptr) {
    block = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The pages move with the mapping (the old range holds none afterwards): nothing is copied.
    block = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (block == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(block);
  capacity_ = capacity;
  // The advice stays with the mapping as it grows or moves; given again, it is the same.
  (void)calls().madvise(data_, capacity_, kDontDump);
}

std::uint8_t* GrowingSecretBuffer::extend(std::size_t n) {
  if (n > static_cast<std::size_t>(PTRDIFF_MAX) - length_) throw std::bad_alloc();
  if (length_ + n > capacity_) {
    const std::size_t doubled =
        capacity_ > static_cast<std::size_t>(PTRDIFF_MAX) / 2 ? capacity_ : 2 * capacity_;
    reserve(std::max(length_ + n, std::max(doubled, kPooledBlockMin)));
  }
  std::uint8_t* at = data_ + length_;
  length_ += n;
  return at;
}

SecretBuffer GrowingSecretBuffer::finish() {
  if (length_ == 0) {
    release();
    return SecretBuffer();
  }
  const std::size_t used = whole_pages(length_);
  if (used < capacity_) (void)::munmap(data_ + used, capacity_ - used);
  LockOutcome outcome = lock_block(data_, used);
  if (outcome == LockOutcome::NotLocked && drain_block_cache()) outcome = lock_block(data_, used);
  SecretBuffer finished(data_, length_, used, outcome == LockOutcome::Locked, true);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  return finished;
}

SecretBuffer alloc_secret_buffer(std::size_t n) {
  if (n == 0) return SecretBuffer();
  if (n >= kPooledBlockMin) return BufferFactory::large(n);
  return BufferFactory::finish(zeroed_block(n), n);
}

std::expected<SecretBuffer, MemoryError> alloc_secret_buffer_strict(std::size_t n) {
  SecretBuffer buffer = alloc_secret_buffer(n);
  if (n > 0 && !buffer.locked()) {
    return std::unexpected(MemoryError{MemoryErrorKind::LockUnavailable, {}});
  }
  return buffer;
}

SecretBuffer copy_secret_from_slice(std::span<const std::uint8_t> bytes) {
  SecretBuffer buffer = alloc_secret_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

SecretBuffer copy_secret_from_slice(std::string_view text) {
  return copy_secret_from_slice(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<SecretBuffer, MemoryError> copy_secret_from_slice_strict(
    std::span<const std::uint8_t> bytes) {
  auto buffer = alloc_secret_buffer_strict(bytes.size());
  if (!buffer) return buffer;
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

SecretBuffer clone_secret_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return SecretBuffer();
  if (bytes.size() > static_cast<std::size_t>(PTRDIFF_MAX)) std::abort();
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes.data(), bytes.size());
  return BufferFactory::finish(block, bytes.size());
}

SecretBuffer adopt_vec_as_secret(std::vector<std::uint8_t>&& bytes) {
  SecretBuffer buffer = copy_secret_from_slice(std::span<const std::uint8_t>(bytes));
  // Wipe the whole block the vector owns, spare capacity included, before it is freed.
  bytes.resize(bytes.capacity());
  secure_zero(bytes.data(), bytes.size());
  std::vector<std::uint8_t>().swap(bytes);
  return buffer;
}

SecretBuffer duplicate(const SecretBuffer& source) { return copy_secret_from_slice(source.bytes()); }

std::string MemoryError::message() const { return format_memory_error(*this); }

std::string format_memory_error(const MemoryError& error) {
  switch (error.kind) {
    case MemoryErrorKind::AllocationFailed: return "memory allocation failed: " + error.detail;
    case MemoryErrorKind::LockFailed: return "failed to lock memory: " + error.detail;
    case MemoryErrorKind::LockUnavailable: return "memory lock unavailable";
    case MemoryErrorKind::UnlockFailed: return "failed to unlock memory: " + error.detail;
    case MemoryErrorKind::PlatformError: return "platform error: " + error.detail;
    case MemoryErrorKind::InvalidSize: return "invalid buffer size: " + error.detail;
    case MemoryErrorKind::Unsupported: return "operation not supported: " + error.detail;
  }
  return "memory error";
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {

SystemCalls real_system_calls() {
  return {kRealCalls.mlock, kRealCalls.munlock, kRealCalls.madvise, kRealCalls.page_size,
          kRealCalls.sched_yield};
}

SystemCalls set_system_calls(const SystemCalls& replacement) {
  // Cached blocks were locked through the calls in force so far: release them through those.
  (void)drain_block_cache();
  SystemCalls previous{g_calls.mlock, g_calls.munlock, g_calls.madvise, g_calls.page_size,
                       g_calls.sched_yield};
  g_calls = Calls{replacement.mlock, replacement.munlock, replacement.madvise,
                  replacement.page_size, replacement.sched_yield};
  return previous;
}

std::size_t registry_count(std::uintptr_t page) {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  auto it = reg.pages.find(page);
  return it == reg.pages.end() ? 0 : it->second;
}

std::size_t cached_block_count() {
  BlockCache& cache = block_cache();
  std::lock_guard guard(cache.lock);
  return cache.blocks.size();
}

void drop_cached_blocks() { (void)drain_block_cache(); }

std::size_t registry_size() {
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  return reg.pages.size();
}

}  // namespace testing
#endif

}  // namespace vk::memory
