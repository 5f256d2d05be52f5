// Large output buffers of the media conversions (a repackaged video, decoded audio) are hundreds
// of megabytes written once from front to back; large pages spare a page fault per 4 KiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media::detail {

// Only advice: where the kernel refuses it nothing changes. Covers the reserved capacity (a
// large page is touched only where a byte is written, as a small one is).
inline void advise_large_pages(std::uint8_t* data, std::size_t capacity) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + capacity) & ~(kLargePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
inline void advise_large_pages(vk::memory::SecureBytes& out) {
  advise_large_pages(out.data(), out.capacity());
}
// A growing buffer's block is a mapping of its own, advised whole: advice on a part of it would
// split the mapping, and a split mapping cannot grow.
inline void advise_large_pages(vk::memory::GrowingSecretBuffer& out) {
  if (out.capacity() > 0) ::madvise(out.data(), out.capacity(), MADV_HUGEPAGE);
}

}  // namespace vk::media::detail
