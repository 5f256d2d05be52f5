// Sign-in by PIN, lockouts, the session and its routing: the command bodies.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// PIN unlock and the kept PIN.
void store_pin_for_derivation_command(CommandContext& ctx);
void derive_key_with_stored_pin_command(CommandContext& ctx);
void clear_pending_pin_command(CommandContext& ctx);
void change_pin_command(CommandContext& ctx);

// PIN set-up and policy.
void setup_pin_command(CommandContext& ctx);
void validate_pin_format_command(CommandContext& ctx);
void validate_new_pin_policy_command(CommandContext& ctx);

// Lockout status and the security audit.
void get_lockout_status_command(CommandContext& ctx);
void reset_lockout_command(CommandContext& ctx);
void get_security_audit_command(CommandContext& ctx);
void clear_security_audit_command(CommandContext& ctx);

// Trust roots and what an unlock needs.
void get_trust_root_options_command(CommandContext& ctx);
void set_primary_trust_root_command(CommandContext& ctx);
void get_pre_unlock_requirements_command(CommandContext& ctx);

// Session state, routing and the manual lock.
void get_app_state_command(CommandContext& ctx);
void resolve_route_command(CommandContext& ctx);
void get_runtime_access_state_command(CommandContext& ctx);
void check_session_command(CommandContext& ctx);
void get_session_info_command(CommandContext& ctx);
void lock_app_command(CommandContext& ctx);

// The security chip's status and the session's key material.
void get_hardware_security_status_command(CommandContext& ctx);
void check_hardware_security_command(CommandContext& ctx);
void get_crypto_status_command(CommandContext& ctx);
void initialize_hydra_command(CommandContext& ctx);

}  // namespace vk::app
