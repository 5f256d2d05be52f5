#include "vk/app/login_throttle.hpp"

#include <limits>

namespace vk::app {

std::chrono::seconds login_throttle_delay(std::uint32_t failures) noexcept {
  using std::chrono::seconds;
  if (failures < 4) return seconds(0);
  switch (failures) {
    case 4:
      return seconds(2);
    case 5:
      return seconds(5);
    case 6:
      return seconds(10);
    case 7:
      return seconds(20);
    default:
      return seconds(30);
  }
}

AppError record_failed_login_attempt(AppState& state) {
  {
    auto throttle = state.login_stego_throttle.lock_ignoring_poison();
    if (!state.login_stego_throttle.poisoned()) {
      if (throttle->consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
        ++throttle->consecutive_failures;
      }
      const auto delay = login_throttle_delay(throttle->consecutive_failures);
      if (delay.count() == 0) {
        throttle->retry_not_before.reset();
      } else {
        throttle->retry_not_before = state.clock.monotonic() + delay;
      }
    }
  }
  lock_and_wipe(state);
  return AppError::invalid_password();
}

std::expected<void, AppError> reset_login_throttle(AppState& state) {
  auto throttle = lock_login_stego_throttle(state);
  if (!throttle) return std::unexpected(std::move(throttle.error()));
  **throttle = LoginThrottle{};
  return {};
}

std::expected<std::optional<std::chrono::nanoseconds>, AppError> login_throttle_time_left(
    AppState& state) {
  auto throttle = lock_login_stego_throttle(state);
  if (!throttle) return std::unexpected(std::move(throttle.error()));
  const auto& deadline = (*throttle)->retry_not_before;
  if (!deadline) return std::optional<std::chrono::nanoseconds>{};
  const auto now = state.clock.monotonic();
  if (*deadline <= now) return std::optional<std::chrono::nanoseconds>{};
  return std::optional<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now));
}

std::expected<void, AppError> wait_for_login_throttle(AppState& state) {
  auto left = login_throttle_time_left(state);
  if (!left) return std::unexpected(std::move(left.error()));
  if (*left) state.clock.sleep(**left);
  return {};
}

}  // namespace vk::app
