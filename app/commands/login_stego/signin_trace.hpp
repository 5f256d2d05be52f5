// Stamps of the sign-in's stages on the start-up trace: test builds started with
// VORNAKITE_TEST_STARTUP_TRACE=1 write "vk-trace <seconds> sign-in <stage>" to standard error, so
// that the sign-in benchmark and a run of the real window show where the step's time goes.
// Otherwise nothing happens.
#pragma once

#include <string>
#include <string_view>

#include "vk/app/startup.hpp"

namespace vk::app {

inline void trace_signin_stage([[maybe_unused]] std::string_view stage) {
#if defined(VORNAKITE_TEST_HOOKS)
  std::string line = "sign-in ";
  line += stage;
  trace_startup_step(line);
#endif
}

}  // namespace vk::app
