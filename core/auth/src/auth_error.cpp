#include "vk/auth/auth_error.hpp"

#include <cstdio>

#include "vk/codec/debug_text.hpp"

namespace vk::auth {

const char* auth_failure_reason_name(AuthFailureReason reason) noexcept {
  switch (reason) {
    case AuthFailureReason::InvalidPassword:
      return "InvalidPassword";
    case AuthFailureReason::HardwareMismatch:
      return "HardwareMismatch";
    case AuthFailureReason::StegoExtractionFailed:
      return "StegoExtractionFailed";
    case AuthFailureReason::InvalidStegoFile:
      return "InvalidStegoFile";
    case AuthFailureReason::DecryptionFailed:
      return "DecryptionFailed";
    case AuthFailureReason::InvalidSignature:
      return "InvalidSignature";
    case AuthFailureReason::DataCorrupted:
      return "DataCorrupted";
    case AuthFailureReason::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

const char* session_error_kind_name(SessionErrorKind kind) noexcept {
  switch (kind) {
    case SessionErrorKind::Expired:
      return "Expired";
    case SessionErrorKind::NotFound:
      return "NotFound";
    case SessionErrorKind::InvalidToken:
      return "InvalidToken";
    case SessionErrorKind::Locked:
      return "Locked";
  }
  return "Expired";
}

const char* auth_error_kind_name(AuthErrorKind kind) noexcept {
  switch (kind) {
    case AuthErrorKind::AuthenticationFailed:
      return "AuthenticationFailed";
    case AuthErrorKind::SessionError:
      return "SessionError";
    case AuthErrorKind::RateLimited:
      return "RateLimited";
    case AuthErrorKind::CryptoError:
      return "CryptoError";
    case AuthErrorKind::IoError:
      return "IoError";
    case AuthErrorKind::Internal:
      return "Internal";
    case AuthErrorKind::LockedOut:
      return "LockedOut";
    case AuthErrorKind::NotEnabled:
      return "NotEnabled";
    case AuthErrorKind::Fido2Required:
      return "Fido2Required";
    case AuthErrorKind::Fido2Failed:
      return "Fido2Failed";
  }
  return "Internal";
}

std::string AuthError::message() const {
  switch (kind) {
    case AuthErrorKind::AuthenticationFailed:
      return "Authentication failed";
    case AuthErrorKind::SessionError:
      return "Session error";
    case AuthErrorKind::RateLimited:
      return "Too many attempts";
    case AuthErrorKind::CryptoError:
    case AuthErrorKind::IoError:
    case AuthErrorKind::Internal:
      return "Operation failed";
    case AuthErrorKind::LockedOut:
      return "Account locked";
    case AuthErrorKind::NotEnabled:
      return "Feature not enabled";
    case AuthErrorKind::Fido2Required:
      return "Hardware key required";
    case AuthErrorKind::Fido2Failed:
      return "Hardware key verification failed";
  }
  return "Operation failed";
}

std::string AuthError::diagnostic() const {
  std::string out = auth_error_kind_name(kind);
  switch (kind) {
    case AuthErrorKind::AuthenticationFailed:
      out += "(";
      out += auth_failure_reason_name(reason);
      out += ")";
      break;
    case AuthErrorKind::SessionError:
      out += "(";
      out += session_error_kind_name(session);
      out += ")";
      break;
    case AuthErrorKind::CryptoError:
    case AuthErrorKind::Internal:
    case AuthErrorKind::NotEnabled:
    case AuthErrorKind::Fido2Failed:
      out += "(" + vk::codec::debug_quoted(detail) + ")";
      break;
    case AuthErrorKind::IoError:
      out += "(Os { code: " + std::to_string(io.value()) +
             ", message: " + vk::codec::debug_quoted(io.message()) + " })";
      break;
    case AuthErrorKind::LockedOut:
      out += " { until_seconds: " + std::to_string(until_seconds) + " }";
      break;
    case AuthErrorKind::RateLimited:
    case AuthErrorKind::Fido2Required:
      break;
  }
  return out;
}

}  // namespace vk::auth
