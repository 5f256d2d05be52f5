#include "vk/crypto/exchange_seal.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <string>

#include "vk/base/byte_order.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::crypto {

namespace {

using vk::memory::secure_zero;
using vk::memory::SecureBytes;

constexpr std::string_view kPortableBackupInfo = "VORNAKITE_PORTABLE_BACKUP_V1";
constexpr std::size_t kBlobHeaderSize = 81;
constexpr std::size_t kMinBlobSize = kBlobHeaderSize + 28;  // 109: an empty plaintext
constexpr std::size_t kSaltSize = 32;
constexpr Argon2idParams kShippedCost{
    .output_length = 32, .memory_kib = 262144, .iterations = 8, .parallelism = 4};

#if defined(VORNAKITE_TEST_HOOKS)
std::optional<Argon2idParams> g_seal_cost_override;
#endif

Argon2idParams seal_cost() {
#if defined(VORNAKITE_TEST_HOOKS)
  if (g_seal_cost_override) return *g_seal_cost_override;
#endif
  return kShippedCost;
}

// Counts Unicode scalar values; an invalid byte sequence counts as one character.
std::size_t count_characters(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
  }
  return count;
}

bool is_valid_utf8(ByteView bytes) {
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

ExchangeEnvelopeError envelope_error(ExchangeEnvelopeErrorKind kind, std::size_t size = 0) {
  return {kind, size, std::nullopt};
}

ExchangeEnvelopeError sealing_failed(CryptoError error) {
  return {ExchangeEnvelopeErrorKind::SealingFailed, 0, std::move(error)};
}

}  // namespace

std::string ExchangeEnvelopeError::message() const {
  std::string text;
  format_exchange_envelope_error(*this, text);
  return text;
}

void format_exchange_envelope_error(const ExchangeEnvelopeError& error, std::string& sink) {
  switch (error.kind) {
    case ExchangeEnvelopeErrorKind::PayloadTooLarge:
      sink += "payload is " + std::to_string(error.size) + " bytes, the budget is " +
              std::to_string(kExchangePayloadBudget);
      return;
    case ExchangeEnvelopeErrorKind::Truncated:
      sink += "envelope is truncated";
      return;
    case ExchangeEnvelopeErrorKind::KeyNotUtf8:
      sink += "embedded recovery key is not valid UTF-8";
      return;
    case ExchangeEnvelopeErrorKind::KeyUnusable:
      sink += "embedded recovery key is unusable";
      return;
    case ExchangeEnvelopeErrorKind::SealingFailed:
      sink += "sealing failed";
      return;
    case ExchangeEnvelopeErrorKind::OpeningFailed:
      sink += "opening failed";
      return;
  }
}

Result<SecretBuffer> derive_portable_backup_key(ByteView key_prefix, ByteView passphrase,
                                                ByteView salt, const Argon2idParams& params) {
  auto stretched = argon2id_derive(passphrase, salt, params);
  if (!stretched) return std::unexpected(stretched.error());
  SecureBytes ikm;
  ikm.reserve(key_prefix.size() + stretched->size());
  ikm.insert(ikm.end(), key_prefix.begin(), key_prefix.end());
  ikm.insert(ikm.end(), stretched->data(), stretched->data() + stretched->size());
  auto key = hkdf_sha512_32(ByteView(ikm.data(), ikm.size()), salt, as_bytes(kPortableBackupInfo));
  secure_zero(ikm.data(), ikm.capacity());
  return key;
}

Result<OpenedPortableBackup> open_portable_backup(ByteView blob, ByteView key_prefix,
                                                  ByteView passphrase) {
  if (blob.size() < kMinBlobSize) {
    return std::unexpected(CryptoError::invalid_data("backup blob too short"));
  }
  if (blob[0] != 1) return std::unexpected(CryptoError::unsupported_version(blob[0]));
  // The costs and the item count, both within the minimum size.
  vk::base::ByteReader header(blob);
  Argon2idParams params{.output_length = 32};
  std::uint32_t item_count = 0;
  if (!header.skip(1) || !header.read_le32(params.memory_kib) ||
      !header.read_le32(params.iterations) || !header.read_le32(params.parallelism) ||
      !header.skip(kSaltSize) || !header.read_le32(item_count)) {
    return std::unexpected(CryptoError::invalid_data("backup blob too short"));
  }
  if (params.iterations < 1 || params.iterations > 16 || params.memory_kib < 8192 ||
      params.memory_kib > 262144 || params.parallelism < 1 || params.parallelism > 16) {
    return std::unexpected(CryptoError::invalid_data("backup Argon2 parameters out of bounds"));
  }
  auto key =
      derive_portable_backup_key(key_prefix, passphrase, blob.subspan(13, kSaltSize), params);
  if (!key) return std::unexpected(key.error());
  auto plaintext =
      aes256gcm_open(key->bytes(), blob.subspan(kBlobHeaderSize), blob.first(kBlobHeaderSize));
  if (!plaintext) return std::unexpected(plaintext.error());
  auto digest = blake3_hash(plaintext->bytes());
  const bool intact = constant_time_eq(digest, blob.subspan(49, 32));
  secure_zero(digest.data(), digest.size());
  if (!intact)
    return std::unexpected(CryptoError::decryption_failed("backup integrity hash mismatch"));
  return OpenedPortableBackup{std::move(*plaintext), item_count};
}

std::expected<Bytes, ExchangeEnvelopeError> seal_exchange_package(ByteView plaintext,
                                                                  std::uint32_t item_count,
                                                                  std::string_view passphrase) {
  auto embedded = generate_embedded_recovery_key();
  if (!embedded) return std::unexpected(sealing_failed(embedded.error()));
  if (count_characters(passphrase) < kMinExchangePassphraseChars) {
    return std::unexpected(sealing_failed(
        CryptoError::weak_password("backup passphrase must be at least " +
                                   std::to_string(kMinExchangePassphraseChars) + " characters")));
  }
  if (plaintext.empty()) {
    return std::unexpected(
        sealing_failed(CryptoError::invalid_data("refusing to back up an empty secrets payload")));
  }
  auto salt = generate_random_secret(kSaltSize);
  if (!salt) return std::unexpected(sealing_failed(salt.error()));
  const Argon2idParams params = seal_cost();
  const ByteView prefix = embedded->key.secret.bytes();
  auto key = derive_portable_backup_key(prefix, as_bytes(passphrase), salt->bytes(), params);
  if (!key) return std::unexpected(sealing_failed(key.error()));

  Bytes blob;
  blob.reserve(kBlobHeaderSize + plaintext.size() + 28);
  blob.push_back(1);
  vk::base::append_le32(blob, params.memory_kib);
  vk::base::append_le32(blob, params.iterations);
  vk::base::append_le32(blob, params.parallelism);
  blob.insert(blob.end(), salt->data(), salt->data() + salt->size());
  vk::base::append_le32(blob, item_count);
  const auto digest = blake3_hash(plaintext);
  blob.insert(blob.end(), digest.begin(), digest.end());
  auto body = aes256gcm_seal(key->bytes(), plaintext, blob);
  if (!body) return std::unexpected(sealing_failed(body.error()));
  blob.insert(blob.end(), body->begin(), body->end());

  // Open what was written before handing it out: a package that cannot be opened is worse than
  // a failed export.
  auto check = open_portable_backup(blob, prefix, as_bytes(passphrase));
  if (!check) return std::unexpected(sealing_failed(check.error()));
  if (!constant_time_eq(check->plaintext.bytes(), plaintext) || check->item_count != item_count) {
    return std::unexpected(
        sealing_failed(CryptoError::encryption_failed("backup self-verification failed")));
  }

  const std::string_view header = embedded->text.view();
  Bytes package;
  package.reserve(2 + header.size() + blob.size());
  package.push_back(static_cast<std::uint8_t>(header.size() & 0xFF));
  package.push_back(static_cast<std::uint8_t>(header.size() >> 8));
  package.insert(package.end(), header.begin(), header.end());
  package.insert(package.end(), blob.begin(), blob.end());
  return package;
}

std::expected<OpenedPortableBackup, ExchangeEnvelopeError> open_exchange_package(
    ByteView package, std::string_view passphrase) {
  if (package.size() < 2)
    return std::unexpected(envelope_error(ExchangeEnvelopeErrorKind::Truncated));
  const std::size_t header_length = std::size_t{package[0]} | (std::size_t{package[1]} << 8);
  if (package.size() < 2 + header_length) {
    return std::unexpected(envelope_error(ExchangeEnvelopeErrorKind::Truncated));
  }
  const ByteView header = package.subspan(2, header_length);
  if (!is_valid_utf8(header)) {
    return std::unexpected(envelope_error(ExchangeEnvelopeErrorKind::KeyNotUtf8));
  }
  auto key = parse_embedded_recovery_key(
      std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!key) return std::unexpected(envelope_error(ExchangeEnvelopeErrorKind::KeyUnusable));
  auto opened = open_portable_backup(package.subspan(2 + header_length), key->secret.bytes(),
                                     as_bytes(passphrase));
  if (!opened) {
    return std::unexpected(
        ExchangeEnvelopeError{ExchangeEnvelopeErrorKind::OpeningFailed, 0, opened.error()});
  }
  if (opened->plaintext.size() > kExchangePayloadBudget) {
    return std::unexpected(
        envelope_error(ExchangeEnvelopeErrorKind::PayloadTooLarge, opened->plaintext.size()));
  }
  return std::move(*opened);
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_exchange_seal_cost(std::optional<Argon2idParams> params) {
  g_seal_cost_override = params;
}
}  // namespace testing
#endif

}  // namespace vk::crypto
