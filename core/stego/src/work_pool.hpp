// The picture layer's own small thread pool. Encoding a large picture is split into pieces that
// run side by side; the pool is separate from the command runtime's pools, so a picture never
// waits behind commands and commands never wait behind a picture.
#pragma once

#include <cstddef>
#include <functional>

namespace vk::stego::detail {

// Threads the pool uses at most (the calling thread included): the machine's cores, capped.
[[nodiscard]] unsigned pool_threads() noexcept;

// Runs task(0) .. task(count - 1) on at most `threads` threads, the calling thread among them,
// and returns when every task has finished. Tasks must not throw. Several callers may run at once;
// they share the pool's workers.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task);

}  // namespace vk::stego::detail
