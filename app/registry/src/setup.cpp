#include "vk/app/setup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>

#include "hardware/hardware_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/temp_sweep.hpp"

namespace vk::app {

namespace {

// The image was read whole for its digest; its pages come back from the executable should a
// later placement read it again, so the process need not keep them.
void release_helper_image_pages() {
  const auto image = net_helper_image();
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(image.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + image.size()) & ~(page - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

void start_stored_net_helper(AppState& state) {
  // Failures are silent at start: the slot stays empty and every caller reports its own error
  // for a missing helper.
  // A build without a carried helper has nothing to place (and nothing it could pin).
  if (net_helper_image().empty()) return;
  // Held while the helper is placed and started: a command that needs the helper meanwhile waits
  // for it instead of finding the slot empty. Poisoned: no helper is started, the slot stays.
  auto guard = lock_net_helper_client(state);
  if (!guard) return;
  auto placed = place_net_helper();
  release_helper_image_pages();
  if (!placed) return;
  // The placed copy is checked again and started by the client itself.
  close(placed->fd);
  auto client = start_net_helper(placed->path);
  if (!client) return;
  (**guard).reset();
  **guard = std::move(*client);
}

void setup_app(std::shared_ptr<AppState> state, std::shared_ptr<ClipboardService> clipboard,
               std::shared_ptr<AppHandle> app) {
  // First, once per process: the watcher that tells the page which security keys are attached.
  (void)start_hw_key_watcher_thread(app);
  trace_startup_step("set-up: security-key watcher started");
  // The sign-in's touch step asks the attached security key from now on.
  install_hardware_login_factor();
  // Placing the helper writes and checks a copy of its image and waits for its greeting: on a
  // thread of its own, beside the first page rather than in front of it on the main thread.
  if (state) {
    try {
      std::thread([state] {
        start_stored_net_helper(*state);
        trace_startup_step("set-up: network helper placed and started");
      }).detach();
    } catch (const std::system_error&) {
      // No thread: placed here, as before.
      start_stored_net_helper(*state);
    }
  }
  // Idle, suspend and session-lock locking; each thread holds its own references.
  start_lock_down_threads(ShellRefs{std::move(state), std::move(clipboard), std::move(app)});
  trace_startup_step("set-up: lock monitors started");
  // Leftover carrier temporaries in the home folder and the user's document folders.
  const auto home = home_folder();
  if (!home) return;
  sweep_stale_temp_files(*home, false, 0);
  const auto folders = read_user_folders(*home);
  if (folders.documents) sweep_stale_temp_files(*folders.documents, true, 4);
  if (folders.desktop) sweep_stale_temp_files(*folders.desktop, true, 5);
  if (folders.downloads) sweep_stale_temp_files(*folders.downloads, true, 3);
  trace_startup_step("set-up: temporaries swept");
}

}  // namespace vk::app
