#include "vk/hardware/hardware_error.hpp"

#include <cstdio>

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
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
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
      default:
        if (u < 0x20 || u == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", u);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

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
    return name + " { id_type: " + quoted(id_type) + ", reason: " + quoted(text) + " }";
  }
  if (kind == HardwareErrorKind::IoError) {
    return name + "(Os { code: " + std::to_string(io.value()) +
           ", message: " + quoted(io.message()) + " })";
  }
  if (carries_text(kind)) return name + "(" + quoted(text) + ")";
  return name;
}

}  // namespace vk::hardware
