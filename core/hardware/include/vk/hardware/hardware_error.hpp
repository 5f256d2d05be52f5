// The error of the TPM layer and of the machine-bound files.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vk::hardware {

enum class HardwareErrorKind {
  ReadFailed,
  NoIdentifiers,
  HardwareMismatch,
  UnsupportedPlatform,
  PermissionDenied,
  RegistryError,
  WmiError,
  IoError,
  CryptoError,
  SecurityModuleUnavailable,
  SecurityModuleError,
};

struct HardwareError {
  HardwareErrorKind kind = HardwareErrorKind::SecurityModuleError;
  std::string text;     // the carried text (ReadFailed: the reason)
  std::string id_type;  // ReadFailed only
  std::error_code io;   // IoError only

  static HardwareError security_module(std::string text) {
    return {HardwareErrorKind::SecurityModuleError, std::move(text), {}, {}};
  }
  static HardwareError unavailable() {
    return {HardwareErrorKind::SecurityModuleUnavailable, {}, {}, {}};
  }
  static HardwareError io_error(std::error_code code) {
    return {HardwareErrorKind::IoError, {}, {}, code};
  }
  static HardwareError crypto(std::string text) {
    return {HardwareErrorKind::CryptoError, std::move(text), {}, {}};
  }
  static HardwareError read_failed(std::string id_type, std::string reason) {
    return {HardwareErrorKind::ReadFailed, std::move(reason), std::move(id_type), {}};
  }

  // "SecurityModuleError: context lock failed", "IoError: ...", "NoIdentifiers".
  [[nodiscard]] std::string message() const;
  // The form other subsystems embed in their own messages:
  // SecurityModuleError("context lock failed").
  [[nodiscard]] std::string debug() const;
};

template <class T>
using HwResult = std::expected<T, HardwareError>;

}  // namespace vk::hardware
