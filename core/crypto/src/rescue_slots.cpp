#include "vk/crypto/rescue_slots.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vk::crypto {

namespace {

using vk::memory::secure_zero;

constexpr std::string_view kSlotsWrapAad = "vornakite.vault-rescue-slots.wrap.v1";

CryptoError slot_set_length_error(std::size_t got) {
  return CryptoError::invalid_data("vault rescue slots must be " +
                                   std::to_string(kRescueSlotSetSize) + " bytes, got " +
                                   std::to_string(got));
}

CryptoError packet_length_error(std::size_t got) {
  return CryptoError::invalid_data("vault rescue packet must be " +
                                   std::to_string(kRescuePacketSize) + " bytes, got " +
                                   std::to_string(got));
}

void wipe_vector(Bytes& bytes) noexcept {
  secure_zero(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace

VaultRescueEntry::~VaultRescueEntry() {
  wipe_vector(packet);
  secure_zero(secret.data(), secret.size());
}

Result<VaultRescueSlotSet> generate_vault_rescue_slots() {
  VaultRescueSlotSet set{};
  for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
    if (int err = fill_os_random(std::span(set).subspan(i * kRescueSlotSize, kRescueSlotSize));
        err != 0) {
      return std::unexpected(
          CryptoError::random_failed(std::string("system RNG failure: ") + std::strerror(err)));
    }
  }
  return set;
}

Result<VaultRescueSlotSet> parse_vault_rescue_slots(ByteView bytes) {
  if (bytes.size() != kRescueSlotSetSize)
    return std::unexpected(slot_set_length_error(bytes.size()));
  VaultRescueSlotSet set{};
  std::copy(bytes.begin(), bytes.end(), set.begin());
  return set;
}

Bytes encode_vault_rescue_slots(const VaultRescueSlotSet& set) {
  return Bytes(set.begin(), set.end());
}

Result<void> store_vault_rescue_slot(VaultRescueSlotSet& set, std::size_t index,
                                     const SealedRescueSlot& slot) {
  if (index >= kRescueSlotCount) {
    return std::unexpected(CryptoError::invalid_data(
        "vault rescue slot index " + std::to_string(index) + " is out of range (0.." +
        std::to_string(kRescueSlotCount) + ")"));
  }
  std::copy(slot.begin(), slot.end(), set.begin() + index * kRescueSlotSize);
  return {};
}

Result<VaultRescueEntry> build_vault_rescue_entry(
    std::span<const std::uint8_t, kRescueSecretSize> secret, Bytes&& packet) {
  if (packet.size() != kRescuePacketSize) {
    const std::size_t got = packet.size();
    wipe_vector(packet);
    Bytes().swap(packet);
    return std::unexpected(packet_length_error(got));
  }
  VaultRescueEntry entry;
  entry.packet = std::move(packet);
  std::copy(secret.begin(), secret.end(), entry.secret.begin());
  return entry;
}

Result<SealedRescueSlot> seal_vault_rescue_entry(const VaultRescueEntry& entry,
                                                 ByteView entry_key) {
  if (entry.packet.size() != kRescuePacketSize) {
    return std::unexpected(packet_length_error(entry.packet.size()));
  }
  std::array<std::uint8_t, kRescueSecretSize + kRescuePacketSize> plaintext{};
  std::copy(entry.secret.begin(), entry.secret.end(), plaintext.begin());
  std::copy(entry.packet.begin(), entry.packet.end(), plaintext.begin() + kRescueSecretSize);
  auto sealed = xchacha20poly1305_seal(entry_key, plaintext, as_bytes(kRescueEntryLabel));
  secure_zero(plaintext.data(), plaintext.size());
  if (!sealed) return std::unexpected(sealed.error());
  SealedRescueSlot slot{};
  std::copy(sealed->begin(), sealed->end(), slot.begin());
  return slot;
}

std::optional<VaultRescueEntry> open_vault_rescue_entry(ByteView slot, ByteView entry_key) {
  auto opened = xchacha20poly1305_open(entry_key, slot, as_bytes(kRescueEntryLabel));
  if (!opened || opened->size() != kRescueSecretSize + kRescuePacketSize) return std::nullopt;
  VaultRescueEntry entry;
  std::copy_n(opened->data(), kRescueSecretSize, entry.secret.begin());
  entry.packet.assign(opened->data() + kRescueSecretSize, opened->data() + opened->size());
  return entry;
}

Result<Bytes> wrap_vault_rescue_slots(ByteView set, ByteView wrap_key) {
  if (set.size() != kRescueSlotSetSize) return std::unexpected(slot_set_length_error(set.size()));
  return chacha20poly1305_seal(wrap_key, set, as_bytes(kSlotsWrapAad));
}

Result<SecretBuffer> unwrap_vault_rescue_slots(ByteView wrapped, ByteView wrap_key) {
  auto opened = chacha20poly1305_open(wrap_key, wrapped, as_bytes(kSlotsWrapAad));
  if (!opened) return std::unexpected(opened.error());
  if (opened->size() != kRescueSlotSetSize) {
    return std::unexpected(
        CryptoError::invalid_ciphertext("unwrapped vault rescue slots have unexpected length"));
  }
  return std::move(*opened);
}

void wipe_vault_rescue_slots(VaultRescueSlotSet& set) noexcept {
  secure_zero(set.data(), set.size());
}

}  // namespace vk::crypto
