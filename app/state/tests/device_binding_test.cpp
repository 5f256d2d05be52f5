#include <gtest/gtest.h>

#include "vk/app/device_binding.hpp"

namespace vk::app {
namespace {

TEST(DeviceBindingErrors, EachOutcomeHasItsFixedErrorAndNoInnerText) {
  using Kind = vk::hardware::DeviceSignFailureKind;
  const struct {
    Kind kind;
    const char* code;
    const char* message;
  } cases[] = {
      {Kind::NoSecurityChip, "NO_SECURITY_CHIP", "No security chip in this machine"},
      {Kind::ChipUnavailable, "HARDWARE_REQUIRED",
       "Hardware security required: DEVICE_KEY_CHIP_UNAVAILABLE"},
      {Kind::PublicKeyFailed, "HARDWARE_REQUIRED",
       "Hardware security required: DEVICE_KEY_CHIP_PUBKEY_FAILED"},
      {Kind::SignFailed, "HARDWARE_REQUIRED",
       "Hardware security required: DEVICE_KEY_CHIP_SIGN_FAILED"},
  };
  for (const auto& c : cases) {
    const AppError error = device_sign_failure_to_app_error(
        {c.kind, vk::hardware::HardwareError::security_module("sign failed: inner detail")});
    const auto json = app_error_to_json(error);
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["message"], c.message);
    EXPECT_EQ(error.debug().find("inner detail"), std::string::npos);
  }
}

TEST(DeviceBindingErrors, NoHomeAndNoChipNodeIsNoSecurityChip) {
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  unsetenv("HOME");
  vk::hardware::DeviceSigningEnvironment environment;
  environment.node_exists = [](const char*) { return false; };
  auto result = device_binding_proof("abc", environment);
  setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::NoSecurityChip);
}

}  // namespace
}  // namespace vk::app
