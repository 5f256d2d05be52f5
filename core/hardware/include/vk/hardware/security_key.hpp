// The FIDO2 client as the hardware layer uses it: one connected authenticator,
// authenticatorGetInfo, authenticatorMakeCredential with hmac-secret and authenticatorGetAssertion
// with one allowed credential and a 32-byte salt, each with an optional PIN. The shipped
// implementation drives libfido2 over raw HID; failures come back as the client's own texts, which
// the caller classifies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/credential_records.hpp"
#include "vk/memory/secret_buffer.hpp"

struct fido_dev;  // libfido2's device handle

namespace vk::hardware {

// A client failure: the client's display text ("FIDO_ERR_PIN_REQUIRED", "FIDO device not found.").
template <class T>
using ClientResult = std::expected<T, std::string>;

struct SecurityKeyInfo {
  std::vector<std::string> versions;
  std::vector<std::string> extensions;
  // The model identifier the key reports (16 bytes on a CTAP2 key; empty when it gave none).
  std::vector<std::uint8_t> aaguid;
};

struct MakeCredentialRequest {
  std::string rp_id;
  std::array<std::uint8_t, 32> client_data_hash{};
  // Authenticators require a user entity; for a credential that is never discoverable its id
  // only has to be present.
  std::vector<std::uint8_t> user_id;
  bool hmac_secret = true;
  std::optional<std::string_view> pin;  // a view of the caller's secret buffer
};

struct MadeCredential {
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> public_key_der;  // SubjectPublicKeyInfo
  vk::auth::StoredPublicKeyType public_key_type = vk::auth::StoredPublicKeyType::unknown;
  // The model identifier from the attested credential data (zeros when it carried none).
  std::array<std::uint8_t, 16> aaguid{};
};

struct GetAssertionRequest {
  std::string rp_id;
  std::array<std::uint8_t, 32> client_data_hash{};
  std::vector<std::uint8_t> credential_id;
  std::array<std::uint8_t, 32> hmac_salt{};
  std::optional<std::string_view> pin;
};

struct AssertionOutput {
  std::optional<vk::memory::SecretBuffer> hmac_secret;  // decrypted by the client
  std::uint32_t sign_count = 0;
};

// A presence check without extension: one allowed credential, whose stored public key the
// answers are verified against.
struct TouchAssertionRequest {
  std::string rp_id;
  std::array<std::uint8_t, 32> client_data_hash{};
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> public_key_der;  // SubjectPublicKeyInfo
  vk::auth::StoredPublicKeyType public_key_type = vk::auth::StoredPublicKeyType::unknown;
  std::optional<std::string_view> pin;
};

struct TouchAssertionResult {
  std::size_t assertions = 0;  // answered by the key
  std::size_t verified = 0;    // of which the signature verifies under the stored key
};

// One open connection to one authenticator; closed when the object goes away.
class SecurityKey {
 public:
  virtual ~SecurityKey() = default;
  [[nodiscard]] virtual ClientResult<SecurityKeyInfo> get_info() = 0;
  [[nodiscard]] virtual ClientResult<MadeCredential> make_credential(
      const MakeCredentialRequest& request) = 0;
  [[nodiscard]] virtual ClientResult<std::vector<AssertionOutput>> get_assertion(
      const GetAssertionRequest& request) = 0;
  [[nodiscard]] virtual ClientResult<TouchAssertionResult> get_touch_assertion(
      const TouchAssertionRequest& /*request*/) {
    return std::unexpected(std::string("touch assertion not supported by this client"));
  }
};

// Every device operation of the libfido2 client waits at most this long for the key; one that
// fails at or after the deadline fails with kSecurityKeyTimeoutText.
inline constexpr std::chrono::milliseconds kSecurityKeyTimeout{30'000};
inline constexpr std::string_view kSecurityKeyTimeoutText =
    "FIDO_ERR_TIMEOUT: the security key did not answer in time";

// Opens the one connected authenticator.
using SecurityKeyOpener = std::function<ClientResult<std::unique_ptr<SecurityKey>>()>;

// The shipped opener: enumerates FIDO HID devices through libfido2 and opens the only one.
// "FIDO device not found." without one, "Multiple FIDO devices found." with several, and
// "failed to open device: <libfido2 text>" when the one key does not open.
[[nodiscard]] ClientResult<std::unique_ptr<SecurityKey>> open_hid_security_key();

// Wraps a libfido2 device that is already open (on any transport); the wrapper closes and frees
// it.
[[nodiscard]] std::unique_ptr<SecurityKey> adopt_libfido2_device(fido_dev* device);

// Runs libfido2 on an HID device descriptor opened elsewhere (a hidraw node that the launcher
// opened for the confined program): 64-byte reports, written with the report number in front,
// read as the node gives them, each read bounded by the client's timeout. Takes ownership of
// `fd` (closed on failure too).
[[nodiscard]] ClientResult<std::unique_ptr<SecurityKey>> open_security_key_on_descriptor(int fd);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Lowers the device timeout of connections opened afterwards (zero or less: the shipped value).
void set_security_key_timeout(std::chrono::milliseconds timeout);
}  // namespace testing
#endif

}  // namespace vk::hardware
