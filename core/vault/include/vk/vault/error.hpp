// The stego vault's error.
#pragma once

#include <string>

namespace vk::vault {

enum class VaultErrorKind {
  InvalidFormat,
  Locked,
  DecryptionFailed,
  EntryNotFound,
  CategoryNotFound,
  VaultFull,
  InvalidEntry,
  Corrupted,
  UnsupportedVersion,
  NotFound,
  ConfigError,
  CapacityExceeded,
  StegoError,
  IoError,
  HardwareMismatch,
  HardwareMismatchRecoveryAvailable,
  RecoveryFailed,
  LegacyFido2GateUnsupported,
  Unknown,
};

[[nodiscard]] const char* vault_error_kind_name(VaultErrorKind kind) noexcept;

enum class VaultErrorCase { OperationFailed, IoError, SerializationError, CryptoError };

// OperationFailed carries `kind`; the other cases carry `text`. The save path reports its own
// steps as CryptoError texts that begin with "Config: ", "Capacity: ", "Stego: " or "IO: ".
struct VaultError {
  VaultErrorCase error_case;
  VaultErrorKind kind = VaultErrorKind::Unknown;
  std::string text;

  static VaultError operation_failed(VaultErrorKind kind) {
    return {VaultErrorCase::OperationFailed, kind, {}};
  }
  static VaultError io(std::string text) { return {VaultErrorCase::IoError, {}, std::move(text)}; }
  static VaultError serialization(std::string text) {
    return {VaultErrorCase::SerializationError, {}, std::move(text)};
  }
  static VaultError crypto(std::string text) {
    return {VaultErrorCase::CryptoError, {}, std::move(text)};
  }

  // The debug form callers show: OperationFailed(Locked), CryptoError("IO: ..."), with the text
  // quoted and escaped.
  [[nodiscard]] std::string debug_string() const;
};

}  // namespace vk::vault
