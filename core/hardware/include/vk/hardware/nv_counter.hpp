// The program's monotonic counter in the TPM's non-volatile memory (owner hierarchy, index
// 0x01500001, an 8-byte counter that can only grow).
#pragma once

#include <cstdint>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {

inline constexpr std::uint32_t kCounterNvIndex = 0x01500001;

// The operations on a given context (used by TpmBackend).
[[nodiscard]] HwResult<std::uint64_t> read_counter_on(const TpmContextHandle& context);
[[nodiscard]] HwResult<std::uint64_t> advance_counter_on(const TpmContextHandle& context);
[[nodiscard]] HwResult<void> ensure_counter_on(const TpmContextHandle& context);

// The entry points: the counter override when one is installed, else the shared context (which
// is discarded after a failure).
[[nodiscard]] HwResult<std::uint64_t> read_hardware_counter();
[[nodiscard]] HwResult<std::uint64_t> advance_hardware_counter();
[[nodiscard]] HwResult<void> ensure_hardware_counter();

}  // namespace vk::hardware
