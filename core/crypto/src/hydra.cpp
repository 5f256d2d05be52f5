#include "vk/crypto/hydra.hpp"

#include <array>
#include <cstring>
#include <string>

#include "vk/base/byte_order.hpp"
#include "vk/base/try.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

using vk::memory::secure_zero;

// Associated data that binds each sealed secret key to its role in the blob.
constexpr std::string_view kMlKemSecretAad = "EIYKO_LSE_MB_J7";
constexpr std::string_view kMlDsaSecretAad = "PIETL_CMU_XM_G7";
// Context of the recovery payload key and associated data of its seal.
constexpr std::string_view kRecoveryEncryptLabel = "VORNAKITE_RECOVERY_ENCRYPT_V1";

void put_section(Bytes& out, const Bytes& section) {
  const auto length = static_cast<std::uint16_t>(section.size());
  vk::base::append_le16(out, length);
  out.insert(out.end(), section.begin(), section.begin() + length);
}

// Reads one u16-length section at the cursor.
Result<Bytes> read_section(vk::base::ByteReader& in) {
  std::uint16_t length = 0;
  if (!in.read_le16(length)) {
    return std::unexpected(CryptoError::invalid_data("truncated key blob"));
  }
  const auto section = in.read_bytes(length);
  if (!section) return std::unexpected(CryptoError::invalid_data("truncated key data"));
  return Bytes(section->begin(), section->end());
}

Result<SecretBuffer> recovery_payload_key(ByteView key_material) {
  return blake3_derive_key(key_material, kRecoveryEncryptLabel);
}

}  // namespace

Result<MlKem1024KeyPair> generate_ml_kem_1024() {
  std::array<std::uint8_t, kMlKem1024SeedSize> seed{};
  if (const int err = fill_os_random(seed); err != 0) {
    secure_zero(seed.data(), seed.size());
    return std::unexpected(
        CryptoError::random_failed("system RNG failure: " + std::string(std::strerror(err))));
  }
  auto pair = ml_kem_1024_keygen_from_seed(seed);
  secure_zero(seed.data(), seed.size());
  return pair;
}

Result<MlDsa87KeyPair> generate_ml_dsa_87() {
  std::array<std::uint8_t, kMlDsa87SeedSize> seed{};
  if (const int err = fill_os_random(seed); err != 0) {
    secure_zero(seed.data(), seed.size());
    return std::unexpected(
        CryptoError::random_failed("system RNG failure: " + std::string(std::strerror(err))));
  }
  auto pair = ml_dsa_87_keygen_from_seed(seed);
  secure_zero(seed.data(), seed.size());
  return pair;
}

Result<HydraKeypair> generate_hydra_keypair(SecretBuffer wrap_key) {
  auto kem = generate_ml_kem_1024();
  if (!kem) return std::unexpected(kem.error());
  auto dsa = generate_ml_dsa_87();
  if (!dsa) return std::unexpected(dsa.error());
  return HydraKeypair{
      .ml_kem_public_key = std::move(kem->encapsulation_key),
      .ml_kem_secret_key = std::move(kem->decapsulation_key),
      .ml_dsa_public_key = std::move(dsa->public_key),
      .ml_dsa_secret_key = std::move(dsa->secret_key),
      .wrap_key = std::move(wrap_key),
  };
}

Result<HydraKeyBlob> seal_hydra_secret_keys(const HydraKeypair& pair,
                                            const Argon2idParams& params) {
  VK_TRY(validate_argon2_params(params));
  auto sealed_kem = chacha20poly1305_seal(pair.wrap_key.bytes(), pair.ml_kem_secret_key.bytes(),
                                          as_bytes(kMlKemSecretAad));
  if (!sealed_kem) return std::unexpected(sealed_kem.error());
  auto sealed_dsa = chacha20poly1305_seal(pair.wrap_key.bytes(), pair.ml_dsa_secret_key.bytes(),
                                          as_bytes(kMlDsaSecretAad));
  if (!sealed_dsa) return std::unexpected(sealed_dsa.error());
  return HydraKeyBlob{
      .ml_kem_public_key = pair.ml_kem_public_key,
      .sealed_ml_kem_secret_key = std::move(*sealed_kem),
      .ml_dsa_public_key = pair.ml_dsa_public_key,
      .sealed_ml_dsa_secret_key = std::move(*sealed_dsa),
      .params = params,
      .version = kHydraKeyBlobVersion,
  };
}

Bytes write_hydra_key_blob(const HydraKeyBlob& blob) {
  Bytes out;
  out.reserve(kHydraKeyBlobMinSize + blob.ml_kem_public_key.size() +
              blob.sealed_ml_kem_secret_key.size() + blob.ml_dsa_public_key.size() +
              blob.sealed_ml_dsa_secret_key.size());
  out.push_back(blob.version);
  vk::base::append_le32(out, blob.params.memory_kib);
  vk::base::append_le32(out, blob.params.iterations);
  vk::base::append_le32(out, blob.params.parallelism);
  vk::base::append_le32(out, static_cast<std::uint32_t>(blob.params.output_length));
  put_section(out, blob.ml_kem_public_key);
  put_section(out, blob.sealed_ml_kem_secret_key);
  put_section(out, blob.ml_dsa_public_key);
  put_section(out, blob.sealed_ml_dsa_secret_key);
  return out;
}

Result<HydraKeyBlob> parse_hydra_key_blob(ByteView stored) {
  if (stored.size() < kHydraKeyBlobMinSize) {
    return std::unexpected(CryptoError::invalid_data("hydra key blob too short"));
  }
  if (stored[0] != kHydraKeyBlobVersion) {
    return std::unexpected(CryptoError::unsupported_version(stored[0]));
  }
  HydraKeyBlob blob;
  blob.version = stored[0];
  // The header lies within the minimum size; the sections that follow are checked one by one.
  vk::base::ByteReader in(stored);
  std::uint32_t output_length = 0;
  if (!in.skip(1) || !in.read_le32(blob.params.memory_kib) ||
      !in.read_le32(blob.params.iterations) || !in.read_le32(blob.params.parallelism) ||
      !in.read_le32(output_length)) {
    return std::unexpected(CryptoError::invalid_data("hydra key blob too short"));
  }
  blob.params.output_length = output_length;
  VK_TRY(validate_argon2_params(blob.params));
  Bytes* sections[] = {&blob.ml_kem_public_key, &blob.sealed_ml_kem_secret_key,
                       &blob.ml_dsa_public_key, &blob.sealed_ml_dsa_secret_key};
  for (Bytes* section : sections) {
    auto read = read_section(in);
    if (!read) return std::unexpected(read.error());
    *section = std::move(*read);
  }
  return blob;
}

Result<HydraKeypair> open_hydra_secret_keys(const HydraKeyBlob& blob, ByteView password,
                                            ByteView salt) {
  auto wrap_key = argon2id_derive(password, salt, blob.params);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto kem_secret = chacha20poly1305_open(wrap_key->bytes(), blob.sealed_ml_kem_secret_key,
                                          as_bytes(kMlKemSecretAad));
  if (!kem_secret) return std::unexpected(kem_secret.error());
  auto dsa_secret = chacha20poly1305_open(wrap_key->bytes(), blob.sealed_ml_dsa_secret_key,
                                          as_bytes(kMlDsaSecretAad));
  if (!dsa_secret) return std::unexpected(dsa_secret.error());
  return HydraKeypair{
      .ml_kem_public_key = blob.ml_kem_public_key,
      .ml_kem_secret_key = std::move(*kem_secret),
      .ml_dsa_public_key = blob.ml_dsa_public_key,
      .ml_dsa_secret_key = std::move(*dsa_secret),
      .wrap_key = std::move(*wrap_key),
  };
}

Result<RecoveryBlob> parse_recovery_blob(ByteView stored) {
  vk::base::ByteReader in(stored);
  std::uint8_t mode = 0;
  std::uint32_t length = 0;
  if (!in.read_u8(mode) || !in.read_le32(length)) {
    return std::unexpected(CryptoError::invalid_data("recovery blob too short"));
  }
  if (length == 0 || length > kRecoveryBlobMaxData) {
    return std::unexpected(CryptoError::invalid_data("recovery blob length out of bounds"));
  }
  const auto data = in.read_bytes(length);
  if (!data) return std::unexpected(CryptoError::invalid_data("recovery blob truncated"));
  return RecoveryBlob{.mode = mode, .data = Bytes(data->begin(), data->end())};
}

Result<RecoveryBlob> seal_recovery_payload(ByteView payload, ByteView key_material) {
  auto key = recovery_payload_key(key_material);
  if (!key) return std::unexpected(key.error());
  auto sealed = aes256gcm_seal(key->bytes(), payload, as_bytes(kRecoveryEncryptLabel));
  if (!sealed) return std::unexpected(sealed.error());
  return RecoveryBlob{.mode = kRecoveryBlobModeAes, .data = std::move(*sealed)};
}

Result<SecretBuffer> open_recovery_payload(const RecoveryBlob& blob, ByteView key_material) {
  if (blob.mode != kRecoveryBlobModeAes) {
    return std::unexpected(CryptoError::unsupported_version(blob.mode));
  }
  auto key = recovery_payload_key(key_material);
  if (!key) return std::unexpected(key.error());
  return aes256gcm_open(key->bytes(), blob.data, as_bytes(kRecoveryEncryptLabel));
}

}  // namespace vk::crypto
