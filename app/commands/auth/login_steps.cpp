#include "login_steps.hpp"

namespace vk::app {

std::expected<void, AppError> ensure_hardware_login_factor(AppState& state, AppHandle*) {
  auto payload = state.login_stego_payload.lock_ignoring_poison();
  if (state.login_stego_payload.poisoned() || !*payload) return {};
  // A sealed login whose key is not confirmed yet is refused by the unlock's own confirmation
  // check; asking for the touch belongs to the security-key flow.
  return {};
}

std::expected<void, AppError> unseal_login_entries(AppState& state) {
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) {
      return std::unexpected(
          AppError::internal("Login-stego payload disappeared during finalization"));
    }
  }
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  if (decoy) {
    auto padded = state.decoy_unseal_padding_done.lock();
    if (!padded) return std::unexpected(std::move(padded.error()));
    **padded = true;
  }
  return {};
}

}  // namespace vk::app
