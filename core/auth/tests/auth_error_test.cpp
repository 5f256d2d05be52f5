// Display texts never show the carried payload; the diagnostic form does, escaped.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "vk/auth/auth_error.hpp"

namespace {

using vk::auth::AuthError;
using vk::auth::AuthFailureReason;
using vk::auth::SessionErrorKind;

TEST(AuthError, DisplayAndDiagnosticForms) {
  struct Case {
    AuthError error;
    const char* display;
    const char* diagnostic;
  };
  const Case cases[] = {
      {AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed),
       "Authentication failed", "AuthenticationFailed(StegoExtractionFailed)"},
      {AuthError::session_error(SessionErrorKind::InvalidToken), "Session error",
       "SessionError(InvalidToken)"},
      {AuthError::rate_limited(), "Too many attempts", "RateLimited"},
      {AuthError::crypto_error("bad tag"), "Operation failed", "CryptoError(\"bad tag\")"},
      {AuthError::internal("missing field `version`"), "Operation failed",
       "Internal(\"missing field `version`\")"},
      {AuthError::internal("say \"hi\"\n\\"), "Operation failed",
       "Internal(\"say \\\"hi\\\"\\n\\\\\")"},
      {AuthError::locked_out(60), "Account locked", "LockedOut { until_seconds: 60 }"},
      {AuthError::locked_out(0), "Account locked", "LockedOut { until_seconds: 0 }"},
      {AuthError::not_enabled("fido"), "Feature not enabled", "NotEnabled(\"fido\")"},
      {AuthError::fido2_required(), "Hardware key required", "Fido2Required"},
      {AuthError::fido2_failed("x"), "Hardware key verification failed", "Fido2Failed(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
  const AuthError io = AuthError::io_error(std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(io.message(), "Operation failed");
  EXPECT_EQ(io.diagnostic().rfind("IoError(Os { code: 2, message: \"", 0), 0u) << io.diagnostic();
}

TEST(AuthError, VariantOrderIsTheVariantIndex) {
  EXPECT_EQ(static_cast<int>(vk::auth::AuthErrorKind::AuthenticationFailed), 0);
  EXPECT_EQ(static_cast<int>(vk::auth::AuthErrorKind::Internal), 5);
  EXPECT_EQ(static_cast<int>(vk::auth::AuthErrorKind::Fido2Failed), 9);
  EXPECT_EQ(static_cast<int>(AuthFailureReason::StegoExtractionFailed), 2);
  EXPECT_EQ(static_cast<int>(AuthFailureReason::Unknown), 7);
  EXPECT_EQ(static_cast<int>(SessionErrorKind::Locked), 3);
}

}  // namespace
