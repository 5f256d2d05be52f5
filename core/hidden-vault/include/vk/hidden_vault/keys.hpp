// Every key of a container volume: derived from the password, the machine's hardware material and
// the random content key, each in a locked, zeroized buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/error.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hidden_vault {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using vk::crypto::Argon2idParams;
using vk::memory::SecretBuffer;

inline constexpr std::uint8_t kOuterVolume = 0;
inline constexpr std::uint8_t kHiddenVolume = 1;
inline constexpr std::uint8_t kNoVolume = 2;

inline constexpr std::string_view kOuterSaltText = "QAMPHYRES_DWIFT_MOKU_R8_5917";
inline constexpr std::string_view kHiddenSaltText = "QAMPHYRES_TOLVEC_GRIN_K4_8305";
inline constexpr std::string_view kEnvelopeSaltText = "QAMPHYRES_BROLLIXES_MENDAVORT_T6_4183";

inline constexpr std::string_view kHydraKeyEncV3Aad = "VORNAKITE_HYDRA_KEY_ENC_V3_2026";
inline constexpr std::string_view kOuterHeaderAadV13 = "VK_CONTAINER_OUTER_HDR_V2";
inline constexpr std::string_view kHiddenHeaderAadV13 = "VK_CONTAINER_HIDDEN_HDR_V2";
inline constexpr std::string_view kOuterHeaderAadV14 = "VK_CONTAINER_OUTER_HDR_V14";
inline constexpr std::string_view kHiddenHeaderAadV14 = "VK_CONTAINER_HIDDEN_HDR_V14";

// ---- Argon2id cost policy ----------------------------------------------------------------------

// Argon2id parameters of a KDF level (1 to 5; other values give 64 MiB, 4 iterations, 4 lanes).
[[nodiscard]] Argon2idParams kdf_level_params(std::uint8_t level);
// A v14 volume raises any parameters to at least 512 MiB, 12 iterations and 4 lanes.
[[nodiscard]] Argon2idParams raise_v14_params(const Argon2idParams& params);
// The parameters a container derivation actually runs with: `params` itself, or the lowered costs
// a test build installs (vk::hidden_vault::testing). Files store what this returns.
[[nodiscard]] Argon2idParams container_argon2_params(const Argon2idParams& params);
// The fixed parameters of the envelope root, through the policy.
[[nodiscard]] Argon2idParams envelope_root_params();

// ---- Labels ------------------------------------------------------------------------------------

[[nodiscard]] Bytes hydra_key_enc_v14_label(std::uint8_t volume_byte);  // 28 bytes
[[nodiscard]] Bytes volume_index_label(std::uint8_t volume_byte);       // 26 bytes
[[nodiscard]] Bytes cek_hw_aad(std::uint8_t volume_byte);               // 31 bytes
[[nodiscard]] std::string_view salt_text(std::uint8_t volume_byte);

// ---- Derivations -------------------------------------------------------------------------------

// BLAKE3 of the password followed by the volume's salt text.
[[nodiscard]] SecretBuffer derive_volume_salt(ByteView password, std::uint8_t volume_byte);
[[nodiscard]] HvResult<SecretBuffer> derive_hydra_envelope_root(ByteView password);
[[nodiscard]] HvResult<SecretBuffer> derive_hw_contribution(ByteView hardware_material,
                                                            ByteView volume_salt);
[[nodiscard]] HvResult<SecretBuffer> generate_content_key();
// HKDF-SHA256(ikm = key material, salt, info "vornakite.container.cek-wrap.hw.v9" + volume byte).
[[nodiscard]] HvResult<SecretBuffer> derive_cek_hw_wrap_key(ByteView key_material, ByteView salt,
                                                            std::uint8_t volume_byte);
// 60 bytes, a fresh nonce per call.
[[nodiscard]] HvResult<Bytes> wrap_cek_with_hardware_key(ByteView cek, ByteView envelope_root,
                                                         ByteView hw_contribution,
                                                         std::uint8_t volume_byte);
// The reverse: AuthenticationFailed when the copy does not open or is not 32 bytes.
[[nodiscard]] HvResult<SecretBuffer> unwrap_hardware_cek(ByteView wrapped, ByteView envelope_root,
                                                         ByteView hw_contribution,
                                                         std::uint8_t volume_byte);

struct V14Keys {
  SecretBuffer locator_key;
  SecretBuffer blob_key;
  SecretBuffer vk_salt;
};
[[nodiscard]] HvResult<V14Keys> derive_v14_keys(ByteView cek);
[[nodiscard]] HvResult<SecretBuffer> derive_v14_volume_key(ByteView password_key, ByteView vk_salt);
[[nodiscard]] HvResult<SecretBuffer> derive_volume_storage_key_v2(ByteView volume_key,
                                                                  std::uint8_t volume_byte);
[[nodiscard]] HvResult<SecretBuffer> derive_volume_storage_key_v1(ByteView password_key,
                                                                  std::uint8_t volume_byte);
// Argon2id of the password (Crypto with the toolkit's text on failure).
[[nodiscard]] HvResult<SecretBuffer> derive_password_key(ByteView password, ByteView salt,
                                                         const Argon2idParams& params);

// A u64 from the OS random source modulo `bound` (non-zero); no rejection.
[[nodiscard]] HvResult<std::uint64_t> random_below(std::uint64_t bound);

// The hardware-binding seed of this machine for container keys; any failure is
// HardwareBindingFailed.
[[nodiscard]] HvResult<SecretBuffer> load_container_hw_seed();

}  // namespace vk::hidden_vault
