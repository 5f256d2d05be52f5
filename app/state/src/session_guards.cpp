#include "vk/app/session_guards.hpp"

#include <string>

#include "vk/app/pin_lockout.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {
namespace {

constexpr std::string_view kOperationUnavailable = "Operation unavailable.";
constexpr std::string_view kUpgradePending = "CONTAINER_UPGRADE_PENDING";

GuardResult refuse_decoy(AppState& state) {
  auto decoy = state.is_decoy_session.lock();
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (**decoy) return std::unexpected(AppError::validation(std::string(kOperationUnavailable)));
  return {};
}

}  // namespace

GuardResult check_tamper_and_lockout(AppState& state) {
  {
    auto tampered = state.manipulation_permanent.lock();
    if (!tampered) return std::unexpected(std::move(tampered.error()));
    if (**tampered) {
      return std::unexpected(
          AppError::internal("Security alert: tampering detected. Recovery required."));
    }
  }
  // The memory record and the App Root Key backend's own lockout, both ended by the boot clock.
  auto running = running_pin_lockout(state);
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) {
    return std::unexpected(AppError::validation(
        "Locked for " + std::to_string(whole_seconds(**running)) + " more seconds."));
  }
  return {};
}

GuardResult require_unlocked(AppState& state) {
  VK_TRY(check_tamper_and_lockout(state));
  {
    auto unlocked = state.is_unlocked.lock();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    if (!**unlocked) {
      return std::unexpected(AppError::validation("Not authenticated. Please log in first."));
    }
  }
  auto ark = state.unlocked_ark.lock();
  if (!ark) return std::unexpected(std::move(ark.error()));
  if (!(*ark)->has_value()) {
    return std::unexpected(
        AppError::internal("Inconsistent state: app appears unlocked but ARK is missing."));
  }
  return {};
}

GuardResult ensure_ark_unlocked(AppState& state) {
  VK_TRY(check_tamper_and_lockout(state));
  {
    auto ark = state.unlocked_ark.lock();
    if (!ark) return std::unexpected(std::move(ark.error()));
    if ((*ark)->has_value()) return {};
  }
  SecretBuffer copy;
  {
    auto manager = state.ark_manager.lock();
    if (!manager) return std::unexpected(std::move(manager.error()));
    const auto& backend = **manager;
    // Without a backend (the fallback) no key is ever held.
    const SecretBuffer* held = nullptr;
    if (backend) {
      if (auto key = backend->session_ark(); key) held = *key;
    }
    if (held == nullptr) {
      return std::unexpected(
          AppError::validation("PIN verification required before this operation."));
    }
    copy = vk::memory::copy_secret_from_slice(held->bytes());
  }
  auto checked = attach_secret_error_context(std::move(copy), "ARK mirror (recovery sync)");
  if (!checked) return std::unexpected(std::move(checked.error()));
  store_unlocked_ark(state, std::move(*checked));
  return {};
}

GuardResult ensure_write_allowed(AppState& state) {
  auto session = state.hidden_vault_session.lock();
  if (!session) return std::unexpected(AppError::validation(std::string(kUpgradePending)));
  if ((*session)->has_value() && state.container_writes_blocked.load()) {
    return std::unexpected(AppError::validation(std::string(kUpgradePending)));
  }
  return {};
}

GuardResult require_writable_primary_session(AppState& state) {
  VK_TRY(ensure_write_allowed(state));
  VK_TRY(require_unlocked(state));
  return refuse_decoy(state);
}

GuardResult require_not_decoy(AppState& state) {
  return refuse_decoy(state);
}

std::expected<HiddenVaultAccess, AppError> refresh_hidden_vault_session(AppState& state) {
  VK_TRY(require_unlocked(state));
  auto session = state.hidden_vault_session.lock();
  if (!session) return std::unexpected(std::move(session.error()));
  auto& slot = **session;
  if (!slot) return std::unexpected(AppError::vault_locked());
  const auto now = state.clock.monotonic();
  const auto idle =
      now > slot->last_used ? now - slot->last_used : std::chrono::steady_clock::duration::zero();
  if (idle > kHiddenVaultIdleLimit) {
    slot.reset();  // the password is wiped with the record
    end_hidden_vault_session_members(state);
    return std::unexpected(AppError::validation("Hidden vault session expired. Please re-open."));
  }
  slot->last_used = now;
  const auto password = slot->password.view();
  // The password bytes must be valid UTF-8 text.
  if (!vk::codec::is_valid_utf8(password)) {
    return std::unexpected(AppError::internal("Invalid password encoding"));
  }
  HiddenVaultAccess access;
  access.container_path = slot->container_path;
  access.password = vk::memory::SecretString(password);
  access.opened_at_secs = slot->opened_at_secs;
  access.opened_at_nanos = slot->opened_at_nanos;
  access.epoch = state.hidden_vault_session_epoch.load();
  return access;
}

void store_unlocked_ark(AppState& state, SecretBuffer key) {
  {
    auto guard = state.unlocked_ark.lock_ignoring_poison();
    if (!state.unlocked_ark.poisoned()) {
      guard->reset();
      guard->emplace(std::move(key));
    }
  }
  // A key not stored is released (wiped) here.
  { SecretBuffer dropped = std::move(key); }
  touch_last_activity(state);
}

void touch_last_activity(AppState& state) {
  auto guard = state.last_activity.lock_ignoring_poison();
  *guard = state.clock.monotonic();
}

std::optional<SecretBuffer> copy_unlocked_ark(AppState& state) {
  auto guard = state.unlocked_ark.lock_ignoring_poison();
  if (state.unlocked_ark.poisoned() || !guard->has_value()) return std::nullopt;
  return vk::memory::copy_secret_from_slice((*guard)->bytes());
}

std::expected<SecretBuffer, AppError> attach_secret_error_context(SecretBuffer buffer,
                                                                  std::string_view context) {
  if (buffer.locked()) return buffer;
  { SecretBuffer dropped = std::move(buffer); }
  return std::unexpected(AppError::crypto(std::string(context) + ": memory lock unavailable"));
}

}  // namespace vk::app
