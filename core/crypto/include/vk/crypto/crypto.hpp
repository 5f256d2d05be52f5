// The one place where the program calls its published cryptographic algorithms.
//
// Conventions: keys are 32 bytes; every seal draws a fresh nonce; sealed output is an AeadBlob
// (nonce ‖ ciphertext ‖ 16-byte tag) in an ordinary byte vector; opened plaintexts, derived keys
// and generated secrets come back as SecretBuffers; working copies of keys are wiped on every path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/crypto/error.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using vk::memory::SecretBuffer;

template <class T>
using Result = std::expected<T, CryptoError>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonce12 = 12;
inline constexpr std::size_t kNonce24 = 24;

// Views text as bytes (labels, associated data, passwords held in strings).
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Authenticated ciphers --------------------------------------------------------------------
[[nodiscard]] Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView plaintext, ByteView aad);
[[nodiscard]] Result<SecretBuffer> chacha20poly1305_open(ByteView key, ByteView blob, ByteView aad);
[[nodiscard]] Result<Bytes> aes256gcm_seal(ByteView key, ByteView plaintext, ByteView aad);
[[nodiscard]] Result<SecretBuffer> aes256gcm_open(ByteView key, ByteView blob, ByteView aad);
[[nodiscard]] Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView plaintext, ByteView aad);
[[nodiscard]] Result<SecretBuffer> xchacha20poly1305_open(ByteView key, ByteView blob, ByteView aad);

// Seals with a caller-chosen nonce (known-answer tests and formats that derive their nonce).
// Output is the same AeadBlob layout, the given nonce first.
[[nodiscard]] Result<Bytes> chacha20poly1305_seal_with_nonce(ByteView key, ByteView nonce,
                                                             ByteView plaintext, ByteView aad);
[[nodiscard]] Result<Bytes> aes256gcm_seal_with_nonce(ByteView key, ByteView nonce,
                                                      ByteView plaintext, ByteView aad);
[[nodiscard]] Result<Bytes> xchacha20poly1305_seal_with_nonce(ByteView key, ByteView nonce,
                                                              ByteView plaintext, ByteView aad);

// ---- Key derivations --------------------------------------------------------------------------
struct Argon2idParams {
  std::size_t output_length = 32;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// HKDF-SHA512 (RFC 5869) cut to 32 bytes; an empty salt counts as absent.
[[nodiscard]] Result<SecretBuffer> hkdf_sha512_32(ByteView ikm, std::optional<ByteView> salt,
                                                  ByteView info);
[[nodiscard]] Result<SecretBuffer> hkdf_sha512_expand_32(ByteView prk, ByteView info);
// General HKDF for formats that need another hash or length (RFC 5869).
[[nodiscard]] Result<SecretBuffer> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                               std::size_t length);
[[nodiscard]] Result<SecretBuffer> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info,
                                               std::size_t length);
[[nodiscard]] Result<SecretBuffer> blake3_derive_key(ByteView key_material, std::string_view context);
[[nodiscard]] Result<SecretBuffer> argon2id_derive(ByteView password, ByteView salt,
                                                   const Argon2idParams& params);
[[nodiscard]] Result<void> validate_argon2_params(const Argon2idParams& params);

// ---- Hashes and MACs --------------------------------------------------------------------------
[[nodiscard]] std::array<std::uint8_t, 32> sha256(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 64> sha512(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 20> sha1(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
[[nodiscard]] std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data);

// BLAKE3: plain hash, keyed hash (32-byte key), and extended output of any length.
[[nodiscard]] std::array<std::uint8_t, 32> blake3_hash(ByteView data);
[[nodiscard]] Bytes blake3_hash_xof(ByteView data, std::size_t length);
[[nodiscard]] Result<std::array<std::uint8_t, 32>> blake3_keyed_hash(ByteView key, ByteView data);
[[nodiscard]] Result<Bytes> blake3_keyed_hash_xof(ByteView key, ByteView data, std::size_t length);
// derive_key mode with extended output (the 32-byte form is blake3_derive_key).
[[nodiscard]] Bytes blake3_derive_key_xof(std::string_view context, ByteView key_material,
                                          std::size_t length);

// Incremental BLAKE3 for streams (files, large payloads).
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Result<Blake3Hasher> keyed(ByteView key);
  static Blake3Hasher derive_key(std::string_view context);
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  ~Blake3Hasher();
  void update(ByteView data);
  [[nodiscard]] std::array<std::uint8_t, 32> finalize() const;
  [[nodiscard]] Bytes finalize_xof(std::size_t length, std::uint64_t seek = 0) const;

 private:
  struct State;
  alignas(16) std::uint8_t state_[1920];
};

// Incremental SHA-256 for streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(ByteView data);
  [[nodiscard]] std::array<std::uint8_t, 32> finalize();

 private:
  void* ctx_;
};

// ---- Randomness -------------------------------------------------------------------------------
// Fills `out` from getrandom (EINTR repeated, short reads continued). Returns 0 or the errno.
[[nodiscard]] int fill_os_random(std::span<std::uint8_t> out) noexcept;
[[nodiscard]] Result<SecretBuffer> generate_random_secret(std::size_t n);
[[nodiscard]] Result<std::array<std::uint8_t, 12>> random_nonce_12();
[[nodiscard]] Result<Bytes> random_bytes(std::size_t n);
// A uniform draw in [0, bound) from the OS source (rejection sampling, no modulo bias).
[[nodiscard]] Result<std::uint32_t> random_uniform(std::uint32_t bound);

// ---- Small helpers ----------------------------------------------------------------------------
// Constant-time equality: different lengths are unequal at once; equal lengths are compared over
// every byte, and the accumulated difference passes an optimisation barrier before the one branch.
[[nodiscard]] bool constant_time_eq(ByteView a, ByteView b) noexcept;
[[nodiscard]] bool constant_time_eq_byte(std::uint8_t a, std::uint8_t b) noexcept;
// ASCII a-z at the start becomes upper case; everything else is copied unchanged.
[[nodiscard]] std::string capitalize_first_letter(std::string_view word);

}  // namespace vk::crypto
