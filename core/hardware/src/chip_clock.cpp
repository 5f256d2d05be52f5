#include "vk/hardware/chip_clock.hpp"

#include "tpm_internal.hpp"
#include "vk/hardware/overrides.hpp"

namespace vk::hardware {

HwResult<std::uint64_t> read_chip_clock_on(const TpmContextHandle& context) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  // No session: the command has no parameter a session could encrypt.
  TPMS_TIME_INFO* time = nullptr;
  const TSS2_RC rc =
      Esys_ReadClock(locked->esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &time);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("read_clock failed: ", rc));
  const std::uint64_t clock = time->clockInfo.clock;
  Esys_Free(time);
  return clock;
}

HwResult<std::uint64_t> read_hardware_clock_ms() {
  if (get_counter_backend_override()) return std::unexpected(HardwareError::unavailable());
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  auto clock = read_chip_clock_on(*context);
  if (!clock) discard_cached_tpm_context();
  return clock;
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
HwResult<void> advance_hardware_clock(std::chrono::milliseconds by) {
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  auto now = read_chip_clock_on(*context);
  if (!now) return std::unexpected(now.error());
  auto locked = lock_tpm_context(*context);
  if (!locked) return std::unexpected(locked.error());
  const TSS2_RC rc = Esys_ClockSet(locked->esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                   ESYS_TR_NONE, *now + static_cast<std::uint64_t>(by.count()));
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("clock_set failed: ", rc));
  return {};
}
}  // namespace testing
#endif

}  // namespace vk::hardware
