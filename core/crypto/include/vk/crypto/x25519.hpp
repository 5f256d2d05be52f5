// X25519 public keys (RFC 7748) for records that store a raw private scalar next to its public
// key and must be able to check that the two belong together.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vk::crypto {

// The u-coordinate of secret·G, little-endian. The 32 raw bytes are clamped as RFC 7748 says;
// the caller's bytes are not changed.
[[nodiscard]] std::array<std::uint8_t, 32> x25519_public_key(
    std::span<const std::uint8_t, 32> secret) noexcept;

}  // namespace vk::crypto
