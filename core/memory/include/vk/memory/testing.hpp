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

// Replaces the system calls; returns the previous set. Pass the result back to restore.
SystemCalls set_system_calls(const SystemCalls& calls);
SystemCalls real_system_calls();
// The registry's count for the page that starts at `page` (0 when absent).
std::size_t registry_count(std::uintptr_t page);
std::size_t registry_size();

}  // namespace vk::memory::testing

#endif
