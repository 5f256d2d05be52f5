#include "vk/crypto/stream.hpp"

#include <sodium.h>

#include <cstring>

namespace vk::crypto {

Result<ChaCha20Keystream> ChaCha20Keystream::create(ByteView key, ByteView nonce,
                                                    std::uint64_t counter) {
  if (key.size() != kKeySize)
    return std::unexpected(CryptoError::invalid_key_length(kKeySize, key.size()));
  if (!nonce.empty() && nonce.size() != 8) {
    return std::unexpected(CryptoError::invalid_nonce_length(8, nonce.size()));
  }
  if (sodium_init() < 0)
    return std::unexpected(CryptoError::unsupported_algorithm("libsodium init"));
  std::array<std::uint8_t, 8> n{};
  if (!nonce.empty()) std::memcpy(n.data(), nonce.data(), 8);
  return ChaCha20Keystream(vk::memory::copy_secret_from_slice(key), n, counter);
}

bool ChaCha20Keystream::generate_blocks(std::span<std::uint8_t> out) noexcept {
  if (out.size() % kChaCha20BlockSize != 0) return false;
  if (out.empty()) return true;
  // The keystream is the encryption of zeros; libsodium's original-layout ChaCha20 carries the
  // 64-bit counter across word 12 into word 13.
  std::memset(out.data(), 0, out.size());
  crypto_stream_chacha20_xor_ic(out.data(), out.data(), out.size(), nonce_.data(), block_,
                                key_.data());
  block_ += out.size() / kChaCha20BlockSize;
  return true;
}

}  // namespace vk::crypto
