// SHA-1/2 and HMAC through OpenSSL; BLAKE3 through the official C implementation.
#include <blake3.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
  std::array<std::uint8_t, 64> out{};
  SHA512(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::update(ByteView data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
std::array<std::uint8_t, 32> Sha256Hasher::finalize() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

// ---- BLAKE3 -------------------------------------------------------------------------------------

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher storage too small");

namespace {
blake3_hasher* raw(std::uint8_t* storage) { return reinterpret_cast<blake3_hasher*>(storage); }
const blake3_hasher* raw(const std::uint8_t* storage) { return reinterpret_cast<const blake3_hasher*>(storage); }

Result<void> check_blake3_key(ByteView key) {
  if (key.size() != 32) return std::unexpected(CryptoError::invalid_key_length(32, key.size()));
  return {};
}
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(raw(state_)); }

Result<Blake3Hasher> Blake3Hasher::keyed(ByteView key) {
  VK_TRY(check_blake3_key(key));
  Blake3Hasher h;
  blake3_hasher_init_keyed(raw(h.state_), key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  blake3_hasher_init_derive_key_raw(raw(h.state_), context.data(), context.size());
  return h;
}

Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) { std::memcpy(state_, other.state_, sizeof state_); }
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  std::memcpy(state_, other.state_, sizeof state_);
  return *this;
}
// Keyed and derive-key states hold key material.
Blake3Hasher::~Blake3Hasher() { vk::memory::secure_zero(state_, sizeof state_); }

void Blake3Hasher::update(ByteView data) { blake3_hasher_update(raw(state_), data.data(), data.size()); }

std::array<std::uint8_t, 32> Blake3Hasher::finalize() const {
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
  return out;
}

Bytes Blake3Hasher::finalize_xof(std::size_t length, std::uint64_t seek) const {
  Bytes out(length);
  blake3_hasher_finalize_seek(raw(state_), seek, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> blake3_hash(ByteView data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Bytes blake3_hash_xof(ByteView data, std::size_t length) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize_xof(length);
}

Result<std::array<std::uint8_t, 32>> blake3_keyed_hash(ByteView key, ByteView data) {
  auto h = Blake3Hasher::keyed(key);
  if (!h) return std::unexpected(h.error());
  h->update(data);
  return h->finalize();
}

Result<Bytes> blake3_keyed_hash_xof(ByteView key, ByteView data, std::size_t length) {
  auto h = Blake3Hasher::keyed(key);
  if (!h) return std::unexpected(h.error());
  h->update(data);
  return h->finalize_xof(length);
}

Bytes blake3_derive_key_xof(std::string_view context, ByteView key_material, std::size_t length) {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  h.update(key_material);
  return h.finalize_xof(length);
}

}  // namespace vk::crypto
