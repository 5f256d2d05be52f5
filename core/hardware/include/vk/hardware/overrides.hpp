// Process-wide slots through which sealing and the counter could be served by another
// implementation. Nothing in the program fills them; the entry points ask them first and take
// the TPM path when they are empty. Start-up and every lock-down empty them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

// What the sealing slot holds: provider, seal and unseal (the platform security backend of
// login-picture creation implements it).
class SealingBackend {
 public:
  virtual ~SealingBackend() = default;
  [[nodiscard]] virtual TpmProvider provider() const = 0;
  [[nodiscard]] virtual HwResult<std::vector<std::uint8_t>> seal_with_tpm_context(
      std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual HwResult<vk::memory::SecretBuffer> unseal_with_tpm_context(
      std::span<const std::uint8_t> blob) = 0;
};

// A new shared reference to the slot's backend, or nullptr (also when the slot lock is
// poisoned). The reference stays valid after the slot is emptied.
[[nodiscard]] std::shared_ptr<SealingBackend> get_seal_backend_override();
[[nodiscard]] std::shared_ptr<TpmBackend> get_counter_backend_override();
// Empties the sealing slot, then the counter slot. Touches no cached context and no file.
void reset_hardware_globals();

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void install_seal_backend_override(std::shared_ptr<SealingBackend> backend);
void install_counter_backend_override(std::shared_ptr<TpmBackend> backend);
}  // namespace testing
#endif

}  // namespace vk::hardware
