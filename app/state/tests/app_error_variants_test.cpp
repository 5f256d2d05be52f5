#include <gtest/gtest.h>

#include "vk/app/app_error.hpp"

namespace vk::app {
namespace {

// The variants not covered by the dispatcher's own error tests, with their JSON form.
TEST(AppErrorVariantsTest, JsonFormOfTheRemainingVariants) {
  struct Case {
    AppError error;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {AppError::vault_already_unlocked(), "VAULT_ALREADY_UNLOCKED", "Vault is already unlocked"},
      {AppError::invalid_password(), "INVALID_PASSWORD", "Invalid password"},
      {AppError::insufficient_capacity(), "INSUFFICIENT_CAPACITY",
       "Insufficient capacity in carrier file"},
      {AppError::totp_not_found("t1"), "TOTP_NOT_FOUND", "TOTP entry not found: t1"},
      {AppError::invalid_totp_secret(), "INVALID_TOTP_SECRET", "Invalid TOTP secret"},
      {AppError::hardware_required("Hardware trust root unavailable."), "HARDWARE_REQUIRED",
       "Hardware security required: Hardware trust root unavailable."},
      {AppError::no_security_chip(), "NO_SECURITY_CHIP", "No security chip in this machine"},
      {AppError::entry_not_found("e1"), "ENTRY_NOT_FOUND", "Entry not found: e1"},
      {AppError::internal("State lock poisoned: session"), "INTERNAL_ERROR",
       "An internal error occurred"},
      {AppError::validation("Locked for 29 more seconds."), "VALIDATION_ERROR",
       "Validation error: Locked for 29 more seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto json = app_error_to_json(c.error);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json.begin().key(), "code");
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["message"], c.message);
  }
}

}  // namespace
}  // namespace vk::app
