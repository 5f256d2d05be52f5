// The setup step at start: starts the network helper, starts the threads that lock the vault by
// themselves and sweeps leftover carrier temporaries. The sandbox and the hardening run earlier,
// first thing in main (see sandbox.hpp), so those threads run confined.
#pragma once

#include <memory>

#include "vk/app/app_state.hpp"

namespace vk::app {

class ClipboardService;
class AppHandle;

// The shell builds the state, the clipboard service and the handle before it calls this.
void setup_app(std::shared_ptr<AppState> state, std::shared_ptr<ClipboardService> clipboard,
               std::shared_ptr<AppHandle> app);

// Places the helper, starts it and stores the client into `net_helper_client` (dropping a client
// stored there before), holding the slot's lock throughout so that callers wait for the helper.
// Any failure leaves the slot as it was, without a message.
void start_stored_net_helper(AppState& state);

}  // namespace vk::app
