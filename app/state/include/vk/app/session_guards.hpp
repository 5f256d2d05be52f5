// The guards a command passes before it touches vault data. Each test is made under its member's
// own lock, and that lock is released before the next test, so an answer is a snapshot; the save
// path closes the gap by holding `login_stego_carrier_operation`, which lock-down also takes.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

using GuardResult = std::expected<void, AppError>;

inline constexpr std::chrono::seconds kHiddenVaultIdleLimit{1800};

[[nodiscard]] GuardResult require_unlocked(AppState& state);
[[nodiscard]] GuardResult check_tamper_and_lockout(AppState& state);
// On success `unlocked_ark` holds the App Root Key.
[[nodiscard]] GuardResult ensure_ark_unlocked(AppState& state);
[[nodiscard]] GuardResult ensure_write_allowed(AppState& state);
[[nodiscard]] GuardResult require_writable_primary_session(AppState& state);
[[nodiscard]] GuardResult require_not_decoy(AppState& state);

// A copy of the open hidden vault's access data; the caller wipes the password when done.
struct HiddenVaultAccess {
  std::vector<std::uint8_t> container_path;
  vk::memory::SecretString password;
  std::uint64_t opened_at_secs = 0;
  std::uint32_t opened_at_nanos = 0;
  // The hidden-vault session epoch while the session was looked up (none: not looked up).
  std::optional<std::uint64_t> epoch;
};

[[nodiscard]] std::expected<HiddenVaultAccess, AppError> refresh_hidden_vault_session(
    AppState& state);

// Stores the key (wiping the one held before) and stamps the activity; never fails: when the
// member's lock is poisoned the given key is wiped instead.
void store_unlocked_ark(AppState& state, SecretBuffer key);
void touch_last_activity(AppState& state);
[[nodiscard]] std::optional<SecretBuffer> copy_unlocked_ark(AppState& state);
// The buffer back when its memory lock held; otherwise it is wiped and Crypto
// "<context>: memory lock unavailable".
[[nodiscard]] std::expected<SecretBuffer, AppError> attach_secret_error_context(
    SecretBuffer buffer, std::string_view context);

}  // namespace vk::app
