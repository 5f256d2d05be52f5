// The kept PIN and the records of wrong PINs: in memory, in the login picture and in the chip's
// monotonic counter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"

namespace vk::app {

inline constexpr std::uint64_t kPendingPinLifetimeSecs = 60;

// Keeps the PIN in locked memory for `lifetime_secs`; a poisoned member is skipped.
void store_pending_pin(AppState& state, std::span<const std::uint8_t> pin,
                       std::uint64_t lifetime_secs);
// Wipes and forgets the kept PIN and its stamp.
void forget_pending_pin(AppState& state);
// Takes the kept PIN exactly once; none when there is none or it is older than its lifetime
// (which forgets it).
[[nodiscard]] std::optional<SecretBuffer> take_pending_pin(AppState& state);

// Whether the open login needs a confirmed security key, and the refusal when it is not
// confirmed ("Hardware-key confirmation required before unlock.").
[[nodiscard]] std::expected<bool, AppError> check_hardware_login_confirmation(AppState& state);

struct FailedAttemptOutcome {
  std::uint64_t delay_secs = 0;
  std::uint64_t counter_value = 0;
  std::uint32_t total_failed_attempts = 0;
  bool locked = false;
};

// Records a wrong PIN in the login picture (the caller has advanced the chip's counter to
// `counter` just before).
[[nodiscard]] std::expected<FailedAttemptOutcome, AppError> persist_failed_pin_attempt(
    AppState& state, std::uint64_t counter);

// After a successful PIN unlock (and for a lockout reset): the memory record and the picture's
// failure fields cleared, the success's counter value stored in the picture and
// the audit record written. `accepted_step` is the chip's counter value that the accepted PIN's
// own check stepped to; a lockout reset, or a check the chip did not count, has none, and then no
// PIN is counted as accepted: the counter may have moved since for wrong PINs only.
[[nodiscard]] std::expected<void, AppError> reset_after_pin_unlock(
    AppState& state, std::optional<std::uint64_t> accepted_step);

[[nodiscard]] AppError counter_unavailable_error();

}  // namespace vk::app
