// The one error value of the container library, with its two renderings (a message for people and
// a one-line diagnostic form naming the variant) and the conversions the container code uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vk/crypto/error.hpp"
#include "vk/memory/memory_error.hpp"

namespace vk::hidden_vault {

// An operating-system I/O failure, or one of the two short-transfer failures of the I/O loops.
enum class IoErrorKind { Os, WriteZero, UnexpectedEof, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  int code = 0;      // errno for Os
  std::string text;  // the fixed text of WriteZero / UnexpectedEof

  static IoError os(int errno_value) { return {IoErrorKind::Os, errno_value, {}}; }
  static IoError write_zero() {
    return {IoErrorKind::WriteZero, 0, "failed to write whole buffer"};
  }
  // An error of the I/O kind that carries a composed text (and the errno behind it, if any).
  static IoError other(int errno_value, std::string message) {
    return {IoErrorKind::Other, errno_value, std::move(message)};
  }
  static IoError unexpected_eof() {
    return {IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"};
  }
  // "No such file or directory (os error 2)" or the fixed text.
  [[nodiscard]] std::string message() const;
  // Os { code: 2, message: "No such file or directory" } or Custom { kind: WriteZero, error: "..."
  // }
  [[nodiscard]] std::string diagnostic() const;
};

// Declaration order is the discriminant order (0 to 28).
enum class HiddenVaultErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  InvalidFormat,
  Corrupted,
  AuthenticationFailed,
  Locked,
  AlreadyOpen,
  SizeTooSmall,
  SizeTooLarge,
  InsufficientSpace,
  InsufficientDiskSpace,
  FileNotFound,
  FileAlreadyExists,
  InvalidPath,
  DirectoryNotEmpty,
  Io,
  Crypto,
  Serialization,
  Config,
  IntegrityFailed,
  VolumeConflict,
  MemoryLockUnavailable,
  MemoryLockFailed,
  NotPermitted,
  HardwareBindingFailed,
  HardwareBindingFailedRecoveryAvailable,
  RecoveryFailed,
  Damaged,
  UpgradeNeedsNewerApp,
};

inline constexpr std::size_t kHiddenVaultErrorVariants = 29;

struct HiddenVaultError {
  HiddenVaultErrorKind kind;
  std::string text;          // text variants
  std::uint64_t first = 0;   // size / needed
  std::uint64_t second = 0;  // min / max / available
  IoError io{};              // Io

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string diagnostic() const;
  [[nodiscard]] std::string_view variant_name() const;
  bool operator==(const HiddenVaultError& other) const {
    return kind == other.kind && text == other.text && first == other.first &&
           second == other.second && io.kind == other.io.kind && io.code == other.io.code;
  }

  static HiddenVaultError make(HiddenVaultErrorKind kind, std::string text = {}) {
    return {kind, std::move(text)};
  }
  static HiddenVaultError not_found(std::string t) {
    return make(HiddenVaultErrorKind::NotFound, std::move(t));
  }
  static HiddenVaultError already_exists(std::string t) {
    return make(HiddenVaultErrorKind::AlreadyExists, std::move(t));
  }
  static HiddenVaultError invalid_format(std::string t) {
    return make(HiddenVaultErrorKind::InvalidFormat, std::move(t));
  }
  static HiddenVaultError corrupted(std::string t) {
    return make(HiddenVaultErrorKind::Corrupted, std::move(t));
  }
  static HiddenVaultError authentication_failed() {
    return make(HiddenVaultErrorKind::AuthenticationFailed);
  }
  static HiddenVaultError locked() { return make(HiddenVaultErrorKind::Locked); }
  static HiddenVaultError crypto(std::string t) {
    return make(HiddenVaultErrorKind::Crypto, std::move(t));
  }
  static HiddenVaultError serialization(std::string t) {
    return make(HiddenVaultErrorKind::Serialization, std::move(t));
  }
  static HiddenVaultError config(std::string t) {
    return make(HiddenVaultErrorKind::Config, std::move(t));
  }
  static HiddenVaultError volume_conflict() { return make(HiddenVaultErrorKind::VolumeConflict); }
  static HiddenVaultError hardware_binding_failed() {
    return make(HiddenVaultErrorKind::HardwareBindingFailed);
  }
  static HiddenVaultError upgrade_needs_newer_app() {
    return make(HiddenVaultErrorKind::UpgradeNeedsNewerApp);
  }
  static HiddenVaultError size_too_small(std::uint64_t size, std::uint64_t min) {
    return {HiddenVaultErrorKind::SizeTooSmall, {}, size, min};
  }
  static HiddenVaultError size_too_large(std::uint64_t size, std::uint64_t max) {
    return {HiddenVaultErrorKind::SizeTooLarge, {}, size, max};
  }
  static HiddenVaultError insufficient_space(std::uint64_t needed, std::uint64_t available) {
    return {HiddenVaultErrorKind::InsufficientSpace, {}, needed, available};
  }
  static HiddenVaultError insufficient_disk_space(std::uint64_t needed, std::uint64_t available) {
    return {HiddenVaultErrorKind::InsufficientDiskSpace, {}, needed, available};
  }
  static HiddenVaultError from_io(IoError error) {
    HiddenVaultError e{HiddenVaultErrorKind::Io};
    e.io = std::move(error);
    return e;
  }
  static HiddenVaultError from_errno(int errno_value) { return from_io(IoError::os(errno_value)); }
};

template <class T>
using HvResult = std::expected<T, HiddenVaultError>;

// A toolkit error as Crypto with its message, behind `prefix` when the caller names one
// (for example "cek hw wrap: ").
[[nodiscard]] HiddenVaultError hidden_vault_error_from_crypto(const vk::crypto::CryptoError& error,
                                                              std::string_view prefix = {});
// A length that does not fit the target width.
[[nodiscard]] HiddenVaultError hidden_vault_error_from_int();
// A secure-memory failure, general case: Crypto with the memory error's message.
[[nodiscard]] HiddenVaultError hidden_vault_error_from_memory(const vk::memory::MemoryError& error);
// A secure-memory failure where content is read into a locked buffer.
[[nodiscard]] HiddenVaultError hidden_vault_error_from_memory_lock(
    const vk::memory::MemoryError& error);
// A failure of the operating system's random source: Crypto with its description and number.
[[nodiscard]] HiddenVaultError hidden_vault_error_from_random(int errno_value);

}  // namespace vk::hidden_vault
