// Settings and system integration: the command bodies.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// What the user is doing, as the page reports it; the idle lock reads these.
void report_user_activity_command(CommandContext& ctx);
void set_setup_screen_open_command(CommandContext& ctx);
void set_creation_in_progress_command(CommandContext& ctx);

}  // namespace vk::app
