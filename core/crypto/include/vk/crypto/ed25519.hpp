// Ed25519 (RFC 8032, pure: the message itself is signed) through libsodium. Verification is the
// strict one: the public key must be a valid point (small-order points refused), the signature's
// scalar half fully reduced below the group order, and the recomputed point compared byte for
// byte with the signature's first half.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// True when the 32 bytes are the compressed form of a curve point in the main subgroup that is
// not of small order.
[[nodiscard]] bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> public_key) noexcept;

[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 64> signature) noexcept;

// The public key of an RFC 8032 private key (the 32-byte seed).
[[nodiscard]] Ed25519PublicKey ed25519_public_key(std::span<const std::uint8_t, 32> seed) noexcept;

// The signature of `message` under the key of `seed`. The expanded key lives only inside and is
// wiped before returning.
[[nodiscard]] Ed25519Signature ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                            std::span<const std::uint8_t> message) noexcept;

}  // namespace vk::crypto
