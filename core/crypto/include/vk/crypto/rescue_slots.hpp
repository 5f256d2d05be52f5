// The vault's 16 rescue slots for hidden-vault containers. Every slot is either a sealed rescue
// entry (XChaCha20-Poly1305 under the container's entry key) or random bytes, and without the key
// the two look alike, so the set tells neither how many containers have an entry nor which slot
// is whose. The set itself is wrapped under a machine-bound key while it sits in the login payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

inline constexpr std::size_t kRescueSlotCount = 16;
inline constexpr std::size_t kRescueSlotSize = 211;
inline constexpr std::size_t kRescueSlotSetSize = kRescueSlotCount * kRescueSlotSize;  // 3376
inline constexpr std::size_t kRescuePacketSize = 139;
inline constexpr std::size_t kRescueSecretSize = 32;
inline constexpr std::size_t kWrappedRescueSlotSetSize = kRescueSlotSetSize + 28;  // 3404
// Info of the entry key derivation and associated data of every sealed slot.
inline constexpr std::string_view kRescueEntryLabel = "vornakite.vault-rescue-entry.v1";
// Info of the machine-bound wrap key of the slot set.
inline constexpr std::string_view kRescueSlotsAtRestKekLabel =
    "vornakite.login-backup-seed.atrest-kek.v1";

// Wipe it with wipe_vault_rescue_slots before dropping it.
using VaultRescueSlotSet = std::array<std::uint8_t, kRescueSlotSetSize>;
using SealedRescueSlot = std::array<std::uint8_t, kRescueSlotSize>;

struct VaultRescueEntry {
  Bytes packet;  // exactly 139 bytes
  std::array<std::uint8_t, kRescueSecretSize> secret{};

  VaultRescueEntry() = default;
  VaultRescueEntry(VaultRescueEntry&&) noexcept = default;
  VaultRescueEntry& operator=(VaultRescueEntry&&) noexcept = default;
  ~VaultRescueEntry();
};

[[nodiscard]] Result<VaultRescueSlotSet> generate_vault_rescue_slots();
[[nodiscard]] Result<VaultRescueSlotSet> parse_vault_rescue_slots(ByteView bytes);
[[nodiscard]] Bytes encode_vault_rescue_slots(const VaultRescueSlotSet& set);
// Checks the index before copying, so a refused store leaves the set untouched.
[[nodiscard]] Result<void> store_vault_rescue_slot(VaultRescueSlotSet& set, std::size_t index,
                                                   const SealedRescueSlot& slot);
[[nodiscard]] Result<VaultRescueEntry> build_vault_rescue_entry(
    std::span<const std::uint8_t, kRescueSecretSize> secret, Bytes&& packet);
[[nodiscard]] Result<SealedRescueSlot> seal_vault_rescue_entry(const VaultRescueEntry& entry,
                                                               ByteView entry_key);
// Never fails: a slot that does not open under the key simply holds no entry for it.
[[nodiscard]] std::optional<VaultRescueEntry> open_vault_rescue_entry(ByteView slot,
                                                                      ByteView entry_key);
[[nodiscard]] Result<Bytes> wrap_vault_rescue_slots(ByteView set, ByteView wrap_key);
[[nodiscard]] Result<SecretBuffer> unwrap_vault_rescue_slots(ByteView wrapped, ByteView wrap_key);
void wipe_vault_rescue_slots(VaultRescueSlotSet& set) noexcept;

}  // namespace vk::crypto
