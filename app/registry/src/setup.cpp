#include "vk/app/setup.hpp"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>

#include "hardware/hardware_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/image_pages.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/temp_sweep.hpp"

namespace vk::app {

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
  std::unique_ptr<NetHelperProcessClient> client;
  if (placed) {
    // The placed copy is checked again and started by the client itself.
    close(placed->fd);
    if (auto started = start_net_helper(placed->path)) client = std::move(*started);
  }
  // The image was read whole, for its digest by the placement and for the client's pin; not
  // read again unless a later placement needs it.
  release_image_pages(net_helper_image());
  if (!client) return;
  (**guard).reset();
  **guard = std::move(client);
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
