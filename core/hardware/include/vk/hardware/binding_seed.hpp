// The hardware-binding seed: 32 random bytes per machine and user, kept only TPM-sealed in two
// slot files of the app home folder. The machine-bound keys of the login picture, the hidden-vault
// containers and the backups are derived from it, so they open only where the seed can be
// unsealed.
#pragma once

#include <string_view>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

inline constexpr std::string_view kBindingSeedSlotA = "hardware-binding-seed-v1.slot-a.blob";
inline constexpr std::string_view kBindingSeedSlotB = "hardware-binding-seed-v1.slot-b.blob";
inline constexpr std::size_t kBindingSeedSize = 32;

// Loads the seed through the counter override when one is installed, else through the shared TPM
// context. Creates the seed on first use and repairs a damaged slot on the way.
[[nodiscard]] HwResult<vk::memory::SecretBuffer> get_hardware_binding_seed();

// The same against a given backend (its usable, seal and unseal operations). The whole load runs
// under one process-wide lock, so two threads never create two different seeds.
[[nodiscard]] HwResult<vk::memory::SecretBuffer> load_hardware_binding_seed(TpmBackend& backend);

}  // namespace vk::hardware
