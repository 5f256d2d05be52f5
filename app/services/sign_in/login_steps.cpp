/*
 * Takes a login from an open payload to a filled session entry store, working on AppState members
 * that each have their own lock. The touch comes first: one step tells whether it is due, one
 * waits for the user while holding no lock, and one stores the secret and the confirmation.
 * Opening the sealed entries has to follow, since it reads that secret; the opened entries go into
 * the payload and from there into the store. A decoy session takes the same path but needs no
 * secret, and its sealed entries stay closed.
 */
#include "services/sign_in/login_steps.hpp"

#include <mutex>

#include "vk/app/session_store.hpp"
#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"

namespace vk::app {
namespace {

std::mutex g_seal_unlock_mutex;
// Callers must hold g_seal_unlock_mutex for as long as they use the returned reference.
HardwareSealUnlock& seal_unlock_slot() {
  static HardwareSealUnlock slot;
  return slot;
}

void emit_touch_required(AppHandle* app) {
  if (app != nullptr) app->emit("hardware-touch-required", nullptr);
}

void emit_touch_complete(AppHandle* app, bool ok) {
  if (app != nullptr) app->emit("hardware-touch-complete", ok);
}

}  // namespace

// Both marks are needed: a sealed credential in a payload without the flag gives false, and so
// does the flag with no sealed credential.
bool is_hardware_sealed(const vk::auth::LoginStegoPayloadV1& payload) {
  if (!payload.login_stego_sealed) return false;
  for (const auto& credential : payload.fido2_credentials) {
    if (credential.sealed) return true;
  }
  return false;
}

void install_hardware_seal_unlock(HardwareSealUnlock unlock) {
  std::lock_guard lock(g_seal_unlock_mutex);
  seal_unlock_slot() = std::move(unlock);
}

std::expected<bool, AppError> hardware_login_touch_needed(AppState& state) {
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload || !is_hardware_sealed(***payload)) return false;
  }
  bool confirmed = false;
  {
    auto flag = state.hardware_login_confirmed.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    confirmed = **flag;
  }
  // A decoy touch brings no secret, so the confirmation alone decides; asking for a secret here
  // would demand a touch again each time.
  if (decoy) return !confirmed;
  auto secret = state.login_stego_seal_secret.lock();
  if (!secret) return std::unexpected(std::move(secret.error()));
  // A confirmation without the secret still needs a touch, because the sealed entries could not be
  // opened: has_value false and confirmed true gives true.
  return !((*secret)->has_value() && confirmed);
}

std::expected<HardwareLoginTouch, AppError> run_hardware_login_touch(AppState& state,
                                                                    AppHandle* app) {
  HardwareSealUnlock unlock;
  {
    std::lock_guard lock(g_seal_unlock_mutex);
    // Works on a copy, so the mutex is free again before the wait for the user, and an install
    // meanwhile does not disturb this touch.
    unlock = seal_unlock_slot();
  }
  // Without the security-key factor there is no touch to ask for; the confirmation check that
  // follows every call of this step refuses the sealed login.
  if (!unlock) return HardwareLoginTouch{};
  emit_touch_required(app);
  auto done = unlock(state, true);
  if (!done) {
    emit_touch_complete(app, false);
    if (done.error().kind() == AppError::Kind::HardwareKey &&
        done.error().code() == "HW_PIN_REQUIRED") {
      return std::unexpected(AppError::fido2_pin_required());
    }
    return std::unexpected(std::move(done.error()));
  }
  emit_touch_complete(app, true);
  return HardwareLoginTouch{true, std::move(*done)};
}

std::expected<bool, AppError> accept_hardware_login_touch(AppState& state,
                                                          HardwareLoginTouch touch) {
  // True here means that nothing stands in the way, not that a key was confirmed: the flag stays
  // as it was.
  if (!touch.touched) return true;
  // This guard is held until the return, so the payload cannot be emptied between the check and
  // the two stores below.
  auto payload = state.login_stego_payload.lock();
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return false;  // `touch` and its secret are wiped on return
  if (touch.seal_secret) {
    auto secret = state.login_stego_seal_secret.lock();
    if (!secret) return std::unexpected(std::move(secret.error()));
    (**secret).reset();
    **secret = std::move(*touch.seal_secret);
  }
  // Set after the secret, so that a failure to lock the secret leaves the login unconfirmed.
  auto flag = state.hardware_login_confirmed.lock();
  if (!flag) return std::unexpected(std::move(flag.error()));
  **flag = true;
  return true;
}

std::expected<void, AppError> ensure_hardware_login_factor(AppState& state, AppHandle* app) {
  auto needed = hardware_login_touch_needed(state);
  if (!needed) return std::unexpected(std::move(needed.error()));
  if (!*needed) return {};
  auto touched = run_hardware_login_touch(state, app);
  if (!touched) return std::unexpected(std::move(touched.error()));
  auto accepted = accept_hardware_login_touch(state, std::move(*touched));
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (!*accepted) return std::unexpected(make_login_stego_not_open_error());
  return {};
}

std::expected<void, AppError> fill_session_entry_store(AppState& state) {
  auto payload = state.login_stego_payload.lock();
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return {};
  auto store = state.session_entry_store.lock();
  if (!store) return std::unexpected(std::move(store.error()));
  // A store already held is kept, which makes a repeated call harmless.
  if ((*store)->has_value()) return {};
  std::optional<SecretBuffer> ark;
  {
    // The key is copied out so that its lock is released before the store is built.
    auto held = state.unlocked_ark.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if ((*held)->has_value()) ark = vk::memory::copy_secret_from_slice((**held)->bytes());
  }
  if (!ark)
    return std::unexpected(AppError::internal("Session store fill failed: ARK unavailable"));
  // Built from a clone: if this fails, the payload still has its entries and the call can be
  // repeated.
  auto built = build_session_entry_store(ark->bytes(), clone_stego_entries((**payload)->entries));
  if (!built) return std::unexpected(std::move(built.error()));
  **store = std::move(*built);
  // From here on the entries' secrets live only in the store.
  vk::auth::zeroize_stego_entries((**payload)->entries);
  (**payload)->entries = vk::auth::StegoEntryList{};
  return {};
}

std::expected<void, AppError> unseal_login_entries(AppState& state) {
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  if (decoy) {
    bool already = false;
    {
      auto padded = state.decoy_unseal_padding_done.lock();
      if (!padded) return std::unexpected(std::move(padded.error()));
      // Reading and setting the flag under one lock lets just one of two concurrent calls run the
      // padding.
      already = std::exchange(**padded, true);
    }
    std::size_t target = 0;
    {
      auto payload = state.login_stego_payload.lock();
      if (!payload) return std::unexpected(std::move(payload.error()));
      // Only the size is taken, so the payload lock is not held during the padding.
      if (**payload && (**payload)->login_stego_sealed && (**payload)->sealed_entries) {
        target = (**payload)->sealed_entries->size();
      }
    }
    // A decoy unlock costs what a real one costs, once per decoy session.
    if (!already && target != 0) vk::auth::run_decoy_unseal_padding(target);
    return fill_session_entry_store(state);
  }
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) {
      return std::unexpected(
          AppError::internal("Login-stego payload disappeared during finalization"));
    }
    auto& p = ***payload;
    // Once opened, sealed_entries is empty, so a second call skips this block and goes on to the
    // store.
    if (p.login_stego_sealed && p.sealed_entries) {
      auto secret = state.login_stego_seal_secret.lock();
      if (!secret) return std::unexpected(std::move(secret.error()));
      if (!(*secret)->has_value()) {
        return std::unexpected(
            AppError::internal("Login-stego sealed entries present but seal secret unavailable"));
      }
      const std::vector<std::uint8_t> sealed = *p.sealed_entries;
      auto opened = vk::auth::open_sealed_entries(sealed, (**secret)->bytes());
      if (!opened) {
        return std::unexpected(
            AppError::internal("Unseal entries failed: " + opened.error().diagnostic()));
      }
      // The old entries are wiped only after the opening succeeded; a failure above leaves the
      // payload unchanged.
      vk::auth::zeroize_stego_entries(p.entries);
      p.entries = std::move(*opened);
      p.sealed_entries.reset();
    }
  }
  // The fill locks the payload itself, so the guard above has to end with its block first.
  return fill_session_entry_store(state);
}

}  // namespace vk::app
