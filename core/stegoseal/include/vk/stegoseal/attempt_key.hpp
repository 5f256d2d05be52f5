// The two pieces of key material that tie a carrier-seal request to its carrier and to this
// computer: the attempt key (an Ed25519 key pair derived without stored state from a 32-byte
// secret and the carrier handle) and the device binding (the chip-held device key's signature
// over a digest of the request's binding text).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/hardware/device_key.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::stegoseal {

using Bytes32 = std::array<std::uint8_t, 32>;
using Key32View = std::span<const std::uint8_t, 32>;

inline constexpr std::string_view kAttemptKeyLabel = "vornakite.stegoseal.attempt-key.v1";

// The derived key pair. `seed` is the RFC 8032 private key: the holder wipes it (by dropping the
// buffer) once the signature it needed is made.
struct StegoSealAttemptKey {
  Bytes32 verify_key{};
  vk::memory::SecretBuffer seed;
};

// seed = BLAKE3(label || secret || carrier handle); verify_key its RFC 8032 public key.
[[nodiscard]] StegoSealAttemptKey derive_stegoseal_attempt_key(Key32View secret,
                                                               Key32View carrier_handle);
[[nodiscard]] Bytes32 derive_stegoseal_verify_key(Key32View secret, Key32View carrier_handle);

// Pure Ed25519 signature with the attempt key.
[[nodiscard]] std::array<std::uint8_t, 64> sign_with_attempt_key(
    const StegoSealAttemptKey& key, std::span<const std::uint8_t> message);

// ---- Device binding -----------------------------------------------------------------------------

// 64 lower-case hexadecimal digits: BLAKE3 of the 65-byte uncompressed point in the proof's
// `device_pubkey_b64`; nothing when the proof is not a JSON object with that member as a string
// of canonical base64 (no white space removed) of 65 bytes beginning with 0x04.
[[nodiscard]] std::optional<std::string> device_key_fingerprint(std::string_view proof);

struct DeviceBinding {
  std::string proof;
  std::string fingerprint;
};

enum class DeviceBindingFailureKind : std::uint8_t {
  Sign,         // the device key did not sign (the hardware layer's failure is carried)
  Fingerprint,  // the proof it produced carries no usable device key
};

struct DeviceBindingFailure {
  DeviceBindingFailureKind kind = DeviceBindingFailureKind::Sign;
  vk::hardware::DeviceSignFailure sign_failure;
};

// The challenge tagged_blake3_hex(label, binding_text), signed by the device key, and the
// fingerprint of the proof.
[[nodiscard]] std::expected<DeviceBinding, DeviceBindingFailure> make_device_binding(
    std::string_view label, std::string_view binding_text,
    const vk::hardware::DeviceSigningEnvironment& environment =
        vk::hardware::shipped_device_signing_environment());

// Request labels of the device binding.
inline constexpr std::string_view kEnrollLabel = "stegoseal-enroll-v2";
inline constexpr std::string_view kRebindChallengeLabel = "stegoseal-rebind-challenge-v2";
inline constexpr std::string_view kRebindCompleteLabel = "stegoseal-rebind-complete-v2";
inline constexpr std::string_view kUnlockV3Label = "stegoseal-unlock-v3";
inline constexpr std::string_view kAttemptV3Label = "stegoseal-attempt-v3";

// ---- Attempt token ------------------------------------------------------------------------------

inline constexpr std::string_view kAttemptMessageLabel = "vornakite.stegoseal.attempt.v3";

// label(30) || carrier handle(32) || u32 LE length of the attempt id || attempt id ||
// open verify key(32) || kill verify key(32): n + 130 bytes.
[[nodiscard]] std::vector<std::uint8_t> attempt_message(Key32View carrier_handle,
                                                        std::string_view attempt_id,
                                                        Key32View open_verify_key,
                                                        Key32View kill_verify_key);

}  // namespace vk::stegoseal
