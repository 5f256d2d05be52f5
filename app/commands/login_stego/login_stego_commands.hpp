// The login picture: inspection-free commands of its creation, sign-in and recovery.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// ---- Creation and the master-password policy ---------------------------------------------------
void create_login_stego_command(CommandContext& ctx);
void validate_master_password_policy_command(CommandContext& ctx);
// ---- End of creation and the master-password policy --------------------------------------------

}  // namespace vk::app
