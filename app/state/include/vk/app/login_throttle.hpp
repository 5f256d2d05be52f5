// The throttle of sign-in attempts with the login picture. From the fourth consecutive wrong
// password on, the next attempt waits before it even opens the picture; only a matched password
// (master or duress) clears it. Every wrong password also locks and wipes the session, so the PIN
// has to be verified again before the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"

namespace vk::app {

// The wait before the next attempt after `failures` consecutive failures (counted with the
// current one): none up to 3, then 2, 5, 10, 20 and from 8 on 30 seconds.
[[nodiscard]] std::chrono::seconds login_throttle_delay(std::uint32_t failures) noexcept;

// The throttle's named lock ("State lock poisoned: login_stego_throttle").
[[nodiscard]] inline auto lock_login_stego_throttle(AppState& state) {
  return state.login_stego_throttle.lock();
}

// Counts one failed attempt, sets the deadline of the next one and locks and wipes the session.
// The caller holds `login_stego_carrier_operation`. Always answers InvalidPassword, for the
// caller to return; a poisoned throttle is passed over, the wipe still happens.
[[nodiscard]] AppError record_failed_login_attempt(AppState& state);

// No failures and no deadline.
[[nodiscard]] std::expected<void, AppError> reset_login_throttle(AppState& state);

// The time left until the deadline on the state's monotonic clock; none when there is no
// deadline or it has passed. The lock is held only for the reading.
[[nodiscard]] std::expected<std::optional<std::chrono::nanoseconds>, AppError>
login_throttle_time_left(AppState& state);

// Reads the time left and waits it out with the state's sleeper (no lock held while waiting).
[[nodiscard]] std::expected<void, AppError> wait_for_login_throttle(AppState& state);

}  // namespace vk::app
