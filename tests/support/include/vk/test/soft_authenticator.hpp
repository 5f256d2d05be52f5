// A software CTAP2 authenticator for tests: P-256 credentials, the hmac-secret extension and
// client PIN protocol 1. It plugs into libfido2 through libfido2's own I/O and transport hooks, so
// the real client code (CTAPHID init, CBOR encoding and decoding, ECDH, PIN tokens, hmac-secret
// salt encryption) runs end to end against it; only the HID framing is skipped.
//
// Credentials are not discoverable: the authenticator keeps them in memory for its lifetime.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct fido_dev;

namespace vk::test {

class SoftAuthenticator {
 public:
  struct Options {
    bool hmac_secret = true;        // listed among the extensions and honoured
    bool ctap1_only = false;        // a U2F-only key: CBOR commands get an error frame
    bool always_uv = false;         // every assertion needs the PIN as well (not advertised)
    bool omit_hmac_output = false;  // a faulty key that drops the extension output
  };

  SoftAuthenticator();
  explicit SoftAuthenticator(Options options);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // Sets the PIN (as a key's own set-up would) and gives it the full 8 retries.
  void set_pin(const std::string& pin);
  // The user refuses to touch the key: requests that need presence are denied.
  void set_touch_denied(bool denied);
  // The key's one signature counter: the next registration or assertion reports count + 1
  // (a cloned or reset key is one whose counter is set back).
  void set_sign_count(std::uint32_t count);
  [[nodiscard]] std::uint32_t sign_count() const;
  // The model identifier reported by getInfo and written into new credentials (all zero too).
  void set_aaguid(const std::array<std::uint8_t, 16>& aaguid);
  [[nodiscard]] std::array<std::uint8_t, 16> aaguid() const;
  // The key stops answering (the user never touches it): every read waits out the client's
  // timeout and fails.
  void set_never_answers(bool silent);

  // A libfido2 device opened on this authenticator, or nullptr. The caller owns it (close and
  // free it, or hand it to a wrapper that does).
  [[nodiscard]] fido_dev* open_device();

  // Serves this authenticator as an HID device on `fd` (for example one end of a sequenced-packet
  // socket pair): CTAPHID messages in 64-byte reports, each written report optionally preceded
  // by its report number 0 as the client writes to hidraw. Returns when the other end closes.
  void serve_hid_reports(int fd);

  // What the key saw, for assertions about the client's behaviour.
  [[nodiscard]] int touches() const;
  [[nodiscard]] int pin_retries() const;
  [[nodiscard]] std::size_t credential_count() const;
  [[nodiscard]] std::optional<std::string> last_rp_id() const;
  [[nodiscard]] bool last_request_had_pin_auth() const;

  struct Impl;  // the authenticator's state, reached from libfido2's transport hooks

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::test
