// The prepared Argon2id memory and its derivation with every allocation made to fail in turn. The
// global operator new and delete are replaced for this whole binary (hence a binary of its own):
// every replaceable form, the nothrow ones included, goes through the same allocate and free, or
// the sanitizer's own nothrow new (which the standard library's temporary buffers use) would be
// freed by the free() below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"

#if defined(VORNAKITE_TEST_HOOKS)
// Allocation failing on demand, on the calling thread only: the n-th allocation from the moment it
// is asked for fails (std::bad_alloc, or nullptr from a nothrow form). The threads the code under
// test starts allocate as usual.
namespace {
thread_local unsigned t_failing_in = 0;
thread_local bool t_failed = false;

void* allocate(std::size_t n, std::size_t align) {
  if (t_failing_in != 0 && --t_failing_in == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  void* p =
      align <= alignof(std::max_align_t)
          ? std::malloc(n == 0 ? 1 : n)
          : std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(std::size_t n, std::size_t align) noexcept {
  try {
    return allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate(n, 0);
}
void* operator new[](std::size_t n) {
  return allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace vk::crypto {
namespace {

// The n-th allocation of this thread from now fails (0: none does).
void fail_allocation(unsigned n) {
  t_failing_in = n;
  t_failed = false;
}
bool allocation_failed() {
  return t_failed;
}

class Argon2PreparedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = testing::set_argon2_system_calls(testing::real_argon2_system_calls());
  }
  void TearDown() override { testing::set_argon2_system_calls(previous_); }
  testing::Argon2SystemCalls previous_{};
};

// Each allocation of a prepare and of the derivation that takes its region made to fail in turn
// (the first, then the second, ...) until a run meets none: no exception may leave them, and no
// mapping or thread may outlive them; a run that still succeeds gives the right tag.
TEST_F(Argon2PreparedMemoryTest, AnAllocationFailingAnywhereLeavesNoMappingNorThread) {
  const Bytes password = {'p', 'w'}, salt(16, 9);
  const argon2::Options options{.fill = argon2::best_fill(), .max_threads = 4};
  const argon2::Inputs inputs{password, salt, {}, {}, 8 * 1024, 2, 4};
  Bytes expected(32);
  ASSERT_TRUE(argon2::derive(inputs, expected, options));
  for (unsigned failing = 1;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    Bytes tag(32);
    std::optional<bool> derived;
    fail_allocation(failing);
    try {
      auto memory = argon2::Memory::prepare(inputs.memory_kib, inputs.lanes, options, 6);
      derived = argon2::derive(inputs, tag, options, std::move(memory)).has_value();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = allocation_failed();
    fail_allocation(0);
    ASSERT_TRUE(derived.has_value()) << "an exception left the derivation";
    if (*derived) {
      EXPECT_EQ(tag, expected);
    }
    EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
    EXPECT_EQ(testing::argon2_running_threads(), 0u);
    if (!failed) break;
  }
}

}  // namespace
}  // namespace vk::crypto
#endif
