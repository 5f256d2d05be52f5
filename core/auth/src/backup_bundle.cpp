#include "vk/auth/backup_bundle.hpp"

#include <string>
#include <utility>

#include "vk/base/byte_order.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::auth {
namespace {

namespace crypto = vk::crypto;
using crypto::Argon2idParams;
using crypto::Bytes;
using crypto::ByteView;
using crypto::CryptoError;
using crypto::Result;
using vk::memory::SecretBuffer;

constexpr std::string_view kWrapAad = "vornakite.login-stego-backup.wrap.v1";
constexpr std::string_view kDataKeyInfo = "vornakite.login-stego-backup.data.v1";
constexpr std::string_view kRecoveryRootInfo = "vornakite.login-stego-recovery.root.v1";
constexpr std::string_view kPhraseKekInfo = "vornakite.login-stego-backup.kek.phrase.v1";
constexpr std::string_view kMasterKekInfo = "vornakite.login-stego-backup.kek.master-phrase.v1";

constexpr std::size_t kMinBundle = kBackupBundleFixedHeader + 28;  // 110 with P = H = 0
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

AuthError as_auth_error(std::string_view prefix, const CryptoError& error) {
  return AuthError::crypto_error(std::string(prefix) + error.message());
}

}  // namespace

Result<ParsedLoginBackupBundle> parse_login_backup_bundle(std::span<const std::uint8_t> bundle) {
  if (bundle.size() < kMinBundle) {
    return std::unexpected(CryptoError::invalid_data("backup bundle too short"));
  }
  if (bundle[0] != 1) return std::unexpected(CryptoError::unsupported_version(bundle[0]));
  ParsedLoginBackupBundle parsed;
  parsed.params = Argon2idParams{.output_length = 32};
  // Version, flags, the costs, the salt, the two wrap lengths: all within the minimum size.
  vk::base::ByteReader header(bundle);
  std::uint16_t phrase_field = 0;
  std::uint16_t hw_field = 0;
  if (!header.skip(2) || !header.read_le32(parsed.params.memory_kib) ||
      !header.read_le32(parsed.params.iterations) || !header.read_le32(parsed.params.parallelism) ||
      !header.skip(32) || !header.read_le16(phrase_field) || !header.read_le16(hw_field)) {
    return std::unexpected(CryptoError::invalid_data("backup bundle too short"));
  }
  const auto& p = parsed.params;
  if (p.iterations < 1 || p.iterations > 16 || p.memory_kib < 8192 || p.memory_kib > 262144 ||
      p.parallelism < 1 || p.parallelism > 16) {
    return std::unexpected(CryptoError::invalid_data("backup Argon2 parameters out of bounds"));
  }
  const std::size_t phrase_len = phrase_field;
  const std::size_t hw_len = hw_field;
  if (phrase_len < 32 || phrase_len > 256) {
    return std::unexpected(CryptoError::invalid_data("backup phrase-wrap length invalid"));
  }
  const bool has_hw = (bundle[1] & 0x01) != 0;
  if (has_hw && (hw_len < 32 || hw_len > 256)) {
    return std::unexpected(CryptoError::invalid_data("backup hw-wrap length invalid"));
  }
  if (!has_hw && hw_len != 0) {
    return std::unexpected(CryptoError::invalid_data("backup hw-wrap length without flag"));
  }
  if (bundle.size() < kMinBundle + phrase_len + hw_len) {
    return std::unexpected(CryptoError::invalid_data("backup bundle truncated"));
  }
  parsed.bundle = bundle;
  parsed.header_length = kBackupBundleFixedHeader + phrase_len + hw_len;
  parsed.salt = bundle.subspan(14, 32);
  parsed.digest = bundle.subspan(50, 32);
  parsed.phrase_wrap = bundle.subspan(kBackupBundleFixedHeader, phrase_len);
  if (has_hw) parsed.hardware_wrap = bundle.subspan(kBackupBundleFixedHeader + phrase_len, hw_len);
  parsed.body = bundle.subspan(parsed.header_length);
  return parsed;
}

Result<Bytes> seal_login_backup(std::span<const std::uint8_t> plaintext,
                                const Argon2idParams& params, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> data_key,
                                std::span<const std::uint8_t> kek) {
  if (data_key.size() != 32) {
    return std::unexpected(CryptoError::invalid_key_length(32, data_key.size()));
  }
  auto wrap = crypto::chacha20poly1305_seal(kek, data_key, crypto::as_bytes(kWrapAad));
  if (!wrap) return std::unexpected(wrap.error());
  const auto digest = crypto::blake3_hash(plaintext);

  Bytes bundle;
  bundle.reserve(kBackupBundleFixedHeader + wrap->size() + plaintext.size() + 28);
  bundle.push_back(1);
  bundle.push_back(0);
  vk::base::append_le32(bundle, params.memory_kib);
  vk::base::append_le32(bundle, params.iterations);
  vk::base::append_le32(bundle, params.parallelism);
  bundle.insert(bundle.end(), salt.begin(), salt.end());
  vk::base::append_le16(bundle, static_cast<std::uint16_t>(wrap->size()));
  vk::base::append_le16(bundle, 0);
  bundle.insert(bundle.end(), digest.begin(), digest.end());
  bundle.insert(bundle.end(), wrap->begin(), wrap->end());

  auto payload_key = crypto::hkdf_sha512_32(data_key, std::nullopt, crypto::as_bytes(kDataKeyInfo));
  if (!payload_key) return std::unexpected(payload_key.error());
  auto body = crypto::aes256gcm_seal(payload_key->bytes(), plaintext, bundle);
  if (!body) return std::unexpected(body.error());
  bundle.insert(bundle.end(), body->begin(), body->end());
  return bundle;
}

Result<SecretBuffer> open_login_backup_bundle(const ParsedLoginBackupBundle& parsed,
                                              std::span<const std::uint8_t> kek) {
  auto data_key =
      crypto::chacha20poly1305_open(kek, parsed.phrase_wrap, crypto::as_bytes(kWrapAad));
  if (!data_key) return std::unexpected(data_key.error());
  if (data_key->size() != 32) {
    return std::unexpected(
        CryptoError::invalid_ciphertext("unwrapped backup data key has unexpected length"));
  }
  auto payload_key =
      crypto::hkdf_sha512_32(data_key->bytes(), std::nullopt, crypto::as_bytes(kDataKeyInfo));
  if (!payload_key) return std::unexpected(payload_key.error());
  auto plaintext = crypto::aes256gcm_open(payload_key->bytes(), parsed.body,
                                          parsed.bundle.first(parsed.header_length));
  if (!plaintext) return std::unexpected(plaintext.error());
  const auto digest = crypto::blake3_hash(plaintext->bytes());
  if (!crypto::constant_time_eq(digest, parsed.digest)) {
    return std::unexpected(CryptoError::decryption_failed("backup integrity hash mismatch"));
  }
  return std::move(*plaintext);
}

Result<SecretBuffer> derive_backup_phrase_kek(std::string_view passphrase,
                                              std::span<const std::uint8_t> salt,
                                              const Argon2idParams& params) {
  auto record = crypto::read_recovery_passphrase(passphrase);
  if (!record) return std::unexpected(record.error());
  Result<SecretBuffer> root = [&] {
    const auto canonical = crypto::recovery_passphrase_text(*record);  // wiped when released
    return crypto::hkdf_sha512_32(crypto::as_bytes(canonical.view()), std::nullopt,
                                  crypto::as_bytes(kRecoveryRootInfo));
  }();
  if (!root) return std::unexpected(root.error());
  auto stretched = crypto::argon2id_derive(root->bytes(), salt, params);
  if (!stretched) return std::unexpected(stretched.error());
  return crypto::hkdf_sha512_32(stretched->bytes(), salt, crypto::as_bytes(kPhraseKekInfo));
}

Result<SecretBuffer> derive_backup_master_phrase_kek(std::span<const std::uint8_t> master_phrase,
                                                     std::span<const std::uint8_t> salt,
                                                     const Argon2idParams& params) {
  auto stretched = crypto::argon2id_derive(master_phrase, salt, params);
  if (!stretched) return std::unexpected(stretched.error());
  return crypto::hkdf_sha512_32(stretched->bytes(), salt, crypto::as_bytes(kMasterKekInfo));
}

Result<SecretBuffer> open_login_backup_with_phrase(std::span<const std::uint8_t> bundle,
                                                   std::string_view passphrase) {
  auto parsed = parse_login_backup_bundle(bundle);
  if (!parsed) return std::unexpected(parsed.error());
  auto kek = derive_backup_phrase_kek(passphrase, parsed->salt, parsed->params);
  if (!kek) return std::unexpected(kek.error());
  return open_login_backup_bundle(*parsed, kek->bytes());
}

Result<SecretBuffer> open_login_backup_with_master_phrase(
    std::span<const std::uint8_t> bundle, std::span<const std::uint8_t> master_phrase) {
  auto parsed = parse_login_backup_bundle(bundle);
  if (!parsed) return std::unexpected(parsed.error());
  auto kek = derive_backup_master_phrase_kek(master_phrase, parsed->salt, parsed->params);
  if (!kek) return std::unexpected(kek.error());
  return open_login_backup_bundle(*parsed, kek->bytes());
}

std::expected<Bytes, AuthError> seal_login_backup_with_master_phrase(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> master_phrase) {
  constexpr std::string_view kPrefix = "backup bundle create (master): ";
  if (plaintext.empty()) {
    return std::unexpected(
        as_auth_error(kPrefix, CryptoError::invalid_data("refusing to back up an empty payload")));
  }
  if (plaintext.size() > kMaxBackupPlaintext) {
    return std::unexpected(as_auth_error(
        kPrefix,
        CryptoError::invalid_data("backup payload " + std::to_string(plaintext.size()) +
                                  " exceeds maximum " + std::to_string(kMaxBackupPlaintext))));
  }
  auto data_key = crypto::generate_random_secret(32);
  if (!data_key) return std::unexpected(as_auth_error(kPrefix, data_key.error()));
  auto salt = crypto::generate_random_secret(32);
  if (!salt) return std::unexpected(as_auth_error(kPrefix, salt.error()));
  const Argon2idParams params = seal_cost();
  auto kek = derive_backup_master_phrase_kek(master_phrase, salt->bytes(), params);
  if (!kek) return std::unexpected(as_auth_error(kPrefix, kek.error()));
  auto bundle =
      seal_login_backup(plaintext, params, salt->bytes(), data_key->bytes(), kek->bytes());
  if (!bundle) return std::unexpected(as_auth_error(kPrefix, bundle.error()));

  // Open what was written before anyone relies on it.
  auto check = open_login_backup_with_master_phrase(*bundle, master_phrase);
  if (!check) return std::unexpected(as_auth_error(kPrefix, check.error()));
  if (!crypto::constant_time_eq(check->bytes(), plaintext)) {
    return std::unexpected(
        as_auth_error(kPrefix, CryptoError::encryption_failed("backup self-verification failed")));
  }
  return std::move(*bundle);
}

std::expected<BackupPayloadV1, AuthError> open_backup_payload_with_master_phrase(
    std::span<const std::uint8_t> bundle, std::span<const std::uint8_t> master_phrase) {
  auto plaintext = open_login_backup_with_master_phrase(bundle, master_phrase);
  if (!plaintext)
    return std::unexpected(as_auth_error("backup open (master): ", plaintext.error()));
  return decode_backup_payload(plaintext->bytes());
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_backup_seal_cost(std::optional<Argon2idParams> params) {
  g_seal_cost_override = params;
}
}  // namespace testing
#endif

}  // namespace vk::auth
