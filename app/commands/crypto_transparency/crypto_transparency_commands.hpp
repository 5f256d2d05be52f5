// The report of the cryptography that protects the vault on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vk/app/dispatch.hpp"
#include "vk/hardware/carrier_capability.hpp"

namespace vk::app {

void get_crypto_transparency_status_command(CommandContext& ctx);

// What the report reads live; the rest of it is fixed text.
struct CryptoSuiteFacts {
  bool tpm_usable = false;
  vk::hardware::CpuCryptoFeatures cpu;
  std::optional<std::string> primary_trust_root_kind;
  std::uint32_t state_recoveries = 0;
  std::optional<std::string> last_recovered_slot;
};

// The report object, its keys in their documented order.
[[nodiscard]] nlohmann::ordered_json crypto_suite_report(const CryptoSuiteFacts& facts);

}  // namespace vk::app
