// The sealed login backup: an encoded backup payload under a random data key, the data key wrapped
// under a key-encryption key derived from a phrase (the 16 seed bytes of the twelve recovery
// words, or a recovery passphrase). It opens on any computer with the phrase alone.
//
// Layout (integers little-endian): version 1 | flags (bit 0: hardware wrap present) |
// memory_kib u32 | iterations u32 | parallelism u32 | 32-byte KEK salt | phrase-wrap length P u16 |
// hardware-wrap length H u16 | BLAKE3 of the plaintext | phrase wrap (ChaCha20-Poly1305) |
// hardware wrap | body (AES-256-GCM with every byte before it as associated data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vk/auth/auth_error.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::auth {

inline constexpr std::size_t kBackupBundleFixedHeader = 82;
inline constexpr std::size_t kMaxBackupPlaintext = 8388608;  // 8 MiB

// A view of a bundle's parts; it borrows the bundle's bytes.
struct ParsedLoginBackupBundle {
  std::span<const std::uint8_t> bundle;
  std::size_t header_length = 0;  // 82 + P + H: the body's associated data
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> digest;
  std::span<const std::uint8_t> phrase_wrap;
  std::optional<std::span<const std::uint8_t>> hardware_wrap;
  std::span<const std::uint8_t> body;
  vk::crypto::Argon2idParams params;  // output_length 32 and the stored costs
};

[[nodiscard]] vk::crypto::Result<ParsedLoginBackupBundle> parse_login_backup_bundle(
    std::span<const std::uint8_t> bundle);
[[nodiscard]] vk::crypto::Result<vk::crypto::Bytes> seal_login_backup(
    std::span<const std::uint8_t> plaintext, const vk::crypto::Argon2idParams& params,
    std::span<const std::uint8_t> salt, std::span<const std::uint8_t> data_key,
    std::span<const std::uint8_t> kek);
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> open_login_backup_bundle(
    const ParsedLoginBackupBundle& parsed, std::span<const std::uint8_t> kek);

// The KEK of the recovery-passphrase path, derived from the passphrase's canonical text, so the
// letter case and separators the user typed do not matter.
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> derive_backup_phrase_kek(
    std::string_view passphrase, std::span<const std::uint8_t> salt,
    const vk::crypto::Argon2idParams& params);
// The KEK of the master-phrase path (the phrase bytes are used unchanged).
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> derive_backup_master_phrase_kek(
    std::span<const std::uint8_t> master_phrase, std::span<const std::uint8_t> salt,
    const vk::crypto::Argon2idParams& params);

[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> open_login_backup_with_phrase(
    std::span<const std::uint8_t> bundle, std::string_view passphrase);
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> open_login_backup_with_master_phrase(
    std::span<const std::uint8_t> bundle, std::span<const std::uint8_t> master_phrase);

// Seals with fresh salt and data key at the shipped cost, then opens the result to check it.
[[nodiscard]] std::expected<vk::crypto::Bytes, AuthError> seal_login_backup_with_master_phrase(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> master_phrase);
[[nodiscard]] std::expected<BackupPayloadV1, AuthError> open_backup_payload_with_master_phrase(
    std::span<const std::uint8_t> bundle, std::span<const std::uint8_t> master_phrase);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Replaces the Argon2id cost of seal_login_backup_with_master_phrase (nullopt restores the
// shipped cost). Test builds only.
void set_backup_seal_cost(std::optional<vk::crypto::Argon2idParams> params);
}  // namespace testing
#endif

}  // namespace vk::auth
