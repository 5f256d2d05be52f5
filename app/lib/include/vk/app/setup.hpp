// The setup step at start: places the network helper, starts the threads that lock the vault by
// themselves and sweeps leftover carrier temporaries. The sandbox and the hardening run earlier,
// first thing in main (see sandbox.hpp), so those threads run confined.
#pragma once

#include <memory>

namespace vk::app {

class AppState;
class ClipboardService;
class AppHandle;

// The shell builds the state, the clipboard service and the handle before it calls this.
void setup_app(std::shared_ptr<AppState> state, std::shared_ptr<ClipboardService> clipboard,
               std::shared_ptr<AppHandle> app);

}  // namespace vk::app
