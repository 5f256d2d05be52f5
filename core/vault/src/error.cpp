#include "vk/vault/error.hpp"

#include <cstdio>

namespace vk::vault {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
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
      return "IoError(" + quoted(text) + ")";
    case VaultErrorCase::SerializationError:
      return "SerializationError(" + quoted(text) + ")";
    case VaultErrorCase::CryptoError:
      return "CryptoError(" + quoted(text) + ")";
  }
  return "Unknown";
}

}  // namespace vk::vault
