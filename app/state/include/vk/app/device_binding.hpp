// The device binding proof as commands see it: the hardware layer's outcome turned into the
// command error. The hardware layer's own texts stay inside; the caller sees one of three fixed
// codes or "no security chip".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/hardware/device_key.hpp"

namespace vk::app {

[[nodiscard]] AppError device_sign_failure_to_app_error(
    const vk::hardware::DeviceSignFailure& failure);

// The proof text for the request field "device_binding_proof".
[[nodiscard]] std::expected<std::string, AppError> device_binding_proof(
    std::string_view challenge, const vk::hardware::DeviceSigningEnvironment& environment =
                                    vk::hardware::shipped_device_signing_environment());

}  // namespace vk::app
