#include "vk/crypto/x25519.hpp"

#include <sodium.h>

namespace vk::crypto {

std::array<std::uint8_t, 32> x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept {
  std::array<std::uint8_t, 32> out{};
  // sodium_init only prepares optimised code paths; the scalar multiplication is correct either
  // way, and the base-point form cannot fail for any 32 input bytes.
  if (sodium_init() < 0) {
    // Nothing to do: the portable code path is used.
  }
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

}  // namespace vk::crypto
