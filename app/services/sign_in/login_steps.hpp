// The two login-picture steps that both the sign-in's second step and the PIN unlock run: the
// security-key factor of a hardware-sealed picture and the opening of the payload's entries into
// the session entry store.
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

// True when the payload has `login_stego_sealed` and at least one sealed credential.
[[nodiscard]] bool is_hardware_sealed(const vk::auth::LoginStegoPayloadV1& payload);

// Whether the open payload still waits for its security-key touch: a hardware-sealed payload
// whose confirmation is not held (outside a decoy session, also its seal secret).
[[nodiscard]] std::expected<bool, AppError> hardware_login_touch_needed(AppState& state);

// What a touch gave: nothing when no touch was asked for (no security-key factor installed),
// otherwise the unwrapped seal secret (none in a decoy session, where the touch is all).
struct HardwareLoginTouch {
  bool touched = false;
  std::optional<SecretBuffer> seal_secret;
};

// The touch: asks the user to touch the sealed credential's key and unwraps the seal secret;
// emits "hardware-touch-required" before and "hardware-touch-complete" after. It stores nothing:
// the caller checks that the sign-in is still the one it asked for and then hands the result to
// accept_hardware_login_touch. Slow (it waits for the user): callers hold no lock.
[[nodiscard]] std::expected<HardwareLoginTouch, AppError> run_hardware_login_touch(AppState& state,
                                                                                  AppHandle* app);
// Puts a touch's seal secret into `login_stego_seal_secret` and sets `hardware_login_confirmed`,
// both while the payload lock shows the login still open (a lock-down empties the payload before
// those members, so it wipes what this stored). False, with nothing stored and the secret wiped,
// when the payload is gone.
[[nodiscard]] std::expected<bool, AppError> accept_hardware_login_touch(AppState& state,
                                                                        HardwareLoginTouch touch);

// The security-key assertion behind the touch: the seal secret (none in a decoy session), or its
// error. It stores nothing. None is installed until the security-key login factor is; the touch
// is then skipped and the confirmation check after it refuses the sealed login.
using HardwareSealUnlock = std::function<std::expected<std::optional<SecretBuffer>, AppError>(
    AppState& state, bool unwrap_seal_secret)>;
void install_hardware_seal_unlock(HardwareSealUnlock unlock);

// Confirms a required security key (nothing to do when none is required or it is confirmed).
[[nodiscard]] std::expected<void, AppError> ensure_hardware_login_factor(AppState& state,
                                                                         AppHandle* app);
// Opens the payload's sealed entries into the session entry store (a decoy session runs the
// unseal padding once instead) and fills the store.
[[nodiscard]] std::expected<void, AppError> unseal_login_entries(AppState& state);
// Moves the payload's entries into a new session entry store under the App Root Key; nothing to
// do without a payload or when a store is held.
[[nodiscard]] std::expected<void, AppError> fill_session_entry_store(AppState& state);

}  // namespace vk::app
