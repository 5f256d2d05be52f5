// Vault recovery keys: reopening a hidden-vault container without its normal password.
//
// At set-up the container draws a QR seed, a setup salt and a KDF salt (32 bytes each), resolves
// the recovery credential to a 32-byte factor (Argon2id of a recovery password, or the secret of
// an embedded recovery key), expands seed, salt and factor into the recovery key, seals its
// recovery entropy under that key (seal_recovery_payload), and writes the 139-byte recovery
// packet, which holds the QR seed and setup salt wrapped under a key from the factor. Opening
// takes the packet and the same credential and walks the same path back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::crypto {

inline constexpr std::uint8_t kVaultRecoveryPacketVersion = 4;
inline constexpr std::uint8_t kVaultRecoveryModePassword = 1;
inline constexpr std::uint8_t kVaultRecoveryModeWords = 2;
inline constexpr std::size_t kVaultRecoveryHeaderSize = 46;
// Header, 12-byte nonce, 65-byte wrapped plaintext, 16-byte tag.
inline constexpr std::size_t kVaultRecoveryPacketSize = 139;
// Header plus the shortest AES-256-GCM blob.
inline constexpr std::size_t kVaultRecoveryPacketMinSize = 74;

// Argon2id bounds of a recovery password. The reader refuses anything else, and the writer applies
// the same bounds so that it never produces a packet that cannot be opened again.
inline constexpr std::uint32_t kVaultRecoveryMinMemoryKib = 8192;
inline constexpr std::uint32_t kVaultRecoveryMaxMemoryKib = 2097152;
inline constexpr std::uint32_t kVaultRecoveryMaxIterations = 32;
inline constexpr std::uint32_t kVaultRecoveryMaxParallelism = 16;

// The recovery packet as read.
struct VaultRecoveryBlob {
  Bytes wrapped_seeds;                                          // AES-256-GCM AeadBlob
  std::array<std::uint8_t, kVaultRecoveryHeaderSize> header{};  // associated data of the seal
  Argon2idParams params;                                        // output_length 32
  std::array<std::uint8_t, 32> salt{};
  bool uses_words = false;
};

// The credential that opens a packet: a recovery password (bytes, in a locked buffer) or an
// embedded recovery key whose 32-byte secret is the factor.
struct VaultRecoveryCredential {
  std::variant<SecretBuffer, EmbeddedRecoveryKey> value;

  static VaultRecoveryCredential from_password(ByteView password);
  static VaultRecoveryCredential from_embedded_key(EmbeddedRecoveryKey key);
  [[nodiscard]] bool is_password() const noexcept { return value.index() == 0; }
};

[[nodiscard]] Result<VaultRecoveryBlob> parse_vault_recovery_blob(ByteView packet);

// Builds the 139-byte packet. `params` enter the header for a recovery password only and must lie
// within the reader's bounds (InvalidData "recovery QR Argon2 parameters out of bounds").
[[nodiscard]] Result<Bytes> wrap_vault_recovery_qr(bool uses_words, ByteView qr_seed,
                                                   ByteView setup_salt, ByteView salt,
                                                   ByteView resolved_factor,
                                                   const Argon2idParams& params);

// qr_seed ‖ setup_salt (64 bytes).
[[nodiscard]] Result<SecretBuffer> unwrap_vault_recovery_qr(const VaultRecoveryBlob& packet,
                                                            ByteView resolved_factor);

[[nodiscard]] Result<SecretBuffer> expand_vault_recovery_key(bool uses_words, ByteView qr_seed,
                                                             ByteView setup_salt,
                                                             ByteView resolved_factor);

// The recovery key of a packet. A credential of the wrong kind fails with RecoveryModeMismatch
// before any key derivation.
[[nodiscard]] Result<SecretBuffer> derive_vault_recovery_key(
    ByteView packet, const VaultRecoveryCredential& credential);

// The container's recovery payload (its recovery entropy), opened with the packet's recovery key.
[[nodiscard]] Result<SecretBuffer> recover_vault_entropy(ByteView packet,
                                                         const VaultRecoveryCredential& credential,
                                                         const RecoveryBlob& recovery_blob);

// Releases an embedded recovery key: every word's text is wiped over its whole capacity, digit and
// position are zeroed, the list is freed and the secret released. The key is left empty.
void drop_vault_recovery_secrets(EmbeddedRecoveryKey& key) noexcept;
// The same for a credential (a password buffer is released).
void drop_vault_recovery_secrets(VaultRecoveryCredential& credential) noexcept;

}  // namespace vk::crypto
