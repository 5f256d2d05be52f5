// What the platform does against screen capture of the window.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void get_screen_capture_protection_status_command(CommandContext& ctx);

}  // namespace vk::app
