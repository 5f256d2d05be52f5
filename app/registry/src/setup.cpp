#include "vk/app/setup.hpp"

#include <unistd.h>

#include "hardware/hardware_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/temp_sweep.hpp"

namespace vk::app {

void start_stored_net_helper(AppState& state) {
  // Failures are silent at start: the slot stays empty and every caller reports its own error
  // for a missing helper.
  // A build without a carried helper has nothing to place (and nothing it could pin).
  if (net_helper_image().empty()) return;
  auto placed = place_net_helper();
  if (!placed) return;
  // The placed copy is checked again and started by the client itself.
  close(placed->fd);
  auto client = start_net_helper(placed->path);
  if (!client) return;
  auto guard = lock_net_helper_client(state);
  if (!guard) return;  // poisoned: the new client is dropped (and shut down) instead
  (**guard).reset();
  **guard = std::move(*client);
}

void setup_app(std::shared_ptr<AppState> state, std::shared_ptr<ClipboardService> clipboard,
               std::shared_ptr<AppHandle> app) {
  // First, once per process: the watcher that tells the page which security keys are attached.
  (void)start_hw_key_watcher_thread(app);
  // The sign-in's touch step asks the attached security key from now on.
  install_hardware_login_factor();
  if (state) start_stored_net_helper(*state);
  // Idle, suspend and session-lock locking; each thread holds its own references.
  start_lock_down_threads(ShellRefs{std::move(state), std::move(clipboard), std::move(app)});
  // Leftover carrier temporaries in the home folder and the user's document folders.
  const auto home = home_folder();
  if (!home) return;
  sweep_stale_temp_files(*home, false, 0);
  const auto folders = read_user_folders(*home);
  if (folders.documents) sweep_stale_temp_files(*folders.documents, true, 4);
  if (folders.desktop) sweep_stale_temp_files(*folders.desktop, true, 5);
  if (folders.downloads) sweep_stale_temp_files(*folders.downloads, true, 3);
}

}  // namespace vk::app
