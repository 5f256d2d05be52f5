// Seams over the system calls of the page-locking code, for tests only.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <cstddef>
#include <cstdint>

namespace vk::memory::testing {

struct SystemCalls {
  int (*mlock)(const void* addr, std::size_t len);
  int (*munlock)(const void* addr, std::size_t len);
  int (*madvise)(void* addr, std::size_t len, int advice);
  long (*page_size)();
  int (*sched_yield)();
};

// Replaces the system calls; returns the previous set. Pass the result back to restore. Cached
// large blocks are released through the calls in force before the switch.
SystemCalls set_system_calls(const SystemCalls& calls);
SystemCalls real_system_calls();
// The registry's count for the page that starts at `page` (0 when absent).
std::size_t registry_count(std::uintptr_t page);
std::size_t registry_size();
// The number of released large blocks kept for reuse, and a way to give them all back.
std::size_t cached_block_count();
void drop_cached_blocks();

}  // namespace vk::memory::testing

#endif
