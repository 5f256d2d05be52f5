// The PIN lockout: the schedule, the record held in memory and the App Root Key backend's own
// lockout, read together so that every caller (the unlock, the status command, the session guard)
// sees the same answer.
//
// Deadlines held in memory end on the boot clock only: a wall clock set forward cannot end a
// lockout, and one set back cannot stretch it. The wall-clock deadline is kept for reporting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/hardware/hardware_error.hpp"

namespace vk::app {

inline constexpr std::string_view kCounterUnavailableText =
    "Hardware counter unavailable. Please enable a system passcode.";

// Lockout length for a failure count (after counting the current one): none up to 5, then 300,
// 900, 3600 and from 21 on 86400 seconds.
[[nodiscard]] std::uint64_t lockout_schedule_secs(std::uint64_t failures) noexcept;

// Counts one wrong PIN (saturating) and, from the sixth on, starts the schedule's lockout anew
// from this moment on both clocks.
void register_failed_attempt(LockoutState& record, WallInstant wall_now, BootInstant boot_now);

// Time left of the record's lockout; none when there is none or it has ended. The boot-clock
// deadline decides; a record with only a wall-clock deadline falls back to the wall clock.
[[nodiscard]] std::optional<std::chrono::nanoseconds> record_lockout_left(
    const LockoutState& record, WallInstant wall_now, BootInstant boot_now);
// The same in whole seconds (fraction dropped), 0 when none.
[[nodiscard]] std::uint64_t lockout_remaining_secs(const LockoutState& record, WallInstant wall_now,
                                                   BootInstant boot_now);

// The backend's own lockout (its record's failure count at its threshold and its wall-clock
// deadline ahead), mirrored onto the boot clock on first sight; a wall-clock reading further
// ahead than the backend's lockout length is capped to it. None when free, when the backend has
// no record, or when its lock is poisoned.
[[nodiscard]] std::optional<std::chrono::nanoseconds> backend_lockout_left(AppState& state);

// The running PIN lockout, memory or backend, whichever ends later; none when free. Fails with
// the state-lock error when `lockout` is poisoned.
[[nodiscard]] std::expected<std::optional<std::chrono::nanoseconds>, AppError> running_pin_lockout(
    AppState& state);

[[nodiscard]] std::uint64_t whole_seconds(std::chrono::nanoseconds left) noexcept;

// The chip's counter, defined and written first when it does not exist yet (a computer that only
// set its PIN and adopted a picture has never made one): read, and on failure ensure and read
// again. The second read's failure is the answer.
[[nodiscard]] vk::hardware::HwResult<std::uint64_t> read_hardware_counter_ensured();

// Unix seconds of the state's wall clock (0 before the epoch).
[[nodiscard]] std::uint64_t state_unix_seconds(AppState& state);

}  // namespace vk::app
