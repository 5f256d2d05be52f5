#include <gtest/gtest.h>

#include "vk/app/app_error.hpp"

namespace vk::app {
namespace {

struct ErrorCase {
  AppError error;
  std::string code;
  std::string message;
  std::string display;
};

TEST(AppErrorTest, JsonFormAndDisplayText) {
  const std::vector<ErrorCase> cases = {
      {AppError::crypto("x"), "CRYPTO_ERROR", "Cryptographic error", "Crypto error: x"},
      {AppError::io("disk full"), "IO_ERROR", "Filesystem error", "IO error: disk full"},
      {AppError::internal("lock"), "INTERNAL_ERROR", "An internal error occurred",
       "Internal error: lock"},
      {AppError::validation("CONTAINER_BUSY"), "VALIDATION_ERROR",
       "Validation error: CONTAINER_BUSY", "Validation error: CONTAINER_BUSY"},
      {AppError::entry_not_found(""), "ENTRY_NOT_FOUND", "Entry not found: ", "Entry not found: "},
      {AppError::hardware_key("HW_PIN_REQUIRED", "Enter the key PIN"), "HW_PIN_REQUIRED",
       "Enter the key PIN", "Enter the key PIN"},
      {AppError::not_available("FIREWALL_NOT_APPLICABLE", "No firewall here"),
       "FIREWALL_NOT_APPLICABLE", "No firewall here", "No firewall here"},
      {AppError::vault_locked(), "VAULT_LOCKED", "Vault is locked", "Vault is locked"},
      {AppError::requires_online_validation(), "REQUIRES_ONLINE",
       "Online validation required to unlock", "Online validation required to unlock"},
      {AppError::invalid_carrier("RECOVERY_BACKUP_PNG_COVER_TOO_SMALL"), "INVALID_CARRIER",
       "Invalid carrier file: RECOVERY_BACKUP_PNG_COVER_TOO_SMALL",
       "Invalid carrier file: RECOVERY_BACKUP_PNG_COVER_TOO_SMALL"},
      {AppError::fido2_pin_required(), "FIDO2_PIN_REQUIRED",
       "FIDO2 PIN required for hardware key authentication",
       "FIDO2 PIN required for hardware key authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.display(), c.display);
    std::string sink = "prefix ";
    format_app_error(c.error, sink);
    EXPECT_EQ(sink, "prefix " + c.display);
    const auto json = app_error_to_json(c.error);
    // Exactly two members, code first.
    EXPECT_EQ(json.dump(),
              nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
  }
}

TEST(AppErrorTest, DebugFormStaysDescriptive) {
  EXPECT_EQ(AppError::io("x").debug(), "Io(\"x\")");
  EXPECT_EQ(AppError::vault_locked().debug(), "VaultLocked");
  EXPECT_EQ(AppError::hardware_key("HW_TIMEOUT", "late").debug(),
            "HardwareKey { code: \"HW_TIMEOUT\", message: \"late\" }");
}

}  // namespace
}  // namespace vk::app
