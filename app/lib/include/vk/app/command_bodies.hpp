// Bodies of the commands this library owns (the close flow's), and the placeholder of those not
// built yet; the registry puts them on their rows.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void not_yet_available(CommandContext& ctx);
void finish_close_command(CommandContext& ctx);
[[noreturn]] void restart_app_command(CommandContext& ctx);

}  // namespace vk::app
