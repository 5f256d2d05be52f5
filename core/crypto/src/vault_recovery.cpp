#include "vk/crypto/vault_recovery.hpp"

#include <cstring>
#include <string>

#include "vk/base/byte_order.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

using vk::memory::secure_zero;

constexpr std::string_view kQrWrapInfo = "VORNAKITE_VAULT_RECOVERY_QR_WRAP_V1";
constexpr std::string_view kWordsKeyInfo = "VORNAKITE_VAULT_RECOVERY_WORDS_V1";
constexpr std::string_view kPasswordKeyInfo = "VORNAKITE_VAULT_RECOVERY_PW_V1";
constexpr std::size_t kComponentSize = 32;
constexpr std::size_t kWrappedPlaintextSize = 65;  // qr_seed ‖ setup_salt ‖ mode byte

// Fixed parameters reported for a words packet; no derivation uses them.
constexpr Argon2idParams kWordsPacketParams{
    .output_length = 32, .memory_kib = 65536, .iterations = 4, .parallelism = 4};

bool password_params_in_bounds(std::uint32_t memory_kib, std::uint32_t iterations,
                               std::uint32_t parallelism) {
  return parallelism >= 1 && parallelism <= kVaultRecoveryMaxParallelism && iterations >= 1 &&
         iterations <= kVaultRecoveryMaxIterations && memory_kib >= kVaultRecoveryMinMemoryKib &&
         memory_kib <= kVaultRecoveryMaxMemoryKib;
}

CryptoError params_out_of_bounds() {
  return CryptoError::invalid_data("recovery QR Argon2 parameters out of bounds");
}

std::uint8_t mode_byte(bool uses_words) {
  return uses_words ? kVaultRecoveryModeWords : kVaultRecoveryModePassword;
}

Result<SecretBuffer> qr_wrap_key(ByteView resolved_factor, ByteView salt) {
  return hkdf_sha512_32(resolved_factor, salt, as_bytes(kQrWrapInfo));
}

std::string hex_byte(std::uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[b >> 4], kDigits[b & 0x0F]};
}

// Steps shared by derive_vault_recovery_key and recover_vault_entropy: parse, check the
// credential's kind, resolve the factor, unwrap and expand.
Result<SecretBuffer> recovery_key_for(ByteView packet, const VaultRecoveryCredential& credential) {
  auto parsed = parse_vault_recovery_blob(packet);
  if (!parsed) return std::unexpected(parsed.error());
  if (credential.is_password() == parsed->uses_words) {
    return std::unexpected(CryptoError::recovery_mode_mismatch());
  }

  SecretBuffer factor;
  if (const auto* password = std::get_if<SecretBuffer>(&credential.value)) {
    Argon2idParams params = parsed->params;
    params.output_length = 32;
    auto derived = argon2id_derive(password->bytes(), parsed->salt, params);
    if (!derived) return std::unexpected(derived.error());
    factor = std::move(*derived);
  } else {
    const auto& key = std::get<EmbeddedRecoveryKey>(credential.value);
    factor = vk::memory::copy_secret_from_slice(key.secret.bytes());
  }

  auto seeds = unwrap_vault_recovery_qr(*parsed, factor.bytes());
  if (!seeds) return std::unexpected(seeds.error());
  return expand_vault_recovery_key(parsed->uses_words, seeds->bytes().first(32),
                                   seeds->bytes().subspan(32, 32), factor.bytes());
}

}  // namespace

VaultRecoveryCredential VaultRecoveryCredential::from_password(ByteView password) {
  return {vk::memory::copy_secret_from_slice(password)};
}

VaultRecoveryCredential VaultRecoveryCredential::from_embedded_key(EmbeddedRecoveryKey key) {
  return {std::move(key)};
}

Result<VaultRecoveryBlob> parse_vault_recovery_blob(ByteView packet) {
  if (packet.size() < kVaultRecoveryPacketMinSize) {
    return std::unexpected(CryptoError::invalid_data("recovery QR packet too short"));
  }
  if (packet[0] != kVaultRecoveryPacketVersion) {
    return std::unexpected(CryptoError::unsupported_version(packet[0]));
  }
  VaultRecoveryBlob blob;
  switch (packet[1]) {
    case kVaultRecoveryModePassword: {
      // The costs, within the minimum size.
      vk::base::ByteReader costs(packet);
      std::uint32_t memory_field = 0;
      std::uint32_t iterations = 0;
      std::uint32_t parallelism = 0;
      if (!costs.skip(2) || !costs.read_le32(memory_field) || !costs.read_le32(iterations) ||
          !costs.read_le32(parallelism)) {
        return std::unexpected(CryptoError::invalid_data("recovery QR packet too short"));
      }
      // Bytes 2 to 4 only: byte 5 is not part of the stored memory cost.
      const std::uint32_t memory_kib = memory_field & 0xFFFFFFu;
      if (!password_params_in_bounds(memory_kib, iterations, parallelism)) {
        return std::unexpected(params_out_of_bounds());
      }
      blob.params = {.output_length = 32,
                     .memory_kib = memory_kib,
                     .iterations = iterations,
                     .parallelism = parallelism};
      blob.uses_words = false;
      break;
    }
    case kVaultRecoveryModeWords:
      blob.params = kWordsPacketParams;
      blob.uses_words = true;
      break;
    default:
      return std::unexpected(
          CryptoError::invalid_data("unknown recovery mode tag: " + hex_byte(packet[1])));
  }
  std::memcpy(blob.salt.data(), packet.data() + 14, blob.salt.size());
  std::memcpy(blob.header.data(), packet.data(), blob.header.size());
  blob.wrapped_seeds.assign(packet.begin() + kVaultRecoveryHeaderSize, packet.end());
  return blob;
}

Result<Bytes> wrap_vault_recovery_qr(bool uses_words, ByteView qr_seed, ByteView setup_salt,
                                     ByteView salt, ByteView resolved_factor,
                                     const Argon2idParams& params) {
  if (qr_seed.size() != kComponentSize || setup_salt.size() != kComponentSize ||
      salt.size() != kComponentSize || resolved_factor.size() != kComponentSize) {
    return std::unexpected(CryptoError::invalid_data("invalid component length for QR encoding"));
  }
  // The reader refuses a password packet whose costs lie outside its bounds; writing one would
  // leave a container whose recovery can never be opened.
  if (!uses_words &&
      !password_params_in_bounds(params.memory_kib, params.iterations, params.parallelism)) {
    return std::unexpected(params_out_of_bounds());
  }

  Bytes header = {kVaultRecoveryPacketVersion, mode_byte(uses_words)};
  if (uses_words) {
    header.resize(14);  // a words packet stores no costs
  } else {
    vk::base::append_le32(header, params.memory_kib);
    vk::base::append_le32(header, params.iterations);
    vk::base::append_le32(header, params.parallelism);
  }
  header.insert(header.end(), salt.begin(), salt.end());

  auto key = qr_wrap_key(resolved_factor, salt);
  if (!key) return std::unexpected(key.error());

  SecretBuffer plaintext = vk::memory::alloc_secret_buffer(kWrappedPlaintextSize);
  std::memcpy(plaintext.data(), qr_seed.data(), kComponentSize);
  std::memcpy(plaintext.data() + kComponentSize, setup_salt.data(), kComponentSize);
  plaintext[64] = mode_byte(uses_words);
  auto sealed = aes256gcm_seal(key->bytes(), plaintext.bytes(), header);
  if (!sealed) return std::unexpected(sealed.error());

  Bytes packet(header.begin(), header.end());
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  return packet;
}

Result<SecretBuffer> unwrap_vault_recovery_qr(const VaultRecoveryBlob& packet,
                                              ByteView resolved_factor) {
  auto key = qr_wrap_key(resolved_factor, packet.salt);
  if (!key) return std::unexpected(key.error());
  auto plaintext = aes256gcm_open(key->bytes(), packet.wrapped_seeds, packet.header);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (plaintext->size() != kWrappedPlaintextSize) {
    return std::unexpected(
        CryptoError::invalid_data("decrypted recovery payload has wrong length"));
  }
  if (!constant_time_eq_byte((*plaintext)[64], mode_byte(packet.uses_words))) {
    return std::unexpected(CryptoError::recovery_mode_mismatch());
  }
  return vk::memory::copy_secret_from_slice(plaintext->bytes().first(64));
}

Result<SecretBuffer> expand_vault_recovery_key(bool uses_words, ByteView qr_seed,
                                               ByteView setup_salt, ByteView resolved_factor) {
  if (qr_seed.size() != kComponentSize) {
    return std::unexpected(CryptoError::invalid_data("qr_seed must be 32 bytes"));
  }
  if (setup_salt.size() != kComponentSize) {
    return std::unexpected(CryptoError::invalid_data("setup_salt must be 32 bytes"));
  }
  if (resolved_factor.size() != kComponentSize) {
    return std::unexpected(CryptoError::invalid_data("resolved factor must be 32 bytes"));
  }
  SecretBuffer ikm = vk::memory::alloc_secret_buffer(2 * kComponentSize);
  std::memcpy(ikm.data(), qr_seed.data(), kComponentSize);
  std::memcpy(ikm.data() + kComponentSize, resolved_factor.data(), kComponentSize);
  return hkdf_sha512_32(ikm.bytes(), setup_salt,
                        as_bytes(uses_words ? kWordsKeyInfo : kPasswordKeyInfo));
}

Result<SecretBuffer> derive_vault_recovery_key(ByteView packet,
                                               const VaultRecoveryCredential& credential) {
  return recovery_key_for(packet, credential);
}

Result<SecretBuffer> recover_vault_entropy(ByteView packet,
                                           const VaultRecoveryCredential& credential,
                                           const RecoveryBlob& recovery_blob) {
  auto recovery_key = recovery_key_for(packet, credential);
  if (!recovery_key) return std::unexpected(recovery_key.error());
  // The recovery key serves as an embedded key without words, as the container sealed it.
  auto as_key = validate_recovery_entropy(vk::memory::duplicate(*recovery_key));
  if (!as_key) return std::unexpected(as_key.error());
  auto payload = open_recovery_payload(recovery_blob, as_key->secret.bytes());
  drop_vault_recovery_secrets(*as_key);
  return payload;
}

void drop_vault_recovery_secrets(EmbeddedRecoveryKey& key) noexcept {
  for (auto& entry : key.entries) {
    entry.word.wipe();
    entry.digit = 0;
    entry.position = 0;
  }
  key.entries.clear();
  key.entries.shrink_to_fit();
  key.secret = SecretBuffer{};
}

void drop_vault_recovery_secrets(VaultRecoveryCredential& credential) noexcept {
  if (auto* key = std::get_if<EmbeddedRecoveryKey>(&credential.value)) {
    drop_vault_recovery_secrets(*key);
  } else {
    std::get<SecretBuffer>(credential.value) = SecretBuffer{};
  }
}

}  // namespace vk::crypto
