#include "vk/app/pin_lockout.hpp"

#include <algorithm>
#include <limits>

#include "vk/app/pin_attempt_record.hpp"
#include "vk/base/try.hpp"
#include "vk/hardware/nv_counter.hpp"

namespace vk::app {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::uint64_t lockout_schedule_secs(std::uint64_t failures) noexcept {
  if (failures >= 21) return 86400;
  if (failures >= 16) return 3600;
  if (failures >= 11) return 900;
  if (failures >= 6) return 300;
  return 0;
}

void register_failed_attempt(LockoutState& record, WallInstant wall_now, BootInstant boot_now) {
  if (record.failures != std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  const std::uint64_t step = lockout_schedule_secs(record.failures);
  if (step == 0) return;
  const seconds length(static_cast<seconds::rep>(step));
  record.until = wall_now + length;
  record.boot_until = boot_now + length;
}

std::optional<nanoseconds> record_lockout_left(const LockoutState& record, WallInstant wall_now,
                                               BootInstant boot_now) {
  if (record.boot_until) {
    if (boot_now < *record.boot_until) return *record.boot_until - boot_now;
    return std::nullopt;
  }
  if (record.until && wall_now < *record.until) {
    return std::chrono::duration_cast<nanoseconds>(*record.until - wall_now);
  }
  return std::nullopt;
}

std::uint64_t whole_seconds(nanoseconds left) noexcept {
  const auto secs = std::chrono::duration_cast<seconds>(left).count();
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t lockout_remaining_secs(const LockoutState& record, WallInstant wall_now,
                                     BootInstant boot_now) {
  const auto left = record_lockout_left(record, wall_now, boot_now);
  return left ? whole_seconds(*left) : 0;
}

vk::hardware::HwResult<std::uint64_t> read_hardware_counter_ensured() {
  if (auto counter = vk::hardware::read_hardware_counter()) return counter;
  VK_TRY(vk::hardware::ensure_hardware_counter());
  return vk::hardware::read_hardware_counter();
}

std::uint64_t state_unix_seconds(AppState& state) {
  const auto secs =
      std::chrono::duration_cast<seconds>(state.clock.wall().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<nanoseconds> backend_lockout_left(AppState& state) {
  struct Snapshot {
    std::uint32_t failed = 0;
    std::uint64_t last_failed_at = 0;
    std::uint32_t threshold = 0;
    std::uint64_t length = 0;
  };
  std::optional<Snapshot> snap;
  {
    auto manager = state.ark_manager.lock_ignoring_poison();
    if (state.ark_manager.poisoned() || !*manager) return std::nullopt;
    auto blob = (*manager)->current_blob();
    if (!blob || *blob == nullptr) return std::nullopt;
    const auto& record = **blob;
    snap = Snapshot{record.failed_attempts, record.last_failed_at, record.policy.lockout_threshold,
                    record.policy.lockout_duration_secs};
  }
  const std::uint64_t now = state_unix_seconds(state);
  const BootInstant boot_now = state.clock.boot();
  auto guard = state.lockout.lock_ignoring_poison();
  const bool usable = !state.lockout.poisoned();
  if (snap->threshold == 0 || snap->failed < snap->threshold) {
    if (usable) guard->backend.reset();
    return std::nullopt;
  }
  if (usable && guard->backend && guard->backend->last_failed_at == snap->last_failed_at) {
    if (boot_now < guard->backend->until) return guard->backend->until - boot_now;
    return std::nullopt;
  }
  const std::uint64_t deadline =
      snap->last_failed_at > std::numeric_limits<std::uint64_t>::max() - snap->length
          ? std::numeric_limits<std::uint64_t>::max()
          : snap->last_failed_at + snap->length;
  if (deadline <= now) return std::nullopt;
  const std::uint64_t left = std::min(deadline - now, snap->length);
  const nanoseconds span = seconds(static_cast<seconds::rep>(left));
  if (usable) guard->backend = BackendLockoutMirror{snap->last_failed_at, boot_now + span};
  return span;
}

std::expected<std::optional<nanoseconds>, AppError> running_pin_lockout(AppState& state) {
  // Wrong PINs of an earlier run count before the first PIN of this one is taken.
  load_durable_pin_lockout(state);
  std::optional<nanoseconds> memory;
  {
    auto record = state.lockout.lock();
    if (!record) return std::unexpected(std::move(record.error()));
    memory = record_lockout_left(**record, state.clock.wall(), state.clock.boot());
  }
  const auto backend = backend_lockout_left(state);
  if (memory && backend) return std::max(*memory, *backend);
  return memory ? memory : backend;
}

}  // namespace vk::app
