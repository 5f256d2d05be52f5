#pragma once

#include <string>

namespace vk::memory {

enum class MemoryErrorKind {
  AllocationFailed,
  LockFailed,
  LockUnavailable,
  UnlockFailed,
  PlatformError,
  InvalidSize,
  Unsupported,
};

struct MemoryError {
  MemoryErrorKind kind;
  std::string detail;  // the carried text; empty for LockUnavailable

  [[nodiscard]] std::string message() const;
};

[[nodiscard]] std::string format_memory_error(const MemoryError& error);

}  // namespace vk::memory
