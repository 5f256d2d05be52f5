// Hydra key material: the ML-KEM-1024 and ML-DSA-87 key pairs that every hidden-vault container
// carries, their secret keys sealed under a 32-byte wrap key that the container derives from the
// user's password with Argon2id, and the stored form of that sealed material (the key blob).
//
// Also the recovery blob of a container and the seal and open of its recovery payload under a key
// derived with BLAKE3 from the recovery key material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/mldsa.hpp"
#include "vk/crypto/mlkem.hpp"

namespace vk::crypto {

// ---- Key generation from the OS random source ---------------------------------------------------

// A fresh 64-byte seed (d ‖ z) from the OS random source; the seed is wiped on every path.
[[nodiscard]] Result<MlKem1024KeyPair> generate_ml_kem_1024();
// A fresh 32-byte seed from the OS random source; the seed is wiped on every path.
[[nodiscard]] Result<MlDsa87KeyPair> generate_ml_dsa_87();

// ---- Hydra key pair and key blob ----------------------------------------------------------------

struct HydraKeypair {
  Bytes ml_kem_public_key;         // 1568 bytes
  SecretBuffer ml_kem_secret_key;  // 3168 bytes
  Bytes ml_dsa_public_key;         // 2592 bytes
  SecretBuffer ml_dsa_secret_key;  // 4896 bytes
  SecretBuffer wrap_key;           // 32 bytes
};

inline constexpr std::uint8_t kHydraKeyBlobVersion = 2;
// Version and four u32 parameters, then four u16-length sections.
inline constexpr std::size_t kHydraKeyBlobHeaderSize = 17;
// Four empty sections: the shortest blob the reader accepts.
inline constexpr std::size_t kHydraKeyBlobMinSize = kHydraKeyBlobHeaderSize + 4 * 2;

// The parsed, or about-to-be-written, key blob. Sealed secret keys are ChaCha20-Poly1305 AeadBlobs.
struct HydraKeyBlob {
  Bytes ml_kem_public_key;
  Bytes sealed_ml_kem_secret_key;
  Bytes ml_dsa_public_key;
  Bytes sealed_ml_dsa_secret_key;
  Argon2idParams params;
  std::uint8_t version = kHydraKeyBlobVersion;
};

// Generates ML-KEM-1024 first, then ML-DSA-87, and stores `wrap_key` unchanged. On failure the
// wrap key and any pair made so far are released (wiped).
[[nodiscard]] Result<HydraKeypair> generate_hydra_keypair(SecretBuffer wrap_key);

// Seals both secret keys under the pair's wrap key. `params` are the Argon2id parameters the
// caller derived the wrap key with; they are checked with validate_argon2_params first.
[[nodiscard]] Result<HydraKeyBlob> seal_hydra_secret_keys(const HydraKeypair& pair,
                                                          const Argon2idParams& params);

// The stored bytes. Sections longer than 65535 bytes cannot be stored; the blobs this module
// produces hold at most 4924 bytes per section, and parsed blobs never exceed the limit.
[[nodiscard]] Bytes write_hydra_key_blob(const HydraKeyBlob& blob);

// Reads a stored blob. Section lengths are not compared with the key sizes; bytes after the fourth
// section are ignored. The public keys are readable without any secret.
[[nodiscard]] Result<HydraKeyBlob> parse_hydra_key_blob(ByteView stored);

// Re-derives the wrap key with Argon2id from the password, `salt` and the blob's parameters, then
// opens both secret keys. A wrong password fails in the first open with DecryptionFailed.
[[nodiscard]] Result<HydraKeypair> open_hydra_secret_keys(const HydraKeyBlob& blob,
                                                          ByteView password, ByteView salt);

// ---- Recovery blob and recovery payload ---------------------------------------------------------

// Mode 1: `data` is an AES-256-GCM AeadBlob made by seal_recovery_payload.
inline constexpr std::uint8_t kRecoveryBlobModeAes = 1;
inline constexpr std::size_t kRecoveryBlobMaxData = 65536;

struct RecoveryBlob {
  std::uint8_t mode = kRecoveryBlobModeAes;
  Bytes data;
};

// Stored form: mode (1 byte), u32 little-endian length n (1 ..= 65536), then n bytes of data;
// trailing bytes are ignored. The mode is examined only when the payload is opened.
[[nodiscard]] Result<RecoveryBlob> parse_recovery_blob(ByteView stored);

[[nodiscard]] Result<RecoveryBlob> seal_recovery_payload(ByteView payload, ByteView key_material);
[[nodiscard]] Result<SecretBuffer> open_recovery_payload(const RecoveryBlob& blob,
                                                         ByteView key_material);

}  // namespace vk::crypto
