#include "vk/crypto/hydra.hpp"

#include <array>
#include <cstring>
#include <string>

#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto {
namespace {

using vk::memory::secure_zero;

// Associated data that binds each sealed secret key to its role in the blob.
constexpr std::string_view kMlKemSecretAad = "EIYKO_LSE_MB_J7";
constexpr std::string_view kMlDsaSecretAad = "PIETL_CMU_XM_G7";
// Context of the recovery payload key and associated data of its seal.
constexpr std::string_view kRecoveryEncryptLabel = "VORNAKITE_RECOVERY_ENCRYPT_V1";

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_section(Bytes& out, const Bytes& section) {
  const auto length = static_cast<std::uint16_t>(section.size());
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.insert(out.end(), section.begin(), section.begin() + length);
}

std::uint32_t get_u32(ByteView in, std::size_t offset) {
  return static_cast<std::uint32_t>(in[offset]) | static_cast<std::uint32_t>(in[offset + 1]) << 8 |
         static_cast<std::uint32_t>(in[offset + 2]) << 16 |
         static_cast<std::uint32_t>(in[offset + 3]) << 24;
}

// Reads one u16-length section at `offset`, advancing it.
Result<Bytes> read_section(ByteView in, std::size_t& offset) {
  if (in.size() - offset < 2)
    return std::unexpected(CryptoError::invalid_data("truncated key blob"));
  const std::size_t length = in[offset] | static_cast<std::size_t>(in[offset + 1]) << 8;
  offset += 2;
  if (in.size() - offset < length) {
    return std::unexpected(CryptoError::invalid_data("truncated key data"));
  }
  Bytes section(in.begin() + static_cast<std::ptrdiff_t>(offset),
                in.begin() + static_cast<std::ptrdiff_t>(offset + length));
  offset += length;
  return section;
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
  if (auto valid = validate_argon2_params(params); !valid) return std::unexpected(valid.error());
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
  put_u32(out, blob.params.memory_kib);
  put_u32(out, blob.params.iterations);
  put_u32(out, blob.params.parallelism);
  put_u32(out, static_cast<std::uint32_t>(blob.params.output_length));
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
  blob.params.memory_kib = get_u32(stored, 1);
  blob.params.iterations = get_u32(stored, 5);
  blob.params.parallelism = get_u32(stored, 9);
  blob.params.output_length = get_u32(stored, 13);
  if (auto valid = validate_argon2_params(blob.params); !valid) {
    return std::unexpected(valid.error());
  }
  std::size_t offset = kHydraKeyBlobHeaderSize;
  Bytes* sections[] = {&blob.ml_kem_public_key, &blob.sealed_ml_kem_secret_key,
                       &blob.ml_dsa_public_key, &blob.sealed_ml_dsa_secret_key};
  for (Bytes* section : sections) {
    auto read = read_section(stored, offset);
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
  if (stored.size() <= 4)
    return std::unexpected(CryptoError::invalid_data("recovery blob too short"));
  const std::uint32_t length = get_u32(stored, 1);
  if (length == 0 || length > kRecoveryBlobMaxData) {
    return std::unexpected(CryptoError::invalid_data("recovery blob length out of bounds"));
  }
  if (stored.size() < 5 + static_cast<std::size_t>(length)) {
    return std::unexpected(CryptoError::invalid_data("recovery blob truncated"));
  }
  return RecoveryBlob{.mode = stored[0],
                      .data = Bytes(stored.begin() + 5, stored.begin() + 5 + length)};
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
