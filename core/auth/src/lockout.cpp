#include "vk/auth/lockout.hpp"

#include <algorithm>
#include <limits>

namespace vk::auth {

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<LockoutEvaluation, CounterRollback> evaluate_lockout_state(
    std::uint64_t hardware_counter_at_success, std::uint64_t lockout_until,
    std::uint32_t total_failed_attempts, std::uint64_t current_counter, const WallClock& clock) {
  if (current_counter < hardware_counter_at_success) {
    return std::unexpected(CounterRollback{
        "Hardware counter is LESS than stored value. Carrier file was restored from backup!",
        hardware_counter_at_success, current_counter});
  }
  const std::uint64_t advances = current_counter - hardware_counter_at_success;
  const auto capped = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(advances, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t failed_attempts = std::max(capped, total_failed_attempts);

  if (lockout_until == 0) return LockoutClear{failed_attempts, current_counter};
  const std::uint64_t now = unix_seconds(clock());
  if (now >= lockout_until) return LockoutClear{failed_attempts, current_counter};
  // The remaining time comes from a second reading; it never goes below zero.
  const std::uint64_t later = unix_seconds(clock());
  const std::uint64_t remaining = later >= lockout_until ? 0 : lockout_until - later;
  return LockoutInForce{remaining, failed_attempts};
}

}  // namespace vk::auth
