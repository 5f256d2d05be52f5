// The security-key factor of a sealed login: the key's hmac-secret output opens the seal secret
// that the payload holds only in wrapped form; in a decoy session a verified touch proves the key
// is there. The confirmation command runs it while a login attempt is pending.
#include <algorithm>
#include <array>

#include "services/sign_in/login_steps.hpp"
#include "hardware/hardware_commands.hpp"
#include "services/sign_in/login_attempt.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {
namespace {

using vk::auth::StoredCredential;

constexpr std::string_view kSealKekInfo = "vornakite.fido2-seal.kek.hmac-secret.v1";
constexpr std::string_view kExternalUsbKey = "external_usb_key";

AppError no_sealed_credential_error() {
  return AppError::hardware_key("HW_NO_SEALED_CRED",
                                "No sealed hardware key is enrolled for this login.");
}

bool is_sealed_credential(const StoredCredential& c) {
  return c.sealed && c.prf_salt.has_value() && c.wrapped_seal_secret.has_value();
}

std::optional<std::string_view> pin_of(const vk::memory::SecretBuffer& pin, bool send) {
  if (!send) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size());
}

// One credential in a normal session: the seal secret, or this credential's failure.
std::expected<SecretBuffer, AppError> open_with_credential(const StoredCredential& c,
                                                           const vk::memory::SecretBuffer& pin,
                                                           const SecurityKeyAccess& access) {
  auto derived = vk::hardware::fido2_derive_seal_secret(
      c.credential_id, *c.prf_salt, pin_of(pin, c.uv_policy != 0), access.open);
  if (!derived) return std::unexpected(hardware_key_error_to_app_error(derived.error()));
  VK_TRY(load_fido_counters(c.credential_id, derived->sign_count));
  const std::string_view info = kSealKekInfo;
  auto kek = vk::crypto::hkdf_sha256(
      derived->secret.bytes(), {},
      std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 32);
  if (!kek) {
    return std::unexpected(AppError::crypto("seal KEK derivation failed: " + kek.error().message()));
  }
  auto secret = vk::crypto::unwrap_fido2_seal_secret(*c.wrapped_seal_secret, kek->bytes());
  if (!secret) return std::unexpected(make_seal_unwrap_error(secret.error()));
  return std::move(*secret);
}

// One credential in a decoy session: a touch whose assertion verifies against the credential's
// public key. Nothing is derived or stored.
std::expected<void, AppError> touch_with_credential(const StoredCredential& c,
                                                    const vk::memory::SecretBuffer& pin,
                                                    const SecurityKeyAccess& access) {
  auto touched = vk::hardware::fido2_verified_touch(c.credential_id, c.public_key_der,
                                                    c.public_key_type,
                                                    pin_of(pin, c.uv_policy != 0), access.open);
  if (!touched) return std::unexpected(hardware_key_error_to_app_error(touched.error()));
  return {};
}

}  // namespace

AppError make_seal_unwrap_error(const vk::crypto::CryptoError& error) {
  return AppError::crypto("seal secret unwrap failed: " + error.message());
}

std::expected<std::optional<SecretBuffer>, AppError> derive_seal_secret_with_hardware_key(
    AppState& state, const vk::memory::SecretBuffer& pin, bool has_sealed_credential) {
  if (!has_sealed_credential) return std::unexpected(no_sealed_credential_error());
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  std::vector<StoredCredential> credentials;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) {
      for (const auto& c : (**payload)->fido2_credentials) {
        if (is_sealed_credential(c)) credentials.push_back(c);
      }
    }
  }
  if (credentials.empty()) return std::unexpected(no_sealed_credential_error());
  if (pin.size() == 0 &&
      std::any_of(credentials.begin(), credentials.end(),
                  [](const auto& c) { return c.uv_policy != 0; })) {
    return std::unexpected(AppError::fido2_pin_required());
  }

  const SecurityKeyAccess access = security_key_access();
  std::optional<AppError> last;
  for (const auto& c : credentials) {
    // The device waits for the user: the blocking pool, no state lock held.
    if (decoy) {
      auto touched = shared_runtime()
                         .spawn_blocking([&] { return touch_with_credential(c, pin, access); })
                         .get();
      if (touched) return std::optional<SecretBuffer>{};
      last = std::move(touched.error());
      continue;
    }
    auto opened =
        shared_runtime().spawn_blocking([&] { return open_with_credential(c, pin, access); }).get();
    if (opened) return std::optional<SecretBuffer>(std::move(*opened));
    last = std::move(opened.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(AppError::hardware_key("HW_SEAL_UNLOCK_FAILED",
                                                "The hardware key did not unlock this login."));
}

std::expected<void, AppError> unseal_seal_secret_with_hardware_key(
    AppState& state, const vk::memory::SecretBuffer& pin, bool has_sealed_credential) {
  auto derived = derive_seal_secret_with_hardware_key(state, pin, has_sealed_credential);
  if (!derived) return std::unexpected(std::move(derived.error()));
  if (!*derived) return {};  // a decoy session's touch stores nothing
  auto slot = state.login_stego_seal_secret.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  (**slot).reset();
  **slot = std::move(**derived);
  return {};
}

void install_hardware_login_factor() {
  // The sign-in stores the secret itself, once it has checked that its attempt still stands.
  install_hardware_seal_unlock([](AppState& state, bool has_sealed_credential) {
    const SecretBuffer no_pin;
    return derive_seal_secret_with_hardware_key(state, no_pin, has_sealed_credential);
  });
}

void confirm_hardware_login_factor_command(CommandContext& ctx) {
  auto attempt = ctx.args.required<std::string>("authAttemptId");
  if (!attempt) {
    ctx.answer_args_error(std::move(attempt.error()));
    return;
  }
  // The PIN moves into locked memory and the argument's text is wiped, whatever follows.
  auto pin = ctx.args.take_secret_text("pin");
  if (!pin) {
    ctx.answer_args_error(std::move(pin.error()));
    return;
  }
  AppState& state = *ctx.state;
  auto fail = [&](AppError error) { ctx.answer(std::unexpected(std::move(error))); };
  if (auto guard = ensure_ark_unlocked(state); !guard) return fail(std::move(guard.error()));

  bool has_sealed = false;
  {
    auto operation = state.login_stego_carrier_operation.lock();
    if (!operation) return fail(std::move(operation.error()));
    if (auto pending = check_pending_login_attempt(state, *attempt); !pending) {
      return fail(std::move(pending.error()));
    }
    std::optional<vk::auth::LoginStegoPayloadV1> copy;
    {
      auto payload = state.login_stego_payload.lock();
      if (!payload) return fail(std::move(payload.error()));
      if (!**payload) return fail(make_login_stego_not_open_error());
      copy = vk::app::clone_login_stego_payload(***payload);
    }
    if (copy->primary_trust_root_kind &&
        copy->primary_trust_root_kind->view() == kExternalUsbKey) {
      return fail(AppError::validation(
          "Strict USB unlock challenge required for external USB trust-root."));
    }
    has_sealed = copy->login_stego_sealed &&
                 std::any_of(copy->fido2_credentials.begin(), copy->fido2_credentials.end(),
                             [](const auto& c) { return c.sealed; });
  }
  // The key may wait for the user for a long time: the carrier-operation lock is free meanwhile,
  // so a lock of the app is never held up by a pending touch. Nothing is stored before the
  // attempt is checked again below.
  auto derived = derive_seal_secret_with_hardware_key(state, *pin, has_sealed);
  if (!derived) return fail(std::move(derived.error()));

  auto operation = state.login_stego_carrier_operation.lock();
  if (!operation) return fail(std::move(operation.error()));
  // A lock or wipe while the key waited ended the attempt: the secret is dropped (and wiped).
  if (auto pending = check_pending_login_attempt(state, *attempt); !pending) {
    return fail(std::move(pending.error()));
  }
  auto accepted = accept_hardware_login_touch(state, HardwareLoginTouch{true, std::move(*derived)});
  if (!accepted) return fail(std::move(accepted.error()));
  if (!*accepted) return fail(make_login_stego_not_open_error());
  ctx.answer(nlohmann::ordered_json(true));
}

}  // namespace vk::app
