// The rescue slot of a container: the open volume's keys stored a second time, under a recovery
// key the user can rebuild on another machine from the recovery password or words together with
// the 139-byte rescue packet the backup keeps.
#pragma once

#include <cstdint>
#include <optional>

#include "vk/crypto/rescue_slots.hpp"
#include "vk/crypto/vault_recovery.hpp"
#include "vk/hidden_vault/container.hpp"

namespace vk::hidden_vault {

using vk::crypto::VaultRecoveryCredential;
using vk::crypto::VaultRescueEntry;

struct RescueMaterial {
  Bytes rescue_packet;  // 139 bytes, for the backup
  SecretBuffer recovery_key;
  Bytes recovery_blob;  // 0x01, u32 LE length, sealed volume key
  std::optional<SecretBuffer> content_key;
  std::array<std::uint8_t, 32> setup_salt{};
  std::uint8_t volume = kNoVolume;
  std::uint8_t recovery_mode = 0;  // 1 recovery password, 2 recovery words

  RescueMaterial() = default;
  RescueMaterial(RescueMaterial&&) noexcept = default;
  RescueMaterial& operator=(RescueMaterial&&) noexcept = default;
  ~RescueMaterial();
};

// Offset of the i-th rescue-wrapped content key of a volume.
[[nodiscard]] constexpr std::uint64_t rescue_cek_offset(std::uint64_t zone, std::uint8_t volume,
                                                        int i) {
  return zone + 8192ULL * volume + 4096 + 64ULL * static_cast<std::uint64_t>(i);
}

// Reads the container, changes nothing. `params` are the Argon2id costs for a recovery password.
[[nodiscard]] HvResult<RescueMaterial> build_rescue_material(
    const OpenContainer& c, const VaultRecoveryCredential& credential,
    const Argon2idParams& params);
// Writes the three rescue-wrapped copies, takes over the rescue fields and flushes. The material
// is wiped in every case.
[[nodiscard]] HvResult<void> commit_rescue_slot(OpenContainer& c, RescueMaterial material);
// Whether `credential` with `packet` opens this container; RecoveryFailed without a rescue.
[[nodiscard]] HvResult<bool> verify_rescue_slot(const OpenContainer& c, ByteView packet,
                                                const VaultRecoveryCredential& credential);
[[nodiscard]] HvResult<bool> verify_rescue_secret(const OpenContainer& c,
                                                  const VaultRescueEntry& entry);
// Records the proof; a second call writes nothing.
[[nodiscard]] HvResult<void> mark_rescue_proven(OpenContainer& c);

[[nodiscard]] HvResult<SecretBuffer> derive_rescue_wrap_key(ByteView recovery_key,
                                                            std::uint8_t volume_byte);
[[nodiscard]] HvResult<Bytes> wrap_rescue_cek(ByteView recovery_key, ByteView cek,
                                              std::uint8_t volume_byte);
[[nodiscard]] HvResult<SecretBuffer> unwrap_rescue_cek(ByteView wrapped, ByteView recovery_key,
                                                       std::uint8_t volume_byte);
// A words credential holding a locked copy of the entry's 32-byte key.
[[nodiscard]] HvResult<VaultRecoveryCredential> copy_key_into_secret_buffer(
    const VaultRescueEntry& entry);
void drop_rescue_material(RescueMaterial& material);

}  // namespace vk::hidden_vault
