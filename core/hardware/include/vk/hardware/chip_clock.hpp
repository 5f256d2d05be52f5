// The TPM's own clock: milliseconds the chip has been powered, kept across resets and restarts.
// Nothing sets it back, and only the owner can set it forward; unlike the wall clock it does not
// follow the machine's time settings.
#pragma once

#include <chrono>
#include <cstdint>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {

[[nodiscard]] HwResult<std::uint64_t> read_chip_clock_on(const TpmContextHandle& context);

// The entry point, on the shared context (discarded after a failure). With the counter override
// installed there is no chip behind the counter to read a clock from, and this fails.
[[nodiscard]] HwResult<std::uint64_t> read_hardware_clock_ms();

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Sets the chip's clock `by` ahead with the owner's (empty) authority, as time passing would.
[[nodiscard]] HwResult<void> advance_hardware_clock(std::chrono::milliseconds by);
}  // namespace testing
#endif

}  // namespace vk::hardware
