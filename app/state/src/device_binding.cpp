#include "vk/app/device_binding.hpp"

namespace vk::app {

AppError device_sign_failure_to_app_error(const vk::hardware::DeviceSignFailure& failure) {
  using Kind = vk::hardware::DeviceSignFailureKind;
  switch (failure.kind) {
    case Kind::NoSecurityChip:
      return AppError::no_security_chip();
    case Kind::ChipUnavailable:
      return AppError::hardware_required("DEVICE_KEY_CHIP_UNAVAILABLE");
    case Kind::PublicKeyFailed:
      return AppError::hardware_required("DEVICE_KEY_CHIP_PUBKEY_FAILED");
    case Kind::SignFailed:
      return AppError::hardware_required("DEVICE_KEY_CHIP_SIGN_FAILED");
  }
  return AppError::hardware_required("DEVICE_KEY_CHIP_UNAVAILABLE");
}

std::expected<std::string, AppError> device_binding_proof(
    std::string_view challenge, const vk::hardware::DeviceSigningEnvironment& environment) {
  auto proof = vk::hardware::sign_device_challenge(challenge, environment);
  if (!proof) return std::unexpected(device_sign_failure_to_app_error(proof.error()));
  return std::move(*proof);
}

}  // namespace vk::app
