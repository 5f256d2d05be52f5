// Carrier position keys: the random 32-byte keys of the login pictures made or adopted on this
// machine, at most 16, newest first. The list is TPM-sealed and kept twice, in two slot files of
// the app home folder; signing in tries these keys before the hardware-binding seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

inline constexpr std::string_view kPositionKeysSlotA = "carrier-position-keys-v1.slot-a.blob";
inline constexpr std::string_view kPositionKeysSlotB = "carrier-position-keys-v1.slot-b.blob";
inline constexpr std::size_t kMaxPositionKeys = 16;
inline constexpr std::size_t kPositionKeySize = 32;

using CarrierPositionKeys = std::vector<vk::memory::SecretBuffer>;

// Slot A and slot B; creates the app home folder (mode 0700) on the way.
[[nodiscard]] HwResult<std::pair<std::filesystem::path, std::filesystem::path>>
carrier_position_key_slot_paths();

// The list from the first slot that holds a valid record; empty when neither does.
[[nodiscard]] HwResult<CarrierPositionKeys> load_carrier_position_keys();
[[nodiscard]] HwResult<CarrierPositionKeys> load_carrier_position_keys_with(TpmBackend& backend);

// Puts the key at the front (a key already listed changes nothing) and keeps the 16 newest.
// Stores are serialised by one process-wide lock, and each slot is replaced through a temporary
// file, so overlapping stores never lose a key and a crash leaves the old or the new list.
[[nodiscard]] HwResult<void> store_carrier_position_key(std::span<const std::uint8_t> key);
[[nodiscard]] HwResult<void> store_carrier_position_key_with(TpmBackend& backend,
                                                             std::span<const std::uint8_t> key);

// A new key for a login picture being made. It is not in the list until commit() — which
// creation calls only after the picture exists — so a failed creation leaves nothing behind and
// can never push out the key of a picture that does exist. Dropping it wipes the key.
class PendingCarrierPositionKey {
 public:
  explicit PendingCarrierPositionKey(vk::memory::SecretBuffer key) : key_(std::move(key)) {}
  [[nodiscard]] const vk::memory::SecretBuffer& key() const { return key_; }
  [[nodiscard]] HwResult<void> commit() const { return store_carrier_position_key(key_.bytes()); }
  [[nodiscard]] HwResult<void> commit_with(TpmBackend& backend) const {
    return store_carrier_position_key_with(backend, key_.bytes());
  }

 private:
  vk::memory::SecretBuffer key_;
};

// 32 fresh random bytes ("RNG failed: ..." when the source fails), not yet stored.
[[nodiscard]] HwResult<PendingCarrierPositionKey> create_carrier_position_key();

}  // namespace vk::hardware
