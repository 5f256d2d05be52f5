#include "vk/app/setup.hpp"

#include <unistd.h>

#include "vk/app/helper_placement.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/temp_sweep.hpp"

namespace vk::app {

void setup_app(std::shared_ptr<AppState> state, std::shared_ptr<ClipboardService> clipboard,
               std::shared_ptr<AppHandle> app) {
  // The helper file is placed and checked here; starting it (through the launcher, from the
  // checked descriptor) belongs to the helper channel. Failures are silent at start.
  if (!net_helper_image().empty()) {
    if (auto placed = place_net_helper()) close(placed->fd);
  }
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
