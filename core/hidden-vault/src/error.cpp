#include "vk/hidden_vault/error.hpp"

#include <cstring>

#include "vk/codec/debug_text.hpp"

namespace vk::hidden_vault {
namespace {

constexpr std::string_view kNames[kHiddenVaultErrorVariants] = {
    "NotFound",
    "AlreadyExists",
    "InvalidFormat",
    "Corrupted",
    "AuthenticationFailed",
    "Locked",
    "AlreadyOpen",
    "SizeTooSmall",
    "SizeTooLarge",
    "InsufficientSpace",
    "InsufficientDiskSpace",
    "FileNotFound",
    "FileAlreadyExists",
    "InvalidPath",
    "DirectoryNotEmpty",
    "Io",
    "Crypto",
    "Serialization",
    "Config",
    "IntegrityFailed",
    "VolumeConflict",
    "MemoryLockUnavailable",
    "MemoryLockFailed",
    "NotPermitted",
    "HardwareBindingFailed",
    "HardwareBindingFailedRecoveryAvailable",
    "RecoveryFailed",
    "Damaged",
    "UpgradeNeedsNewerApp",
};

std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(code, buf, sizeof(buf));
  return text;
}

}  // namespace

std::string IoError::message() const {
  if (kind == IoErrorKind::Os) return os_text(code) + " (os error " + std::to_string(code) + ")";
  return text;
}

std::string IoError::diagnostic() const {
  if (kind == IoErrorKind::Os) {
    return "Os { code: " + std::to_string(code) +
           ", message: " + vk::codec::debug_quoted(os_text(code)) + " }";
  }
  const char* name = kind == IoErrorKind::WriteZero       ? "WriteZero"
                     : kind == IoErrorKind::UnexpectedEof ? "UnexpectedEof"
                                                          : "Other";
  return std::string("Custom { kind: ") + name + ", error: " + vk::codec::debug_quoted(text) + " }";
}

std::string_view HiddenVaultError::variant_name() const {
  return kNames[static_cast<std::size_t>(kind)];
}

std::string HiddenVaultError::message() const {
  using K = HiddenVaultErrorKind;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case K::NotFound:
      return "Container not found: " + text;
    case K::AlreadyExists:
      return "Container already exists: " + text;
    case K::InvalidFormat:
      return "Invalid container format: " + text;
    case K::Corrupted:
      return "Container corrupted: " + text;
    case K::AuthenticationFailed:
      return "Authentication failed";
    case K::Locked:
      return "Container is locked";
    case K::AlreadyOpen:
      return "Container is already open";
    case K::SizeTooSmall:
      return "Container size too small: " + n(first) + " bytes (minimum: " + n(second) + " bytes)";
    case K::SizeTooLarge:
      return "Container size too large: " + n(first) + " bytes (maximum: " + n(second) + " bytes)";
    case K::InsufficientSpace:
      return "Not enough space: need " + n(first) + " bytes, have " + n(second) + " bytes";
    case K::InsufficientDiskSpace:
      return "Not enough free disk space: need " + n(first) + " bytes, have " + n(second) +
             " bytes free";
    case K::FileNotFound:
      return "File not found: " + text;
    case K::FileAlreadyExists:
      return "File already exists: " + text;
    case K::InvalidPath:
      return "Invalid path: " + text;
    case K::DirectoryNotEmpty:
      return "Directory not empty: " + text;
    case K::Io:
      return "I/O error: " + io.message();
    case K::Crypto:
      return "Crypto error: " + text;
    case K::Serialization:
      return "Serialization error: " + text;
    case K::Config:
      return "Configuration error: " + text;
    case K::IntegrityFailed:
      return "Integrity check failed: " + text;
    case K::VolumeConflict:
      return "Hidden volume placement conflict";
    case K::MemoryLockUnavailable:
      return "Memory lock unavailable";
    case K::MemoryLockFailed:
      return "Memory lock failed: " + text;
    case K::NotPermitted:
      return "Operation not permitted: " + text;
    case K::HardwareBindingFailed:
      return "Hardware binding failed: container is bound to different hardware";
    case K::HardwareBindingFailedRecoveryAvailable:
      return "Hardware binding failed: recovery available with recovery key";
    case K::RecoveryFailed:
      return "Recovery failed: invalid recovery key";
    case K::Damaged:
      return "File piece damaged";
    case K::UpgradeNeedsNewerApp:
      return "This vault needs a newer version of VornaKite";
  }
  return {};
}

std::string HiddenVaultError::diagnostic() const {
  using K = HiddenVaultErrorKind;
  const std::string name(variant_name());
  const auto pair = [&](std::string_view a, std::string_view b) {
    return name + " { " + std::string(a) + ": " + std::to_string(first) + ", " + std::string(b) +
           ": " + std::to_string(second) + " }";
  };
  switch (kind) {
    case K::NotFound:
    case K::AlreadyExists:
    case K::InvalidFormat:
    case K::Corrupted:
    case K::FileNotFound:
    case K::FileAlreadyExists:
    case K::InvalidPath:
    case K::DirectoryNotEmpty:
    case K::Crypto:
    case K::Serialization:
    case K::Config:
    case K::IntegrityFailed:
    case K::MemoryLockFailed:
    case K::NotPermitted:
      return name + "(" + vk::codec::debug_quoted(text) + ")";
    case K::SizeTooSmall:
      return pair("size", "min");
    case K::SizeTooLarge:
      return pair("size", "max");
    case K::InsufficientSpace:
    case K::InsufficientDiskSpace:
      return pair("needed", "available");
    case K::Io:
      return name + "(" + io.diagnostic() + ")";
    default:
      return name;
  }
}

HiddenVaultError hidden_vault_error_from_crypto(const vk::crypto::CryptoError& error,
                                                std::string_view prefix) {
  return HiddenVaultError::crypto(std::string(prefix) + error.message());
}

HiddenVaultError hidden_vault_error_from_int() {
  return HiddenVaultError::crypto("number too large to fit in target type");
}

HiddenVaultError hidden_vault_error_from_memory(const vk::memory::MemoryError& error) {
  return HiddenVaultError::crypto(error.message());
}

HiddenVaultError hidden_vault_error_from_memory_lock(const vk::memory::MemoryError& error) {
  if (error.kind == vk::memory::MemoryErrorKind::LockUnavailable) {
    return HiddenVaultError::make(HiddenVaultErrorKind::MemoryLockUnavailable);
  }
  return HiddenVaultError::make(HiddenVaultErrorKind::MemoryLockFailed, error.message());
}

HiddenVaultError hidden_vault_error_from_random(int errno_value) {
  return HiddenVaultError::crypto(IoError::os(errno_value).message());
}

}  // namespace vk::hidden_vault
