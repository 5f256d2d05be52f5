// Carrier inspection: what a chosen picture is and how much it can carry.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void analyze_carrier_command(CommandContext& ctx);
void get_capacity_command(CommandContext& ctx);

}  // namespace vk::app
