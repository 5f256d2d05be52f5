// The setup step at start: places the network helper and sweeps leftover carrier temporaries.
// The sandbox and the hardening run earlier, first thing in main (see sandbox.hpp).
#pragma once

namespace vk::app {

void setup_app();

}  // namespace vk::app
