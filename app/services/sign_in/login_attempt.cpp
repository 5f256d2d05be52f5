/*
 * Refuses a later sign-in step whose id is not that of the pending attempt.
 */
#include "services/sign_in/login_attempt.hpp"

#include <cstdint>
#include <span>

namespace vk::app {

std::expected<void, AppError> check_pending_login_attempt(AppState& state, std::string_view id) {
  auto pending = lock_text_member(state.pending_login_auth_attempt_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  const auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // With no pending attempt the test stops before the compare, so even an empty id is refused
  // then.
  if (!**pending || !constant_time_equal(as_bytes(***pending), as_bytes(id))) {
    return std::unexpected(AppError::validation("Login authentication attempt expired."));
  }
  return {};
}

}  // namespace vk::app
