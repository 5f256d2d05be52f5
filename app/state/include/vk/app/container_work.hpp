// Long work on the mounted hidden-vault container (adding, copying, moving or exporting a file)
// announces itself here for as long as it holds the container. Ending the hidden-vault session
// (lock, close, expiry) raises the session epoch, which every such work reads between chunks: it
// then stops at the next one, drops its unsaved changes and the container's keys itself and lets
// go. The lock-down waits for that, up to a bound, instead of waiting on the container's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "vk/app/app_state.hpp"

namespace vk::app {

class ContainerWork {
 public:
  // Work of the session that was current at `epoch` (read before the session was looked up).
  // The test hook of test builds sees 0 chunks here.
  ContainerWork(AppState& state, std::uint64_t epoch);
  ContainerWork(const ContainerWork&) = delete;
  ContainerWork& operator=(const ContainerWork&) = delete;
  ~ContainerWork();

  // The session this work belongs to has ended: stop before touching the container again.
  [[nodiscard]] bool stop_requested() const;
  // Between two chunks: stop_requested(), after the test hook of test builds has run.
  [[nodiscard]] bool stop_between_chunks();
  // After the work saved its change (the test hook of test builds sees kSavedChunks).
  void saved();
  static constexpr std::uint64_t kSavedChunks = UINT64_MAX;

 private:
  AppState& state_;
  std::uint64_t epoch_;
  std::uint64_t chunks_ = 0;
};

// Waits until no ContainerWork of `state` runs, at most `limit`; true when none runs.
[[nodiscard]] bool wait_for_container_work(AppState& state, std::chrono::nanoseconds limit);

#ifdef VORNAKITE_TEST_HOOKS
// Called between chunks of every ContainerWork with the number of chunks done so far (none: no
// hook). Tests hold a copy in the middle with it.
void set_container_work_hook(std::function<void(AppState&, std::uint64_t chunks)> hook);
#endif

}  // namespace vk::app
