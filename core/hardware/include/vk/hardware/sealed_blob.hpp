// Bytes that only this machine's TPM can give back.
//
// The data is encrypted in software (ChaCha20-Poly1305, fresh random key and nonce); only the
// 32-byte key goes into the TPM, sealed as a keyed-hash object under the primary storage key.
// Layout: "VKSEv1" | K (u32 LE) | key section (P u32 LE, private area, U u32 LE, public area) |
// nonce (12) | ciphertext | tag (16). A blob of n data bytes is K + n + 38 bytes long.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

inline constexpr char kSealedBlobMagic[] = "VKSEv1";
inline constexpr std::size_t kSealedBlobMagicSize = 6;

[[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_vkse_envelope(
    const TpmContextHandle& context, std::span<const std::uint8_t> data);
[[nodiscard]] HwResult<vk::memory::SecretBuffer> open_vkse_envelope(
    const TpmContextHandle& context, std::span<const std::uint8_t> blob);

// The entry points: the sealing override when one is installed, else the shared context (which
// is discarded after a failure so that the next call starts on a fresh connection).
[[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_with_hardware(
    std::span<const std::uint8_t> data);
[[nodiscard]] HwResult<vk::memory::SecretBuffer> unseal_with_hardware(
    std::span<const std::uint8_t> blob);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Seals `sealed_key` into the TPM and encrypts the data (which may be empty) under `key` and
// `nonce`: blobs that sealing never makes, for the opener's edge cases.
[[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_vkse_envelope_with_key(
    const TpmContextHandle& context, std::span<const std::uint8_t> sealed_key,
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> data);
}  // namespace testing
#endif

}  // namespace vk::hardware
