// What the login supports for recovery, and fresh recovery passphrases.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void get_recovery_status_command(CommandContext& ctx);
void generate_recovery_passphrase_command(CommandContext& ctx);

}  // namespace vk::app
