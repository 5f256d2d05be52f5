#include "vk/hardware/hardware_error.hpp"

#include <cstdio>

#include "vk/codec/debug_text.hpp"

namespace vk::hardware {
namespace {

const char* kind_name(HardwareErrorKind kind) {
  switch (kind) {
    case HardwareErrorKind::ReadFailed:
      return "ReadFailed";
    case HardwareErrorKind::NoIdentifiers:
      return "NoIdentifiers";
    case HardwareErrorKind::HardwareMismatch:
      return "HardwareMismatch";
    case HardwareErrorKind::UnsupportedPlatform:
      return "UnsupportedPlatform";
    case HardwareErrorKind::PermissionDenied:
      return "PermissionDenied";
    case HardwareErrorKind::RegistryError:
      return "RegistryError";
    case HardwareErrorKind::WmiError:
      return "WmiError";
    case HardwareErrorKind::IoError:
      return "IoError";
    case HardwareErrorKind::CryptoError:
      return "CryptoError";
    case HardwareErrorKind::SecurityModuleUnavailable:
      return "SecurityModuleUnavailable";
    case HardwareErrorKind::SecurityModuleError:
      return "SecurityModuleError";
  }
  return "SecurityModuleError";
}

bool carries_text(HardwareErrorKind kind) {
  switch (kind) {
    case HardwareErrorKind::PermissionDenied:
    case HardwareErrorKind::RegistryError:
    case HardwareErrorKind::WmiError:
    case HardwareErrorKind::CryptoError:
    case HardwareErrorKind::SecurityModuleError:
      return true;
    default:
      return false;
  }
}

// Quoted with backslash escapes, so a text can never break out of its quotes in a log line.
}  // namespace

std::string HardwareError::message() const {
  const std::string name = kind_name(kind);
  if (kind == HardwareErrorKind::ReadFailed) return name + "(" + id_type + "): " + text;
  if (kind == HardwareErrorKind::IoError) return name + ": " + io.message();
  if (carries_text(kind)) return name + ": " + text;
  return name;
}

std::string HardwareError::debug() const {
  const std::string name = kind_name(kind);
  if (kind == HardwareErrorKind::ReadFailed) {
    return name + " { id_type: " + vk::codec::debug_quoted(id_type) +
           ", reason: " + vk::codec::debug_quoted(text) + " }";
  }
  if (kind == HardwareErrorKind::IoError) {
    return name + "(Os { code: " + std::to_string(io.value()) +
           ", message: " + vk::codec::debug_quoted(io.message()) + " })";
  }
  if (carries_text(kind)) return name + "(" + vk::codec::debug_quoted(text) + ")";
  return name;
}

}  // namespace vk::hardware
