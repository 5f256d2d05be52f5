#include "vk/hardware/fido2.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "vk/crypto/crypto.hpp"

namespace vk::hardware {
namespace {

using Kind = HardwareKeyErrorKind;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

HardwareKeyError rng_failed(int err) {
  return HardwareKeyError::of(
      Kind::Communication,
      "RNG failed: " + std::error_code(err, std::generic_category()).message());
}

// A C++ exception escaping the client (for instance while it handles a malformed answer of the
// key) must not leave this layer.
template <class F>
auto guarded(std::string_view context, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception&) {
    return std::unexpected(HardwareKeyError::of(
        Kind::Ctap, std::string(context) +
                        ": hardware key driver panicked (malformed authenticator response)"));
  }
}

HardwareKeyResult<std::unique_ptr<SecurityKey>> open_key(const SecurityKeyOpener& open,
                                                         std::string_view context) {
  auto key = open();
  if (!key) return std::unexpected(classify_fido2_error(context, key.error()));
  return std::move(*key);
}

std::uint64_t system_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string HardwareKeyError::message() const {
  switch (kind) {
    case Kind::NoDevice:
      return "No hardware key detected. Please insert your YubiKey or security key.";
    case Kind::MultipleDevices:
      return "Multiple hardware keys detected. Please use only one at a time.";
    case Kind::Communication:
      return "Failed to communicate with hardware key: " + text;
    case Kind::UserCancelled:
      return "Operation cancelled. Did you touch your hardware key?";
    case Kind::Timeout:
      return "Timeout waiting for hardware key. Please touch your key when it blinks.";
    case Kind::PinRequired:
      return "PIN required for this operation";
    case Kind::PinWrong:
      return "Incorrect PIN. " + std::to_string(attempts) + " attempts remaining before lockout.";
    case Kind::PinLocked:
      return "Hardware key PIN is locked. You need to reset the key to use it again.";
    case Kind::PinInvalidLength:
      return "PIN must be " + std::to_string(kFido2PinMinLength) + "-" +
             std::to_string(kFido2PinMaxLength) + " characters";
    case Kind::CredentialNotFound:
      return "Credential not found on this hardware key";
    case Kind::UnsupportedDevice:
      return "Hardware key doesn't support required features: " + text;
    case Kind::CredentialExists:
      return "A credential for this vault already exists on this key";
    case Kind::SignCountMismatch:
      return "Security violation: Sign count mismatch (expected > " + std::to_string(expected) +
             ", got " + std::to_string(got) + ")";
    case Kind::InvalidSignature:
      return "Invalid signature from hardware key";
    case Kind::Ctap:
      return "Hardware key error: " + text;
    case Kind::Serialization:
      return "Data format error: " + text;
    case Kind::NoHostWindow:
      return "VornaKite needs to be in the foreground to show the security key dialog.";
    case Kind::NotInteractive:
      return "Security key dialog cannot be shown in this context.";
    case Kind::Refused:
      return "Hardware key refused the request. If this persists, re-register the key.";
  }
  return "Hardware key error: " + text;
}

std::string_view HardwareKeyError::code() const {
  switch (kind) {
    case Kind::NoDevice:
      return "HW_NO_DEVICE";
    case Kind::MultipleDevices:
      return "HW_MULTIPLE_DEVICES";
    case Kind::Communication:
      return "HW_COMMUNICATION";
    case Kind::UserCancelled:
      return "HW_USER_CANCELLED";
    case Kind::Timeout:
      return "HW_TIMEOUT";
    case Kind::PinRequired:
      return "HW_PIN_REQUIRED";
    case Kind::PinWrong:
      return "HW_PIN_WRONG";
    case Kind::PinLocked:
      return "HW_PIN_LOCKED";
    case Kind::PinInvalidLength:
      return "HW_PIN_INVALID_LENGTH";
    case Kind::CredentialNotFound:
      return "HW_CREDENTIAL_NOT_FOUND";
    case Kind::UnsupportedDevice:
      return "HW_UNSUPPORTED_DEVICE";
    case Kind::CredentialExists:
      return "HW_CREDENTIAL_EXISTS";
    case Kind::SignCountMismatch:
      return "HW_SIGN_COUNT_MISMATCH";
    case Kind::InvalidSignature:
      return "HW_INVALID_SIGNATURE";
    case Kind::Ctap:
      return "HW_CTAP";
    case Kind::Serialization:
      return "HW_SERIALIZATION";
    case Kind::NoHostWindow:
      return "HW_NO_HOST_WINDOW";
    case Kind::NotInteractive:
      return "HW_NOT_INTERACTIVE";
    case Kind::Refused:
      return "HW_REFUSED";
  }
  return "HW_CTAP";
}

HardwareKeyError classify_fido2_error(std::string_view context, std::string_view client_text) {
  const std::string text = lower_ascii(client_text);
  if (contains_any(text, {"pin_auth_blocked"})) return HardwareKeyError::of(Kind::PinLocked);
  if (contains_any(text, {"pin_blocked"})) return HardwareKeyError::of(Kind::PinLocked);
  if (contains_any(text, {"pin_required", "pin_not_set", "pinrequired"})) {
    return HardwareKeyError::of(Kind::PinRequired);
  }
  if (contains_any(text, {"pin_invalid", "pininvalid"}))
    return HardwareKeyError::of(Kind::PinWrong);
  if (contains_any(text, {"fido device not found", "device not found"})) {
    return HardwareKeyError::of(Kind::NoDevice);
  }
  if (contains_any(text, {"multiple fido devices"})) {
    return HardwareKeyError::of(Kind::MultipleDevices);
  }
  if (contains_any(text, {"failed to open device"})) {
    return HardwareKeyError::of(Kind::Communication,
                                "security key is connected but could not be opened");
  }
  // The client's own deadline (see kSecurityKeyTimeoutText).
  if (contains_any(text, {"fido_err_timeout"})) return HardwareKeyError::of(Kind::Timeout);
  return HardwareKeyError::of(Kind::Ctap, std::string(context) + ": " + std::string(client_text));
}

HardwareKeyResult<bool> fido2_open_and_probe(const SecurityKeyOpener& open) {
  return guarded("probe hmac-secret", [&]() -> HardwareKeyResult<bool> {
    auto key = open_key(open, "open device");
    if (!key) return std::unexpected(key.error());
    auto info = (*key)->get_info();
    if (!info) {
      auto error = classify_fido2_error("probe hmac-secret", info.error());
      const std::string text = lower_ascii(error.text);
      // A key that only speaks CTAP1 answers getInfo with an invalid-command error: it simply
      // has no hmac-secret.
      if (error.kind == Kind::Ctap &&
          contains_any(text, {"ctap1_err_invalid_command", "invalid_command", "invalidcommand"})) {
        return false;
      }
      return std::unexpected(error);
    }
    const auto has = [](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), "hmac-secret") != list.end();
    };
    return has(info->versions) || has(info->extensions);
  });
}

HardwareKeyResult<Fido2SealRegistration> fido2_register_seal_credential(
    std::span<const std::uint8_t, 32> caller_value, std::optional<std::string_view> pin,
    const SecurityKeyOpener& open, const Fido2Clock& clock) {
  return guarded("seal register", [&]() -> HardwareKeyResult<Fido2SealRegistration> {
    Fido2SealRegistration registration;
    MakeCredentialRequest request;
    request.user_id.resize(32);
    for (const auto out : {std::span<std::uint8_t>(registration.prf_salt),
                           std::span<std::uint8_t>(request.client_data_hash),
                           std::span<std::uint8_t>(request.user_id)}) {
      if (const int err = vk::crypto::fill_os_random(out); err != 0)
        return std::unexpected(rng_failed(err));
    }
    auto key = open_key(open, "seal register");
    if (!key) return std::unexpected(key.error());
    request.rp_id = std::string(kFido2RelyingPartyId);
    request.hmac_secret = true;
    request.pin = pin;
    auto made = (*key)->make_credential(request);
    if (!made) return std::unexpected(classify_fido2_error("seal register", made.error()));
    if (made->credential_id.empty()) {
      return std::unexpected(
          HardwareKeyError::of(Kind::Ctap, "authenticator returned an empty credential id"));
    }
    registration.credential_id = std::move(made->credential_id);
    registration.public_key_der = std::move(made->public_key_der);
    registration.public_key_type = made->public_key_type;
    registration.aaguid = made->aaguid;
    registration.rp_id = request.rp_id;
    std::copy(caller_value.begin(), caller_value.end(), registration.caller_value.begin());
    registration.registered_at = clock ? clock() : system_seconds();
    registration.sign_count = 0;
    return registration;
  });
}

HardwareKeyResult<void> fido2_verified_touch(std::span<const std::uint8_t> credential_id,
                                             std::span<const std::uint8_t> public_key_der,
                                             vk::auth::StoredPublicKeyType public_key_type,
                                             std::optional<std::string_view> pin,
                                             const SecurityKeyOpener& open) {
  constexpr std::string_view kContext = "touch-only assert";
  return guarded(kContext, [&]() -> HardwareKeyResult<void> {
    TouchAssertionRequest request;
    if (const int err = vk::crypto::fill_os_random(request.client_data_hash); err != 0) {
      return std::unexpected(rng_failed(err));
    }
    auto key = open_key(open, kContext);
    if (!key) return std::unexpected(key.error());
    request.rp_id = std::string(kFido2RelyingPartyId);
    request.credential_id.assign(credential_id.begin(), credential_id.end());
    request.public_key_der.assign(public_key_der.begin(), public_key_der.end());
    request.public_key_type = public_key_type;
    request.pin = pin;
    auto touched = (*key)->get_touch_assertion(request);
    if (!touched) return std::unexpected(classify_fido2_error(kContext, touched.error()));
    if (touched->assertions == 0) {
      return std::unexpected(
          HardwareKeyError::of(Kind::Ctap, "authenticator returned no assertion"));
    }
    // Any answer is not enough: only a signature of the registered credential proves the key.
    if (touched->verified == 0) return std::unexpected(HardwareKeyError::of(Kind::InvalidSignature));
    return {};
  });
}

HardwareKeyResult<Fido2SealSecret> fido2_derive_seal_secret(
    std::span<const std::uint8_t> credential_id, std::span<const std::uint8_t, 32> salt,
    std::optional<std::string_view> pin, const SecurityKeyOpener& open) {
  return guarded("seal derive", [&]() -> HardwareKeyResult<Fido2SealSecret> {
    GetAssertionRequest request;
    if (const int err = vk::crypto::fill_os_random(request.client_data_hash); err != 0) {
      return std::unexpected(rng_failed(err));
    }
    auto key = open_key(open, "seal derive");
    if (!key) return std::unexpected(key.error());
    request.rp_id = std::string(kFido2RelyingPartyId);
    request.credential_id.assign(credential_id.begin(), credential_id.end());
    std::copy(salt.begin(), salt.end(), request.hmac_salt.begin());
    request.pin = pin;
    auto assertions = (*key)->get_assertion(request);
    if (!assertions)
      return std::unexpected(classify_fido2_error("seal derive", assertions.error()));
    if (assertions->empty()) {
      return std::unexpected(
          HardwareKeyError::of(Kind::Ctap, "authenticator returned no assertion"));
    }
    auto& first = assertions->front();
    if (!first.hmac_secret || first.hmac_secret->size() != 32) {
      return std::unexpected(HardwareKeyError::of(
          Kind::Ctap,
          "assertion carried no hmac-secret output (key may not have hmac-secret enabled for this "
          "credential)"));
    }
    const auto bytes = first.hmac_secret->bytes();
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
      return std::unexpected(HardwareKeyError::of(
          Kind::Ctap, "authenticator returned an all-zero hmac-secret (unusable for sealing)"));
    }
    auto secret = vk::memory::alloc_secret_buffer_strict(32);
    if (!secret) {
      return std::unexpected(HardwareKeyError::of(
          Kind::Communication, "secure buffer allocation failed: " + secret.error().message()));
    }
    std::copy(bytes.begin(), bytes.end(), secret->data());
    return Fido2SealSecret{std::move(*secret), first.sign_count};
  });
}

vk::auth::StoredCredential build_stored_credential(const Fido2SealRegistration& registration,
                                                   std::string display_name,
                                                   const std::array<std::uint8_t, 32>& salt,
                                                   std::uint8_t uv_policy,
                                                   std::vector<std::uint8_t> wrapped_seal_secret) {
  vk::auth::StoredCredential stored;
  stored.credential_id = registration.credential_id;
  stored.aaguid = registration.aaguid;
  stored.last_sign_count = registration.sign_count;
  stored.public_key_der = registration.public_key_der;
  stored.public_key_type = registration.public_key_type;
  stored.display_name = std::move(display_name);
  stored.registered_at = registration.registered_at;
  stored.last_used_at = std::nullopt;
  stored.prf_salt = salt;
  stored.uv_policy = uv_policy;
  stored.wrapped_seal_secret = std::move(wrapped_seal_secret);
  stored.sealed = true;
  return stored;
}

}  // namespace vk::hardware
