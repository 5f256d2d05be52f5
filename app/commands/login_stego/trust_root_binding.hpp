// The primary trust root of a login picture: which kinds may anchor it, and the binding id that
// ties a picture to this machine's chip. The id is never the machine's seed itself: it is a key
// derived from the seed under a context of this program, so a picture's payload reveals nothing
// that opens other pictures of the machine.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vk/app/app_error.hpp"

namespace vk::app {

inline constexpr std::string_view kPlatformTrustRootKind = "platform_hsm";
inline constexpr std::string_view kTrustRootBindingContext =
    "vornakite.login-stego.trust-root-binding.v1";

// "platform_hsm" when a TPM context can be opened; a USB key and unknown kinds are refused.
[[nodiscard]] std::expected<void, AppError> check_primary_trust_root_kind(std::string_view kind);
// 64 lower-case hexadecimal digits derived from the hardware-binding seed.
[[nodiscard]] std::expected<std::string, AppError> platform_trust_root_binding_id();
[[nodiscard]] std::expected<std::string, AppError> derive_trust_root_binding_id(
    std::string_view kind);
// Same length and equal ignoring ASCII letter case, compared without an early exit.
[[nodiscard]] bool trust_root_ids_equal(std::string_view a, std::string_view b);

}  // namespace vk::app
