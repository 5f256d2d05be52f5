// Large output buffers of the media conversions (a repackaged video, decoded audio) are hundreds
// of megabytes written once from front to back; large pages spare a page fault per 4 KiB.
#pragma once

#include <sys/mman.h>

#include <cstdint>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media::detail {

// Only advice: where the kernel refuses it nothing changes. Covers the reserved capacity.
inline void advise_large_pages(vk::memory::SecureBytes& out) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kLargePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vk::media::detail
