// Sealing with a FIDO2 security key: the key supplies a 32-byte secret that only it can produce,
// the hmac-secret output of one credential for one salt. Probing, registering the credential,
// deriving the secret, classifying the client's failures and filling the stored record.
//
// Every operation opens its own connection to the one connected key and closes it at its end.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/credential_records.hpp"
#include "vk/hardware/security_key.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {

enum class HardwareKeyErrorKind {
  NoDevice,
  MultipleDevices,
  Communication,
  UserCancelled,
  Timeout,
  PinRequired,
  PinWrong,
  PinLocked,
  PinInvalidLength,
  CredentialNotFound,
  UnsupportedDevice,
  CredentialExists,
  SignCountMismatch,
  InvalidSignature,
  Ctap,
  Serialization,
  NoHostWindow,
  NotInteractive,
  Refused,
};

inline constexpr std::uint32_t kFido2PinMinLength = 4;
inline constexpr std::uint32_t kFido2PinMaxLength = 63;

struct HardwareKeyError {
  HardwareKeyErrorKind kind = HardwareKeyErrorKind::Ctap;
  std::string text;            // Communication, UnsupportedDevice, Ctap, Serialization
  std::uint32_t attempts = 0;  // PinWrong
  std::uint32_t expected = 0;  // SignCountMismatch
  std::uint32_t got = 0;       // SignCountMismatch

  static HardwareKeyError of(HardwareKeyErrorKind kind, std::string text = {}) {
    return {kind, std::move(text), 0, 0, 0};
  }

  // What the user sees.
  [[nodiscard]] std::string message() const;
  // The command-error code ("HW_NO_DEVICE" ... "HW_REFUSED").
  [[nodiscard]] std::string_view code() const;
};

template <class T>
using HardwareKeyResult = std::expected<T, HardwareKeyError>;

// The relying-party id of every registration and assertion of the program.
inline constexpr std::string_view kFido2RelyingPartyId = "vornakite.com";

struct Fido2SealRegistration {
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> public_key_der;
  vk::auth::StoredPublicKeyType public_key_type = vk::auth::StoredPublicKeyType::unknown;
  std::string rp_id;
  std::array<std::uint8_t, 32> caller_value{};  // handed back unchanged, never sent to the key
  std::uint64_t registered_at = 0;
  std::uint32_t sign_count = 0;
  std::array<std::uint8_t, 32> prf_salt{};
  // The key model's identifier from the registration's authenticator data; the list of
  // registered keys matches the plugged-in key by it.
  std::array<std::uint8_t, 16> aaguid{};
};

struct Fido2SealSecret {
  vk::memory::SecretBuffer secret;  // 32 bytes
  std::uint32_t sign_count = 0;
};

// Seconds since the epoch, injectable for tests.
using Fido2Clock = std::function<std::uint64_t()>;

[[nodiscard]] HardwareKeyResult<bool> fido2_open_and_probe(
    const SecurityKeyOpener& open = open_hid_security_key);

[[nodiscard]] HardwareKeyResult<Fido2SealRegistration> fido2_register_seal_credential(
    std::span<const std::uint8_t, 32> caller_value, std::optional<std::string_view> pin,
    const SecurityKeyOpener& open = open_hid_security_key, const Fido2Clock& clock = {});

[[nodiscard]] HardwareKeyResult<Fido2SealSecret> fido2_derive_seal_secret(
    std::span<const std::uint8_t> credential_id, std::span<const std::uint8_t, 32> salt,
    std::optional<std::string_view> pin, const SecurityKeyOpener& open = open_hid_security_key);

// A touch on the attached key for one credential (no extension, fresh random challenge, the PIN
// only when given) that counts only when an answered assertion verifies under the credential's
// stored public key. "authenticator returned no assertion" without one, InvalidSignature when
// none verifies; client failures are classified as "touch-only assert".
[[nodiscard]] HardwareKeyResult<void> fido2_verified_touch(
    std::span<const std::uint8_t> credential_id, std::span<const std::uint8_t> public_key_der,
    vk::auth::StoredPublicKeyType public_key_type, std::optional<std::string_view> pin,
    const SecurityKeyOpener& open = open_hid_security_key);

[[nodiscard]] HardwareKeyError classify_fido2_error(std::string_view context,
                                                    std::string_view client_text);

[[nodiscard]] vk::auth::StoredCredential build_stored_credential(
    const Fido2SealRegistration& registration, std::string display_name,
    const std::array<std::uint8_t, 32>& salt, std::uint8_t uv_policy,
    std::vector<std::uint8_t> wrapped_seal_secret);

}  // namespace vk::hardware
