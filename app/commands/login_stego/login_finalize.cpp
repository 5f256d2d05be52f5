// The second step of signing in with the login picture: the security-key factor of a sealed
// picture, the payload's entries into the session store, the success recorded in the picture and
// the vault unlocked.
#include <algorithm>
#include <limits>
#include <memory>

#include "services/sign_in/login_steps.hpp"
#include "services/sign_in/pin_records.hpp"
#include "services/sign_in/session_keys.hpp"
#include "login_stego/login_unlock.hpp"
#include "services/sign_in/login_attempt.hpp"
#include "login_stego/signin_trace.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/hardware/nv_counter.hpp"

namespace vk::app {
namespace {

using json = nlohmann::ordered_json;
using vk::auth::LoginStegoPayloadV1;

template <typename F>
auto run_blocking(F&& fn) {
  return shared_runtime().spawn_blocking(std::forward<F>(fn)).get();
}

std::expected<bool, AppError> read_flag(StateMember<bool>& member) {
  auto guard = member.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

// A sign-in sealed with a security key: the session key is folded with the seal secret the touch
// supplied (the PIN unlock, which came first, had no payload to tell it so).
std::expected<void, AppError> rederive_classical_key(AppState& state, bool login_sealed,
                                                     bool credential_sealed) {
  auto root = copy_unlocked_ark(state);
  if (!root)
    return std::unexpected(AppError::internal("Session store fill failed: ARK unavailable"));
  std::expected<SecretBuffer, AppError> classical = std::unexpected(AppError::internal(""));
  {
    auto seal = state.login_stego_seal_secret.lock();
    if (!seal) return std::unexpected(std::move(seal.error()));
    classical = derive_classical_session_key(*root, false, login_sealed, credential_sealed, **seal);
  }
  if (!classical) return std::unexpected(std::move(classical.error()));
  auto checked = attach_secret_error_context(std::move(*classical), "classical key");
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto crypto = state.crypto.lock();
  if (!crypto) return std::unexpected(std::move(crypto.error()));
  (*crypto)->classical_key.reset();
  (*crypto)->classical_key = std::move(*checked);
  return {};
}

}  // namespace

std::expected<void, AppError> record_login_success(AppState& state,
                                                   const CarrierOperationGuard& operation) {
  VK_TRY(check_hardware_login_confirmation(state));
  auto counter = read_hardware_counter_ensured();
  trace_signin_stage("chip: counter read");
  if (!counter) return std::unexpected(counter_unavailable_error());
  const std::uint64_t current = *counter;
  struct Before {
    std::uint32_t failed = 0;
    std::uint64_t previous = 0;
  };
  auto before = std::make_shared<Before>();
  auto saved = save_login_payload_holding(
      state, operation, [before, current](LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
        before->failed = p.total_failed_attempts;
        before->previous = p.hardware_counter_at_success.value_or(0);
        p.hardware_counter_at_success = current;
        p.lockout_until.reset();
        p.total_failed_attempts = 0;
        return {};
      });
  trace_signin_stage("save: success recorded in the picture");
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Wrong PINs come before the payload is open, so the picture never counted them; the chip's
  // counter did, and its distance from the last success is the number of failures since. Every
  // PIN is counted before it is examined, so each PIN accepted since (this sign-in's, and those
  // of sign-ins that did not finish) has a step of its own in that distance, which is no failure.
  std::uint64_t accepted = 0;
  {
    auto record = state.lockout.lock();
    if (!record) return std::unexpected(std::move(record.error()));
    accepted = accepted_pins_since(**record, before->previous, current);
  }
  std::uint32_t failures = before->failed;
  if (before->previous > 0 && current > before->previous) {
    const std::uint64_t since = current - before->previous - accepted;
    failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(since, failures), std::numeric_limits<std::uint32_t>::max()));
  }
  {
    auto audit = state.security_audit.lock();
    if (!audit) return std::unexpected(std::move(audit.error()));
    auto& slot = **audit;
    if (!slot || !slot->manipulation_detected) {
      slot = SecurityAuditRecord{current, before->previous, failures, false};
    }
  }
  {
    auto record = state.lockout.lock();
    if (!record) return std::unexpected(std::move(record.error()));
  }
  // Unwritten, the record of the PIN accepted before stays and counts from there.
  (void)record_durable_pin_success(state, current, PinSuccess::signed_in);
  trace_signin_stage("chip: PIN success record written");
  auto confirmed = state.hardware_login_confirmed.lock();
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  **confirmed = false;
  return {};
}

std::expected<json, AppError> finalize_login_stego_auth(AppState& state, AppHandle* app,
                                                        std::string_view attempt_id) {
  trace_signin_stage("finalize started");
  std::optional<CarrierOperationGuard> operation;
  {
    auto taken = lock_login_stego_carrier_operation(state);
    if (!taken) return std::unexpected(std::move(taken.error()));
    operation.emplace(std::move(*taken));
  }
  VK_TRY(check_pending_login_attempt(state, attempt_id));

  // The touch waits for the user: the carrier lock is let go meanwhile, so a save or a lock-down
  // is not held up by it, and the attempt is checked again once the lock is back. What the touch
  // gave is stored only after that check; otherwise it is wiped unused.
  auto needed = hardware_login_touch_needed(state);
  if (!needed) return std::unexpected(std::move(needed.error()));
  std::optional<HardwareLoginTouch> touch;
  if (*needed) {
    operation.reset();
    auto touched = run_hardware_login_touch(state, app);
    auto taken = lock_login_stego_carrier_operation(state);
    if (!taken) return std::unexpected(std::move(taken.error()));
    operation.emplace(std::move(*taken));
    if (!touched) return std::unexpected(std::move(touched.error()));
    touch = std::move(*touched);
  }
  VK_TRY(check_pending_login_attempt(state, attempt_id));
  if (touch) {
    auto accepted = accept_hardware_login_touch(state, std::move(*touch));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (!*accepted) return std::unexpected(make_login_stego_not_open_error());
  }
  VK_TRY(ensure_ark_unlocked(state));

  std::optional<LoginStegoPayloadV1> copy;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    copy = clone_login_stego_payload(***payload);
    // The entries are not needed for the answer; they stay only in the member.
    vk::auth::zeroize_stego_entries(copy->entries);
    copy->entries = vk::auth::StegoEntryList{};
  }
  const bool sealed = is_hardware_sealed(*copy);
  bool credential_sealed = false;
  for (const auto& c : copy->fido2_credentials) credential_sealed |= c.sealed;
  if (sealed) {
    auto confirmed = read_flag(state.hardware_login_confirmed);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) {
      return std::unexpected(
          AppError::validation("Hardware-key confirmation required before unlock."));
    }
  }
  auto decoy = read_flag(state.is_decoy_session);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  const bool has_recovery = !*decoy && copy->recovery_hash.has_value();
  const std::uint64_t vault_count = *decoy ? 0 : copy->registry.size();
  const bool login_sealed = copy->login_stego_sealed;
  copy.reset();

  std::optional<vk::memory::SecretString> path;
  {
    auto session = lock_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!**session || !(**session)->path) {
      return std::unexpected(make_login_stego_not_open_error());
    }
    path = vk::memory::SecretString((**session)->path->view());
  }
  auto confirmed = read_flag(state.hardware_login_confirmed);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  {
    auto session = lock_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    LoginSession record;
    record.path = std::move(path);
    record.started_at = state_unix_seconds(state);
    record.hardware_key_used = *confirmed;
    **session = std::move(record);
  }
  release_carrier_pin(state);

  VK_TRY(run_blocking([&state] { return unseal_login_entries(state); }));
  trace_signin_stage("entries unsealed into the session store");
  if (!*decoy) {
    // The success goes into the picture before the vault counts as open; a failure leaves the
    // attempt pending, so finalize can be repeated.
    if (auto recorded =
            run_blocking([&state, &operation] { return record_login_success(state, *operation); });
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    if (login_sealed && credential_sealed) {
      VK_TRY(rederive_classical_key(state, login_sealed, credential_sealed));
      trace_signin_stage("derivation: session key folded with the seal secret");
    }
  }

  {
    auto pending = lock_text_member(state.pending_login_auth_attempt_id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    (*pending)->reset();
  }
  {
    auto unlocked = state.is_unlocked.lock();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    **unlocked = true;
  }
  set_entry_plane_flag(state, false);
  reset_hardware_login_state(state, false);

  json out = json::object();
  out["success"] = true;
  out["hasRecovery"] = has_recovery;
  out["vaultCount"] = vault_count;
  trace_signin_stage("finalize answered");
  return out;
}

}  // namespace vk::app
