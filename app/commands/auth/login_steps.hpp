// The two login-picture steps the PIN unlock calls. Only their outline stands here: with no login
// payload open (the PIN comes first) they have nothing to do; the sign-in and the security-key
// work fill in the payload cases.
#pragma once

#include <expected>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

// Confirms a required security key before the PIN is taken. Without a payload: nothing to do.
[[nodiscard]] std::expected<void, AppError> ensure_hardware_login_factor(AppState& state,
                                                                         AppHandle* app);
// Opens the payload's sealed entries into the session after the PIN unlock. Without a payload:
// nothing to do; in a decoy session the padding flag is set once.
[[nodiscard]] std::expected<void, AppError> unseal_login_entries(AppState& state);

}  // namespace vk::app
