#include "vk/crypto/stream.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

namespace vk::crypto {

Result<ChaCha20Keystream> ChaCha20Keystream::create(ByteView key, ByteView nonce,
                                                    std::uint64_t counter) {
  if (key.size() != kKeySize) {
    return std::unexpected(CryptoError::invalid_key_length(kKeySize, key.size()));
  }
  if (!nonce.empty() && nonce.size() != 8) {
    return std::unexpected(CryptoError::invalid_nonce_length(8, nonce.size()));
  }
  // OpenSSL's ChaCha20 takes the four state words 12..15 as its IV and carries the block counter
  // from word 12 into word 13, which is the original 64-bit counter layout.
  std::uint8_t iv[16] = {};
  for (int b = 0; b < 8; ++b) iv[b] = static_cast<std::uint8_t>(counter >> (8 * b));
  if (!nonce.empty()) std::memcpy(iv + 8, nonce.data(), 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(CryptoError::encryption_failed("cipher context"));
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(CryptoError::encryption_failed("ChaCha20 initialisation"));
  }
  return ChaCha20Keystream(ctx, counter);
}

ChaCha20Keystream::ChaCha20Keystream(ChaCha20Keystream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), block_(other.block_) {}

ChaCha20Keystream& ChaCha20Keystream::operator=(ChaCha20Keystream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    block_ = other.block_;
  }
  return *this;
}

ChaCha20Keystream::~ChaCha20Keystream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

bool ChaCha20Keystream::generate_blocks(std::span<std::uint8_t> out) noexcept {
  if (out.size() % kChaCha20BlockSize != 0 || ctx_ == nullptr) return false;
  // The keystream is the encryption of zeros, written in place.
  std::memset(out.data(), 0, out.size());
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, 1u << 30);
    int written = 0;
    if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out.data() + done, &written,
                          out.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  block_ += out.size() / kChaCha20BlockSize;
  return true;
}

}  // namespace vk::crypto
