// The error value of the vault record model, the login picture codec and the authentication code.
//
// The display text is fixed per variant and never shows what the error carries: three variants
// share "Operation failed", so a decoder's message (which may describe a malformed record) is only
// reachable through diagnostic(), which the command layer embeds into its own messages.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vk::auth {

// Variant order is part of the type: the index of each enumerator is its variant index.
enum class AuthFailureReason {
  InvalidPassword,
  HardwareMismatch,
  StegoExtractionFailed,
  InvalidStegoFile,
  DecryptionFailed,
  InvalidSignature,
  DataCorrupted,
  Unknown,
};

enum class SessionErrorKind {
  Expired,
  NotFound,
  InvalidToken,
  Locked,
};

enum class AuthErrorKind {
  AuthenticationFailed,  // reason
  SessionError,          // session
  RateLimited,
  CryptoError,  // detail
  IoError,      // io
  Internal,     // detail
  LockedOut,    // until_seconds
  NotEnabled,   // detail
  Fido2Required,
  Fido2Failed,  // detail
};

struct AuthError {
  AuthErrorKind kind = AuthErrorKind::Internal;
  AuthFailureReason reason = AuthFailureReason::Unknown;
  SessionErrorKind session = SessionErrorKind::Expired;
  std::string detail;  // the carried text of CryptoError, Internal, NotEnabled, Fido2Failed
  std::error_code io;  // the operating-system error of IoError
  std::uint64_t until_seconds = 0;  // LockedOut: Unix time until which the account is locked

  // Fixed user-facing text of the variant ("Authentication failed", "Operation failed", ...).
  [[nodiscard]] std::string message() const;
  // Variant name with its payload, e.g. AuthenticationFailed(StegoExtractionFailed),
  // Internal("text"), LockedOut { until_seconds: 60 }.
  [[nodiscard]] std::string diagnostic() const;

  static AuthError authentication_failed(AuthFailureReason why) {
    AuthError e;
    e.kind = AuthErrorKind::AuthenticationFailed;
    e.reason = why;
    return e;
  }
  static AuthError session_error(SessionErrorKind what) {
    AuthError e;
    e.kind = AuthErrorKind::SessionError;
    e.session = what;
    return e;
  }
  static AuthError rate_limited() { return with_kind(AuthErrorKind::RateLimited); }
  static AuthError crypto_error(std::string text) {
    return with_text(AuthErrorKind::CryptoError, std::move(text));
  }
  static AuthError io_error(std::error_code code) {
    AuthError e;
    e.kind = AuthErrorKind::IoError;
    e.io = code;
    return e;
  }
  static AuthError internal(std::string text) {
    return with_text(AuthErrorKind::Internal, std::move(text));
  }
  static AuthError locked_out(std::uint64_t until) {
    AuthError e;
    e.kind = AuthErrorKind::LockedOut;
    e.until_seconds = until;
    return e;
  }
  static AuthError not_enabled(std::string text) {
    return with_text(AuthErrorKind::NotEnabled, std::move(text));
  }
  static AuthError fido2_required() { return with_kind(AuthErrorKind::Fido2Required); }
  static AuthError fido2_failed(std::string text) {
    return with_text(AuthErrorKind::Fido2Failed, std::move(text));
  }

 private:
  static AuthError with_kind(AuthErrorKind k) {
    AuthError e;
    e.kind = k;
    return e;
  }
  static AuthError with_text(AuthErrorKind k, std::string text) {
    AuthError e;
    e.kind = k;
    e.detail = std::move(text);
    return e;
  }
};

[[nodiscard]] const char* auth_failure_reason_name(AuthFailureReason reason) noexcept;
[[nodiscard]] const char* session_error_kind_name(SessionErrorKind kind) noexcept;
[[nodiscard]] const char* auth_error_kind_name(AuthErrorKind kind) noexcept;

}  // namespace vk::auth
