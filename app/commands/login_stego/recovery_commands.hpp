// The commands of the recovery phrase and of moving a login picture to another computer.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void enroll_login_recovery_phrase_command(CommandContext& ctx);
void rotate_login_recovery_phrase_command(CommandContext& ctx);
void confirm_login_recovery_setup_command(CommandContext& ctx);
void verify_login_recovery_phrase_command(CommandContext& ctx);
void verify_recovery_hash_command(CommandContext& ctx);
void unlock_login_with_recovery_phrase_command(CommandContext& ctx);
void adopt_login_carrier_here_command(CommandContext& ctx);
void reveal_enrolled_recovery_phrase_command(CommandContext& ctx);

}  // namespace vk::app
