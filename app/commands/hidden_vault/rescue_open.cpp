// The rescue open: a container that this machine's hardware material no longer opens is opened
// through a vault-rescue entry of its password and bound to this machine.
#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/hidden_vault/rebind.hpp"

namespace vk::app {

std::optional<RescuedOpen> rescue_open_container(const std::string& path, std::string_view password,
                                                 const SecretBuffer& hardware_material,
                                                 const vk::crypto::VaultRescueSlotSet& slots) {
  auto entry_key = derive_vault_rescue_entry_key(password);
  if (!entry_key) return std::nullopt;
  // Every slot that opens under the password's entry key is a candidate, in slot order.
  std::vector<vk::crypto::VaultRescueEntry> candidates;
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
    const std::span<const std::uint8_t> slot(slots.data() + i * vk::crypto::kRescueSlotSize,
                                             vk::crypto::kRescueSlotSize);
    if (auto entry = vk::crypto::open_vault_rescue_entry(slot, entry_key->bytes())) {
      candidates.push_back(std::move(*entry));
    }
  }
  // A candidate whose open or rebind fails in any way is passed over for the next one.
  for (auto& entry : candidates) {
    auto opened = hv::rescue_open_with_entry(path, vk::crypto::as_bytes(password),
                                             hardware_material.bytes(), entry);
    if (opened) return RescuedOpen{std::move(*opened), std::move(entry)};
  }
  return std::nullopt;
}

}  // namespace vk::app
