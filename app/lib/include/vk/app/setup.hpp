// The setup step at start: starts the network helper and sweeps leftover carrier temporaries.
// The sandbox and the hardening run earlier, first thing in main (see sandbox.hpp).
#pragma once

#include "vk/app/app_state.hpp"

namespace vk::app {

void setup_app(AppState& state);

// Places the helper, starts it and stores the client into `net_helper_client` (dropping a client
// stored there before). Any failure leaves the slot as it was, without a message.
void start_stored_net_helper(AppState& state);

}  // namespace vk::app
