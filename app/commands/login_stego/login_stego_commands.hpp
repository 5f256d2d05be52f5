// The login picture: inspection-free commands of its creation, sign-in and recovery.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// ---- Sign-in with the login picture ------------------------------------------------------------
void prepare_login_stego_auth_command(CommandContext& ctx);
void finalize_login_stego_auth_command(CommandContext& ctx);
// ---- End of sign-in with the login picture -----------------------------------------------------

// ---- Creation and the master-password policy ---------------------------------------------------
void create_login_stego_command(CommandContext& ctx);
void validate_master_password_policy_command(CommandContext& ctx);
// ---- End of creation and the master-password policy --------------------------------------------

}  // namespace vk::app
