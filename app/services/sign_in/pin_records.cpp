#include "services/sign_in/pin_records.hpp"

#include <limits>
#include <memory>

#include "vk/app/login_carrier.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/base/try.hpp"
#include "vk/hardware/nv_counter.hpp"

namespace vk::app {

AppError counter_unavailable_error() {
  return AppError::hardware_required(std::string(kCounterUnavailableText));
}

// ---- The kept PIN ------------------------------------------------------------------------------

void store_pending_pin(AppState& state, std::span<const std::uint8_t> pin,
                       std::uint64_t lifetime_secs) {
  {
    auto ttl = state.pending_pin_ttl_secs.lock_ignoring_poison();
    if (!state.pending_pin_ttl_secs.poisoned()) *ttl = lifetime_secs;
  }
  {
    auto kept = state.pending_pin.lock_ignoring_poison();
    if (state.pending_pin.poisoned()) return;  // the stamp is skipped too
    kept->reset();
    auto copy = vk::memory::copy_secret_from_slice_strict(pin);
    if (copy) kept->emplace(std::move(*copy));
  }
  auto stamp = state.pending_pin_stored_at.lock_ignoring_poison();
  if (!state.pending_pin_stored_at.poisoned()) *stamp = state.clock.monotonic();
}

void forget_pending_pin(AppState& state) {
  {
    auto kept = state.pending_pin.lock_ignoring_poison();
    if (!state.pending_pin.poisoned()) kept->reset();
  }
  auto stamp = state.pending_pin_stored_at.lock_ignoring_poison();
  if (!state.pending_pin_stored_at.poisoned()) stamp->reset();
}

std::optional<SecretBuffer> take_pending_pin(AppState& state) {
  std::uint64_t lifetime = kPendingPinLifetimeSecs;
  {
    auto ttl = state.pending_pin_ttl_secs.lock_ignoring_poison();
    if (!state.pending_pin_ttl_secs.poisoned()) lifetime = *ttl;
  }
  bool expired = false;
  {
    auto stamp = state.pending_pin_stored_at.lock_ignoring_poison();
    if (state.pending_pin_stored_at.poisoned()) {
      expired = true;
    } else if (*stamp) {
      const auto elapsed = state.clock.monotonic() - **stamp;
      // Past the lifetime: more whole seconds, or as many with a fraction left over.
      constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      const std::chrono::seconds limit(static_cast<std::int64_t>(std::min(lifetime, kLongest)));
      expired = elapsed > limit;
    }
  }
  if (expired) {
    forget_pending_pin(state);
    return std::nullopt;
  }
  std::optional<SecretBuffer> taken;
  {
    auto kept = state.pending_pin.lock_ignoring_poison();
    if (!state.pending_pin.poisoned()) taken = std::exchange(*kept, std::nullopt);
  }
  auto stamp = state.pending_pin_stored_at.lock_ignoring_poison();
  if (!state.pending_pin_stored_at.poisoned()) stamp->reset();
  return taken;
}

// ---- Hardware confirmation ---------------------------------------------------------------------

std::expected<bool, AppError> check_hardware_login_confirmation(AppState& state) {
  bool required = false;
  {
    auto payload = state.login_stego_payload.lock_ignoring_poison();
    if (state.login_stego_payload.poisoned()) {
      required = true;
    } else if (*payload && (*payload)->login_stego_sealed) {
      for (const auto& credential : (*payload)->fido2_credentials) {
        required = required || credential.sealed;
      }
    }
  }
  if (!required) return false;
  auto confirmed = state.hardware_login_confirmed.lock();
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!**confirmed) {
    return std::unexpected(
        AppError::validation("Hardware-key confirmation required before unlock."));
  }
  return true;
}

// ---- Records -----------------------------------------------------------------------------------

std::expected<FailedAttemptOutcome, AppError> persist_failed_pin_attempt(AppState& state,
                                                                         std::uint64_t counter) {
  auto outcome = std::make_shared<std::optional<FailedAttemptOutcome>>();
  const std::uint64_t now = state_unix_seconds(state);
  auto saved = save_login_payload(
      state,
      [outcome, counter, now](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
        if (p.total_failed_attempts != std::numeric_limits<std::uint32_t>::max()) {
          ++p.total_failed_attempts;
        }
        FailedAttemptOutcome result;
        const std::uint64_t step = lockout_schedule_secs(p.total_failed_attempts);
        if (step != 0) {
          p.lockout_until = now > std::numeric_limits<std::uint64_t>::max() - step
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + step;
          result.locked = true;
          result.delay_secs = step;
        } else if (p.lockout_until && *p.lockout_until == 0) {
          p.lockout_until.reset();
        }
        p.hardware_counter_at_success = p.hardware_counter_at_success.value_or(0);
        // The frame moves `state_generation` on.
        result.counter_value = counter;
        result.total_failed_attempts = p.total_failed_attempts;
        *outcome = result;
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*outcome) return std::unexpected(AppError::internal("Lockout state update failed"));
  return **outcome;
}

namespace {

// The memory record cleared, and the chip-bound one counting from `counter` on.
std::expected<void, AppError> clear_memory_records(AppState& state,
                                                   std::optional<std::uint64_t> counter,
                                                   PinSuccess kind,
                                                   std::optional<std::uint64_t> accepted_step) {
  {
    auto record = state.lockout.lock();
    if (!record) return std::unexpected(std::move(record.error()));
  }
  // Unwritten, the record of the PIN accepted before stays and counts from there.
  (void)record_durable_pin_success(state, counter, kind, accepted_step);
  auto confirmed = state.hardware_login_confirmed.lock();
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  **confirmed = false;
  return {};
}

}  // namespace

std::expected<void, AppError> reset_after_pin_unlock(AppState& state,
                                                     std::optional<std::uint64_t> accepted_step) {
  // The login throttle stays: the PIN comes before the password, so clearing it here would undo
  // every delay. Only a matched password clears it.
  // Only a PIN whose own check stepped the counter is an accepted one; a reset between wrong
  // PINs must not make one of them a success in the next sign-in's audit.
  const PinSuccess success_kind =
      accepted_step ? PinSuccess::accepted_pin : PinSuccess::lockout_reset;
  bool has_payload = false;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    has_payload = (*payload)->has_value();
  }
  if (!has_payload) {
    auto counter = read_hardware_counter_ensured();
    // The sign-in is still to come: the picture learns of this PIN when it finishes.
    return clear_memory_records(state,
                                counter ? std::optional<std::uint64_t>(*counter) : std::nullopt,
                                success_kind, accepted_step);
  }

  VK_TRY(check_hardware_login_confirmation(state));
  auto counter = read_hardware_counter_ensured();
  if (!counter) return std::unexpected(counter_unavailable_error());
  bool decoy_session = false;
  {
    auto decoy = state.is_decoy_session.lock();
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    decoy_session = **decoy;
  }
  // A decoy session never writes the picture.
  if (decoy_session) {
    return clear_memory_records(state, *counter, success_kind, accepted_step);
  }
  struct Before {
    std::uint32_t failed = 0;
    std::uint64_t previous = 0;
  };
  auto before = std::make_shared<Before>();
  const std::uint64_t current = *counter;
  auto saved = save_login_payload(
      state, [before, current](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
        before->failed = p.total_failed_attempts;
        before->previous = p.hardware_counter_at_success.value_or(0);
        p.hardware_counter_at_success = current;
        p.lockout_until.reset();
        p.total_failed_attempts = 0;
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  {
    auto audit = state.security_audit.lock();
    if (!audit) return std::unexpected(std::move(audit.error()));
    auto& slot = **audit;
    if (!slot || !slot->manipulation_detected) {
      slot = SecurityAuditRecord{current, before->previous, before->failed, false};
    }
  }
  return clear_memory_records(state, current, PinSuccess::signed_in, std::nullopt);
}

}  // namespace vk::app
