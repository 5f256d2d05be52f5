#include "vk/crypto/ed25519.hpp"

#include <sodium.h>

namespace vk::crypto {
namespace {

void ensure_sodium() noexcept {
  // Only selects optimised code paths; the operations below are correct either way.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> public_key) noexcept {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

Ed25519PublicKey ed25519_public_key(std::span<const std::uint8_t, 32> seed) noexcept {
  ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  vk::memory::secure_zero(sk.data(), sk.size());
  return pk;
}

Ed25519Signature ed25519_sign(std::span<const std::uint8_t, 32> seed,
                              std::span<const std::uint8_t> message) noexcept {
  ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  vk::memory::secure_zero(sk.data(), sk.size());
  return sig;
}

}  // namespace vk::crypto
