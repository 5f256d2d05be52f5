// The pending sign-in attempt: the check that a later step (the sign-in's second step, the
// security-key factor's confirmation) still belongs to the attempt that the first step began.
#pragma once

#include <expected>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"

namespace vk::app {

// Validation "Login authentication attempt expired." unless `id` is the pending attempt id.
[[nodiscard]] std::expected<void, AppError> check_pending_login_attempt(AppState& state,
                                                                        std::string_view id);

}  // namespace vk::app
