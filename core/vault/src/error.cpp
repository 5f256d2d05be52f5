#include "vk/vault/error.hpp"

#include <cstdio>

#include "vk/codec/debug_text.hpp"

namespace vk::vault {
namespace {

std::string debug_quoted_short_nul(const std::string& text) {
  return vk::codec::debug_quoted(text, /*short_nul=*/true);
}

}  // namespace

const char* vault_error_kind_name(VaultErrorKind kind) noexcept {
  switch (kind) {
    case VaultErrorKind::InvalidFormat:
      return "InvalidFormat";
    case VaultErrorKind::Locked:
      return "Locked";
    case VaultErrorKind::DecryptionFailed:
      return "DecryptionFailed";
    case VaultErrorKind::EntryNotFound:
      return "EntryNotFound";
    case VaultErrorKind::CategoryNotFound:
      return "CategoryNotFound";
    case VaultErrorKind::VaultFull:
      return "VaultFull";
    case VaultErrorKind::InvalidEntry:
      return "InvalidEntry";
    case VaultErrorKind::Corrupted:
      return "Corrupted";
    case VaultErrorKind::UnsupportedVersion:
      return "UnsupportedVersion";
    case VaultErrorKind::NotFound:
      return "NotFound";
    case VaultErrorKind::ConfigError:
      return "ConfigError";
    case VaultErrorKind::CapacityExceeded:
      return "CapacityExceeded";
    case VaultErrorKind::StegoError:
      return "StegoError";
    case VaultErrorKind::IoError:
      return "IoError";
    case VaultErrorKind::HardwareMismatch:
      return "HardwareMismatch";
    case VaultErrorKind::HardwareMismatchRecoveryAvailable:
      return "HardwareMismatchRecoveryAvailable";
    case VaultErrorKind::RecoveryFailed:
      return "RecoveryFailed";
    case VaultErrorKind::LegacyFido2GateUnsupported:
      return "LegacyFido2GateUnsupported";
    case VaultErrorKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string VaultError::debug_string() const {
  switch (error_case) {
    case VaultErrorCase::OperationFailed:
      return std::string("OperationFailed(") + vault_error_kind_name(kind) + ")";
    case VaultErrorCase::IoError:
      return "IoError(" + debug_quoted_short_nul(text) + ")";
    case VaultErrorCase::SerializationError:
      return "SerializationError(" + debug_quoted_short_nul(text) + ")";
    case VaultErrorCase::CryptoError:
      return "CryptoError(" + debug_quoted_short_nul(text) + ")";
  }
  return "Unknown";
}

}  // namespace vk::vault
