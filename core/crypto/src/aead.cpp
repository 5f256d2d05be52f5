// AES-256-GCM and ChaCha20-Poly1305 through OpenSSL's EVP interface, XChaCha20-Poly1305 through
// libsodium. Every output is an AeadBlob: nonce ‖ ciphertext ‖ 16-byte tag.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::crypto {
namespace {

constexpr std::uint64_t kChachaLimit = std::uint64_t{1} << 32;
// EVP takes int lengths: feed long inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

enum class Cipher { ChaCha20Poly1305, Aes256Gcm };

const char* cipher_name(Cipher c) {
  return c == Cipher::ChaCha20Poly1305 ? "ChaCha20-Poly1305" : "AES-256-GCM";
}

const EVP_CIPHER* evp_cipher(Cipher c) {
  return c == Cipher::ChaCha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

CryptoError seal_error(const char* cipher, const char* implementation, const std::string& what) {
  return CryptoError::encryption_failed(std::string(cipher) + " (" + implementation + "): " + what);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The working copy of the key: wiped on every path when it goes out of scope.
struct KeyCopy {
  explicit KeyCopy(ByteView key) { std::memcpy(bytes, key.data(), kKeySize); }
  ~KeyCopy() { vk::memory::secure_zero(bytes, sizeof bytes); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  std::uint8_t bytes[kKeySize];
};

bool feed(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    const std::size_t n = std::min(kChunk, aad.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

Result<Bytes> evp_seal(Cipher cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  const char* name = cipher_name(cipher);
  if (cipher == Cipher::ChaCha20Poly1305) {
    if (plaintext.size() >= kChachaLimit) return std::unexpected(seal_error(name, "openssl", "plaintext too long"));
    if (aad.size() >= kChachaLimit) return std::unexpected(seal_error(name, "openssl", "associated data too long"));
  }
  KeyCopy working(key);
  Bytes blob(kNonce12 + plaintext.size() + kTagSize);
  std::memcpy(blob.data(), nonce.data(), kNonce12);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), evp_cipher(cipher), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonce12), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, working.bytes, nonce.data()) != 1 ||
      !feed_aad(ctx.get(), true, aad) || !feed(ctx.get(), true, blob.data() + kNonce12, plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonce12 + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonce12 + plaintext.size()) != 1) {
    return std::unexpected(seal_error(name, "openssl", openssl_error_text("cipher failure")));
  }
  return blob;
}

Result<SecretBuffer> evp_open(Cipher cipher, ByteView key, ByteView blob, ByteView aad) {
  const auto failed = [] { return std::unexpected(CryptoError::decryption_failed("authentication failed (openssl)")); };
  const std::size_t text_len = blob.size() - kNonce12 - kTagSize;
  if (cipher == Cipher::ChaCha20Poly1305 && (aad.size() >= kChachaLimit || text_len >= kChachaLimit)) return failed();
  KeyCopy working(key);
  ByteView nonce = blob.subspan(0, kNonce12);
  ByteView text = blob.subspan(kNonce12, text_len);
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, blob.data() + kNonce12 + text_len, kTagSize);
  SecretBuffer plain = vk::memory::alloc_secret_buffer(text_len);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), evp_cipher(cipher), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonce12), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, working.bytes, nonce.data()) != 1 ||
      !feed_aad(ctx.get(), false, aad) || !feed(ctx.get(), false, plain.data(), text) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_len) != 1) {
    ERR_clear_error();
    return failed();  // `plain` is wiped as it goes out of scope
  }
  return plain;
}

Result<void> check_key(ByteView key) {
  if (key.size() != kKeySize) return std::unexpected(CryptoError::invalid_key_length(kKeySize, key.size()));
  return {};
}

Result<void> check_nonce(ByteView nonce, std::size_t expected) {
  if (nonce.size() != expected) return std::unexpected(CryptoError::invalid_nonce_length(expected, nonce.size()));
  return {};
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<Bytes> chacha20poly1305_seal_with_nonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  VK_TRY(check_nonce(nonce, kNonce12));
  return evp_seal(Cipher::ChaCha20Poly1305, key, nonce, plaintext, aad);
}

Result<Bytes> aes256gcm_seal_with_nonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  VK_TRY(check_nonce(nonce, kNonce12));
  return evp_seal(Cipher::Aes256Gcm, key, nonce, plaintext, aad);
}

Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  auto nonce = random_nonce_12();
  if (!nonce) return std::unexpected(nonce.error());
  return evp_seal(Cipher::ChaCha20Poly1305, key, *nonce, plaintext, aad);
}

Result<Bytes> aes256gcm_seal(ByteView key, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  auto nonce = random_nonce_12();
  if (!nonce) return std::unexpected(nonce.error());
  return evp_seal(Cipher::Aes256Gcm, key, *nonce, plaintext, aad);
}

Result<SecretBuffer> chacha20poly1305_open(ByteView key, ByteView blob, ByteView aad) {
  VK_TRY(check_key(key));
  if (blob.size() < kNonce12 + kTagSize)
    return std::unexpected(CryptoError::invalid_ciphertext("ciphertext too short (minimum 28 bytes)"));
  return evp_open(Cipher::ChaCha20Poly1305, key, blob, aad);
}

Result<SecretBuffer> aes256gcm_open(ByteView key, ByteView blob, ByteView aad) {
  VK_TRY(check_key(key));
  if (blob.size() < kNonce12 + kTagSize) return std::unexpected(CryptoError::invalid_ciphertext("ciphertext too short"));
  return evp_open(Cipher::Aes256Gcm, key, blob, aad);
}

Result<Bytes> xchacha20poly1305_seal_with_nonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  VK_TRY(check_nonce(nonce, kNonce24));
  if (!sodium_ready()) return std::unexpected(seal_error("XChaCha20-Poly1305", "libsodium", "initialisation failed"));
  if (plaintext.size() >= kChachaLimit)
    return std::unexpected(seal_error("XChaCha20-Poly1305", "libsodium", "plaintext too long"));
  if (aad.size() >= kChachaLimit)
    return std::unexpected(seal_error("XChaCha20-Poly1305", "libsodium", "associated data too long"));
  KeyCopy working(key);
  Bytes blob(kNonce24 + plaintext.size() + kTagSize);
  std::memcpy(blob.data(), nonce.data(), kNonce24);
  unsigned long long tag_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          blob.data() + kNonce24, blob.data() + kNonce24 + plaintext.size(), &tag_len, plaintext.data(),
          plaintext.size(), aad.data(), aad.size(), nullptr, nonce.data(), working.bytes) != 0) {
    return std::unexpected(seal_error("XChaCha20-Poly1305", "libsodium", "cipher failure"));
  }
  return blob;
}

Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView plaintext, ByteView aad) {
  VK_TRY(check_key(key));
  std::array<std::uint8_t, kNonce24> nonce{};
  if (const int code = fill_os_random(nonce); code != 0)
    return std::unexpected(CryptoError::random_failed(std::string("system RNG failure: ") + std::strerror(code)));
  return xchacha20poly1305_seal_with_nonce(key, nonce, plaintext, aad);
}

Result<SecretBuffer> xchacha20poly1305_open(ByteView key, ByteView blob, ByteView aad) {
  VK_TRY(check_key(key));
  if (blob.size() < kNonce24 + kTagSize) return std::unexpected(CryptoError::invalid_ciphertext("ciphertext too short"));
  const auto failed = [] { return std::unexpected(CryptoError::decryption_failed("authentication failed (libsodium)")); };
  const std::size_t text_len = blob.size() - kNonce24 - kTagSize;
  if (!sodium_ready() || aad.size() >= kChachaLimit || text_len >= kChachaLimit) return failed();
  KeyCopy working(key);
  SecretBuffer plain = vk::memory::alloc_secret_buffer(text_len);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, blob.data() + kNonce24, text_len,
                                                          blob.data() + kNonce24 + text_len, aad.data(), aad.size(),
                                                          blob.data(), working.bytes) != 0) {
    return failed();
  }
  return plain;
}

}  // namespace vk::crypto
