// PIN lockout state from the counters the login payload keeps and the hardware monotonic counter.
//
// The payload stores the counter value at the last successful unlock; every PIN attempt advances
// the hardware counter. Their difference is the number of attempts since that success, whatever
// happened to the login picture in between, and a counter below the stored value means the
// picture was replaced by an older copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

namespace vk::auth {

struct LockoutClear {
  std::uint32_t failed_attempts = 0;
  std::uint64_t counter = 0;  // the current hardware counter
  bool operator==(const LockoutClear&) const = default;
};

struct LockoutInForce {
  std::uint64_t remaining_seconds = 0;
  std::uint32_t failed_attempts = 0;
  bool operator==(const LockoutInForce&) const = default;
};

using LockoutEvaluation = std::variant<LockoutClear, LockoutInForce>;

struct CounterRollback {
  std::string message;
  std::uint64_t stored = 0;
  std::uint64_t current = 0;
};

// The wall clock, injectable so that tests need not wait for a lockout to pass.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
[[nodiscard]] WallClock system_wall_clock();

// Whole seconds since the Unix epoch; a clock set before 1970 reads as 0.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

[[nodiscard]] std::expected<LockoutEvaluation, CounterRollback> evaluate_lockout_state(
    std::uint64_t hardware_counter_at_success, std::uint64_t lockout_until,
    std::uint32_t total_failed_attempts, std::uint64_t current_counter,
    const WallClock& clock = system_wall_clock());

}  // namespace vk::auth
