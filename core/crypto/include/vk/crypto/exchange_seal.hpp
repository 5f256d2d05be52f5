// Passphrase sealing of exchange packages.
//
// Package: u16 LE header length L ‖ header (the text of a fresh embedded recovery key, UTF-8) ‖ a
// PortableBackupBlob. The blob's key comes from Argon2id over the passphrase, joined with the
// embedded key's secret, so changing the clear header makes the blob fail to open.
//
// PortableBackupBlob: version 1 ‖ memory_kib ‖ iterations ‖ parallelism (u32 LE each) ‖ 32-byte
// salt ‖ item_count (u32 LE) ‖ BLAKE3 of the plaintext ‖ AES-256-GCM body with the 81 bytes
// before it as associated data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

inline constexpr std::size_t kExchangePayloadBudget = 196608;
inline constexpr std::size_t kMinExchangePassphraseChars = 12;

enum class ExchangeEnvelopeErrorKind {
  PayloadTooLarge,
  Truncated,
  KeyNotUtf8,
  KeyUnusable,
  SealingFailed,
  OpeningFailed,
};

struct ExchangeEnvelopeError {
  ExchangeEnvelopeErrorKind kind;
  std::size_t size = 0;              // PayloadTooLarge: the opened plaintext's size
  std::optional<CryptoError> cause;  // SealingFailed / OpeningFailed (not part of the text)

  [[nodiscard]] std::string message() const;
};

// Writes the display text of `error` to `sink`.
void format_exchange_envelope_error(const ExchangeEnvelopeError& error, std::string& sink);

[[nodiscard]] std::expected<Bytes, ExchangeEnvelopeError> seal_exchange_package(
    ByteView plaintext, std::uint32_t item_count, std::string_view passphrase);

[[nodiscard]] Result<SecretBuffer> derive_portable_backup_key(ByteView key_prefix,
                                                              ByteView passphrase, ByteView salt,
                                                              const Argon2idParams& params);

struct OpenedPortableBackup {
  SecretBuffer plaintext;
  std::uint32_t item_count = 0;
};

[[nodiscard]] Result<OpenedPortableBackup> open_portable_backup(ByteView blob, ByteView key_prefix,
                                                                ByteView passphrase);

// The reading side of a package: splits it, reads the header as an embedded recovery key, opens
// the blob and applies the payload budget. The caller compares item_count with what it decodes.
[[nodiscard]] std::expected<OpenedPortableBackup, ExchangeEnvelopeError> open_exchange_package(
    ByteView package, std::string_view passphrase);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Replaces the Argon2id cost that seal_exchange_package writes (nullopt restores the shipped
// cost). Test builds only.
void set_exchange_seal_cost(std::optional<Argon2idParams> params);
}  // namespace testing
#endif

}  // namespace vk::crypto
