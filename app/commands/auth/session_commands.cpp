// Session state, routing, the manual lock, lockout status, the security audit and trust roots.
#include <algorithm>
#include <chrono>
#include <string>

#include "auth/auth_commands.hpp"
#include "services/sign_in/pin_records.hpp"
#include "auth/route.hpp"
#include "vk/app/lock_down.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/lockout.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"

#include "vk/app/user_paths.hpp"

namespace vk::app {

using json = nlohmann::ordered_json;

bool is_pin_configured(AppState& state) {
  auto manager = state.ark_manager.lock_ignoring_poison();
  if (state.ark_manager.poisoned() || !*manager) return false;
  return (*manager)->is_initialized();
}

bool is_pin_verified(AppState& state) {
  {
    auto ark = state.unlocked_ark.lock_ignoring_poison();
    if (!state.unlocked_ark.poisoned() && ark->has_value()) return true;
  }
  auto manager = state.ark_manager.lock_ignoring_poison();
  if (state.ark_manager.poisoned() || !*manager) return false;
  auto cached = (*manager)->session_ark();
  return cached && *cached != nullptr;
}

namespace {

template <typename T>
std::expected<T, AppError> read_member(StateMember<T>& member) {
  auto guard = member.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

bool read_or_false(StateMember<bool>& member) {
  auto guard = member.lock_ignoring_poison();
  return !member.poisoned() && *guard;
}

std::expected<bool, AppError> entry_plane_present(AppState& state) {
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if ((*payload)->has_value()) return true;
  }
  auto vault = state.stego_vault.lock();
  if (!vault) return std::unexpected(std::move(vault.error()));
  return (*vault)->has_value();
}

std::expected<bool, AppError> has_login_payload(AppState& state) {
  auto payload = state.login_stego_payload.lock();
  if (!payload) return std::unexpected(std::move(payload.error()));
  return (*payload)->has_value();
}

std::uint64_t unix_now(AppState& state) {
  return state_unix_seconds(state);
}

json lockout_answer(bool locked, std::uint32_t failed, std::uint64_t remaining,
                    std::uint64_t counter) {
  json out = json::object();
  out["isLocked"] = locked;
  out["failedAttempts"] = failed;
  out["remainingSeconds"] = remaining;
  out["hardwareCounter"] = counter;
  return out;
}

std::expected<json, AppError> get_lockout_status(AppState& state) {
  auto decoy = read_member(state.is_decoy_session);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return lockout_answer(false, 0, 0, 0);
  auto payload_held = has_login_payload(state);
  if (!payload_held) return std::unexpected(std::move(payload_held.error()));
  // The first read of the attempt record puts on the chip the wrong PINs that only the backend
  // counted (a check ended between the two): the counter is read after it, as it then stands.
  if (!*payload_held) load_durable_pin_lockout(state);
  (void)vk::hardware::ensure_hardware_counter();
  auto counter = vk::hardware::read_hardware_counter();
  if (!counter) return std::unexpected(counter_unavailable_error());
  const std::uint64_t current = *counter;
  // The backend keeps a lockout of its own; it is reported like the records' ones.
  const auto backend = backend_lockout_left(state);
  const std::uint64_t backend_secs = backend ? whole_seconds(*backend) : 0;

  if (!*payload_held) {
    auto record = state.lockout.lock();
    if (!record) return std::unexpected(std::move(record.error()));
    const auto left = record_lockout_left(**record, state.clock.wall(), state.clock.boot());
    const std::uint64_t secs = std::max(left ? whole_seconds(*left) : 0, backend_secs);
    return lockout_answer(left.has_value() || backend.has_value(), (*record)->failures, secs,
                          current);
  }

  std::uint64_t stored = 0;
  std::uint64_t until = 0;
  std::uint32_t failed = 0;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) {
      stored = (**payload)->hardware_counter_at_success.value_or(0);
      until = (**payload)->lockout_until.value_or(0);
      failed = (**payload)->total_failed_attempts;
    }
  }
  auto evaluated = vk::auth::evaluate_lockout_state(stored, until, failed, current,
                                                    [&state] { return state.clock.wall(); });
  if (!evaluated) {
    {
      auto audit = state.security_audit.lock();
      if (!audit) return std::unexpected(std::move(audit.error()));
      **audit = SecurityAuditRecord{current, stored, 0, true};
    }
    auto flag = state.manipulation_permanent.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    **flag = true;
    return lockout_answer(true, 999, 86400, current);
  }
  if (const auto* locked = std::get_if<vk::auth::LockoutInForce>(&*evaluated)) {
    // A stored deadline further ahead than the schedule allows for the count is read as the
    // schedule's length (a clock set back since it was written).
    std::uint64_t secs = locked->remaining_seconds;
    if (const std::uint64_t step = lockout_schedule_secs(failed); step != 0) {
      secs = std::min(secs, step);
    }
    return lockout_answer(true, failed, std::max(secs, backend_secs), current);
  }
  return lockout_answer(backend.has_value(), failed, backend_secs, current);
}

std::expected<json, AppError> security_audit_answer(AppState& state) {
  if (!require_unlocked(state)) return json(nullptr);
  auto decoy = read_member(state.is_decoy_session);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return json(nullptr);
  auto audit = state.security_audit.lock();
  if (!audit) return std::unexpected(std::move(audit.error()));
  if (!**audit) return json(nullptr);
  const SecurityAuditRecord& r = ***audit;
  json out = json::object();
  out["failedAttemptsSinceLastLogin"] = r.failed_attempts_since_last_login;
  out["manipulationDetected"] = r.manipulation_detected;
  out["currentCounter"] = r.current_counter;
  out["lastSuccessCounter"] = r.last_success_counter;
  return out;
}


bool chip_opens() {
  auto context = vk::hardware::open_tpm_context();
  if (!context) return false;
  const bool usable = vk::hardware::is_tpm_context_usable(*context);
  vk::hardware::drop_tpm_context_handle(*context);
  return usable;
}

}  // namespace

// ---- Session and routing ------------------------------------------------------------------------

void get_app_state_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const bool configured = is_pin_configured(state);
  const bool verified = is_pin_verified(state);
  auto unlocked = read_member(state.is_unlocked);
  if (!unlocked) return ctx.answer(std::unexpected(std::move(unlocked.error())));
  auto decoy = read_member(state.is_decoy_session);
  if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
  json out = json::object();
  out["pinConfigured"] = configured;
  out["pinVerified"] = verified;
  out["vaultUnlocked"] = *unlocked;
  out["isDecoySession"] = *decoy;
  ctx.answer(std::move(out));
}

void resolve_route_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  AppState& state = *ctx.state;
  RouteFlags flags;
  flags.pin_configured = is_pin_configured(state);
  flags.pin_verified = is_pin_verified(state);
  auto unlocked = read_member(state.is_unlocked);
  if (!unlocked) return ctx.answer(std::unexpected(std::move(unlocked.error())));
  flags.vault_unlocked = *unlocked;
  flags.setup_pending = read_or_false(state.pin_verified);
  auto plane = entry_plane_present(state);
  if (!plane) return ctx.answer(std::unexpected(std::move(plane.error())));
  flags.entry_plane = *plane;
  const RouteDecision decision = decide_route(*path, flags);
  json out = json::object();
  out["allowCurrent"] = decision.allow_current;
  out["targetPath"] = decision.target_path;
  out["reason"] = decision.reason;
  ctx.answer(std::move(out));
}

void get_runtime_access_state_command(CommandContext& ctx) {
  json out = json::object();
  out["mode"] = "normal";
  out["writeAllowed"] = true;
  out["reason"] = nullptr;
  ctx.answer(std::move(out));
}

void check_session_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const bool authenticated = require_unlocked(state).has_value();
  std::optional<std::uint64_t> started;
  {
    auto session = state.session.lock();
    if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
    if (**session) started = (**session)->started_at;
  }
  json out = json::object();
  out["isAuthenticated"] = authenticated;
  if (authenticated && started) {
    const std::uint64_t now = unix_now(state);
    out["sessionAgeSeconds"] = now > *started ? now - *started : 0;
  } else {
    out["sessionAgeSeconds"] = nullptr;
  }
  ctx.answer(std::move(out));
}

void get_session_info_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (!require_unlocked(state)) return ctx.answer(json(nullptr));
  auto session = state.session.lock();
  if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
  ctx.answer(serialize_session_info(**session));
}

void lock_app_command(CommandContext& ctx) {
  // The wipe waits for a backup in flight to wipe its copy of the opened entries, as every
  // lock-down does.
  lock_app(*ctx.state, ctx.clipboard.get());
  ctx.answer(json(nullptr));
}

// ---- Lockout status and audit -------------------------------------------------------------------

void get_lockout_status_command(CommandContext& ctx) {
  ctx.answer(get_lockout_status(*ctx.state));
}

void reset_lockout_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (auto guard = ensure_ark_unlocked(state); !guard) {
    return ctx.answer(std::unexpected(std::move(guard.error())));
  }
  auto unlocked = read_member(state.is_unlocked);
  if (!unlocked) return ctx.answer(std::unexpected(std::move(unlocked.error())));
  if (!*unlocked) {
    return ctx.answer(std::unexpected(
        AppError::validation("Lockout reset requires a fully authenticated session.")));
  }
  // No PIN is checked here: nothing counts as accepted.
  if (auto reset = reset_after_pin_unlock(state, std::nullopt); !reset) {
    return ctx.answer(std::unexpected(std::move(reset.error())));
  }
  ctx.answer(json(nullptr));
}

void get_security_audit_command(CommandContext& ctx) {
  ctx.answer(security_audit_answer(*ctx.state));
}

void clear_security_audit_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (auto guard = require_unlocked(state); !guard) {
    return ctx.answer(std::unexpected(std::move(guard.error())));
  }
  auto decoy = read_member(state.is_decoy_session);
  if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
  if (!*decoy) {
    auto audit = state.security_audit.lock();
    if (!audit) return ctx.answer(std::unexpected(std::move(audit.error())));
    (*audit)->reset();
  }
  ctx.answer(json(nullptr));
}

// ---- Trust roots --------------------------------------------------------------------------------

void get_trust_root_options_command(CommandContext& ctx) {
  const bool available = chip_opens();
  bool selected = false;
  {
    auto chosen = ctx.state->pending_primary_trust_root.lock();
    if (!chosen) return ctx.answer(std::unexpected(std::move(chosen.error())));
    selected = **chosen && ***chosen == "platform_hsm";
  }
  json option = json::object();
  option["kind"] = "platform_hsm";
  option["label"] = "setup.trust_root.platform_hsm.label";
  option["available"] = available;
  option["reason"] = available ? "setup.trust_root.platform_hsm.available"
                               : "setup.trust_root.platform_hsm.unavailable";
  option["selected"] = selected;
  option["isBeta"] = false;
  json out = json::object();
  out["options"] = json::array({std::move(option)});
  out["recommendedKind"] = "platform_hsm";
  ctx.answer(std::move(out));
}

void set_primary_trust_root_command(CommandContext& ctx) {
  auto kind = ctx.args.required<std::string>("kind");
  if (!kind) return ctx.answer_args_error(std::move(kind.error()));
  AppState& state = *ctx.state;
  if (is_pin_configured(state)) {
    if (auto guard = ensure_ark_unlocked(state); !guard) {
      return ctx.answer(std::unexpected(std::move(guard.error())));
    }
  }
  auto decoy = read_member(state.is_decoy_session);
  if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
  if (*decoy) return ctx.answer(std::unexpected(AppError::validation("Operation unavailable.")));
  std::string normal(trim_unicode_space(*kind));
  std::transform(normal.begin(), normal.end(), normal.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (normal == "external_usb_key") {
    return ctx.answer(std::unexpected(AppError::validation(
        "A USB key is an additional login-protection factor, not a primary trust root. Please "
        "choose TPM/Secure Enclave as the trust anchor.")));
  }
  if (normal != "platform_hsm") {
    return ctx.answer(std::unexpected(AppError::validation("Unknown trust-root type.")));
  }
  if (!vk::hardware::open_tpm_backend()) {
    return ctx.answer(std::unexpected(
        AppError::validation("TPM/Secure Enclave is not available on this device.")));
  }
  auto chosen = state.pending_primary_trust_root.lock();
  if (!chosen) return ctx.answer(std::unexpected(std::move(chosen.error())));
  **chosen = "platform_hsm";
  ctx.answer(json(nullptr));
}

void get_pre_unlock_requirements_command(CommandContext& ctx) {
  auto payload = ctx.state->login_stego_payload.lock();
  if (!payload) return ctx.answer(std::unexpected(std::move(payload.error())));
  json out = json::object();
  out["mobileRequired"] = false;
  bool hardware = false;
  json kind = nullptr;
  if (**payload) {
    const auto& p = ***payload;
    if (p.login_stego_sealed) {
      for (const auto& c : p.fido2_credentials) hardware = hardware || c.sealed;
    }
    if (p.primary_trust_root_kind) kind = std::string(p.primary_trust_root_kind->view());
  }
  out["hardwareRequired"] = hardware;
  out["primaryTrustRootKind"] = std::move(kind);
  ctx.answer(std::move(out));
}

}  // namespace vk::app
