#include "vk/hardware/fido2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::hardware {
namespace {

using Kind = HardwareKeyErrorKind;
using Bytes = std::vector<std::uint8_t>;

using MadeAnswer = ClientResult<MadeCredential>;
using AssertionAnswer = ClientResult<std::vector<AssertionOutput>>;

// A key that answers from a script, for the answers a well-behaved authenticator never gives.
// Each answer is built when the key is asked and handed straight back, the way the libfido2 back
// end builds its own: no client result is ever parked in one holder and moved out of it. g++ 12.2
// at -O2 mis-compiles such a move of a failed result: the emptied source still frees the error
// text it handed over, a double free.
struct Script {
  ClientResult<SecurityKeyInfo> info = SecurityKeyInfo{};
  std::function<MadeAnswer()> made;
  std::function<AssertionAnswer()> assertions;
  bool throw_in_assertion = false;
  std::vector<MakeCredentialRequest> make_requests;
  std::vector<GetAssertionRequest> assert_requests;
  int opened = 0;
};

class ScriptedKey final : public SecurityKey {
 public:
  explicit ScriptedKey(Script& s) : s_(s) {}
  ClientResult<SecurityKeyInfo> get_info() override { return s_.info; }
  ClientResult<MadeCredential> make_credential(const MakeCredentialRequest& r) override {
    s_.make_requests.push_back(r);
    return s_.made();
  }
  ClientResult<std::vector<AssertionOutput>> get_assertion(const GetAssertionRequest& r) override {
    s_.assert_requests.push_back(r);
    if (s_.throw_in_assertion) throw std::runtime_error("decoder blew up");
    return s_.assertions();
  }

 private:
  Script& s_;
};

SecurityKeyOpener opener_for(Script& s) {
  return [&s]() -> ClientResult<std::unique_ptr<SecurityKey>> {
    ++s.opened;
    return std::make_unique<ScriptedKey>(s);
  };
}

SecurityKeyOpener failing_opener(std::string text) {
  return [text]() -> ClientResult<std::unique_ptr<SecurityKey>> { return std::unexpected(text); };
}

AssertionOutput output_of(Bytes secret, std::uint32_t count) {
  AssertionOutput out;
  out.hmac_secret = vk::memory::copy_secret_from_slice(secret);
  out.sign_count = count;
  return out;
}

const std::array<std::uint8_t, 32> kSalt = [] {
  std::array<std::uint8_t, 32> s{};
  s.fill(0x5A);
  return s;
}();

TEST(HardwareKeyError, TextsAndCodes) {
  const struct {
    HardwareKeyError e;
    const char* text;
    const char* code;
  } cases[] = {
      {HardwareKeyError::of(Kind::NoDevice),
       "No hardware key detected. Please insert your YubiKey or security key.", "HW_NO_DEVICE"},
      {HardwareKeyError::of(Kind::MultipleDevices),
       "Multiple hardware keys detected. Please use only one at a time.", "HW_MULTIPLE_DEVICES"},
      {HardwareKeyError::of(Kind::Communication, "x"), "Failed to communicate with hardware key: x",
       "HW_COMMUNICATION"},
      {HardwareKeyError::of(Kind::UserCancelled),
       "Operation cancelled. Did you touch your hardware key?", "HW_USER_CANCELLED"},
      {HardwareKeyError::of(Kind::Timeout),
       "Timeout waiting for hardware key. Please touch your key when it blinks.", "HW_TIMEOUT"},
      {HardwareKeyError::of(Kind::PinRequired), "PIN required for this operation",
       "HW_PIN_REQUIRED"},
      {HardwareKeyError{Kind::PinWrong, {}, 3, 0, 0},
       "Incorrect PIN. 3 attempts remaining before lockout.", "HW_PIN_WRONG"},
      {HardwareKeyError::of(Kind::PinLocked),
       "Hardware key PIN is locked. You need to reset the key to use it again.", "HW_PIN_LOCKED"},
      {HardwareKeyError::of(Kind::PinInvalidLength), "PIN must be 4-63 characters",
       "HW_PIN_INVALID_LENGTH"},
      {HardwareKeyError::of(Kind::CredentialNotFound), "Credential not found on this hardware key",
       "HW_CREDENTIAL_NOT_FOUND"},
      {HardwareKeyError::of(Kind::UnsupportedDevice, "hmac-secret"),
       "Hardware key doesn't support required features: hmac-secret", "HW_UNSUPPORTED_DEVICE"},
      {HardwareKeyError::of(Kind::CredentialExists),
       "A credential for this vault already exists on this key", "HW_CREDENTIAL_EXISTS"},
      {HardwareKeyError{Kind::SignCountMismatch, {}, 0, 7, 5},
       "Security violation: Sign count mismatch (expected > 7, got 5)", "HW_SIGN_COUNT_MISMATCH"},
      {HardwareKeyError::of(Kind::InvalidSignature), "Invalid signature from hardware key",
       "HW_INVALID_SIGNATURE"},
      {HardwareKeyError::of(Kind::Ctap, "seal derive: timeout"),
       "Hardware key error: seal derive: timeout", "HW_CTAP"},
      {HardwareKeyError::of(Kind::Serialization, "bad record"), "Data format error: bad record",
       "HW_SERIALIZATION"},
      {HardwareKeyError::of(Kind::NoHostWindow),
       "VornaKite needs to be in the foreground to show the security key dialog.",
       "HW_NO_HOST_WINDOW"},
      {HardwareKeyError::of(Kind::NotInteractive),
       "Security key dialog cannot be shown in this context.", "HW_NOT_INTERACTIVE"},
      {HardwareKeyError::of(Kind::Refused),
       "Hardware key refused the request. If this persists, re-register the key.", "HW_REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.code(), c.code);
  }
}

TEST(ClassifyFido2Error, FirstMatchingRuleWins) {
  const struct {
    const char* context;
    const char* client;
    Kind kind;
    const char* text;
  } cases[] = {
      {"seal derive", "CTAP2_ERR_PIN_AUTH_BLOCKED", Kind::PinLocked, ""},
      {"seal derive", "FIDO_ERR_PIN_BLOCKED", Kind::PinLocked, ""},
      {"seal derive", "CTAP2_ERR_PIN_NOT_SET", Kind::PinRequired, ""},
      {"seal register", "FIDO_ERR_PIN_REQUIRED", Kind::PinRequired, ""},
      {"seal register", "PinRequired", Kind::PinRequired, ""},
      {"seal derive", "FIDO_ERR_PIN_INVALID", Kind::PinWrong, ""},
      {"open device", "FIDO device not found.", Kind::NoDevice, ""},
      {"open device", "Multiple FIDO devices found.", Kind::MultipleDevices, ""},
      {"open device", "failed to open device: FIDO_ERR_RX", Kind::Communication,
       "security key is connected but could not be opened"},
      {"seal derive", "timeout", Kind::Ctap, "seal derive: timeout"},
      {"seal derive", "FIDO_ERR_TIMEOUT: the security key did not answer in time", Kind::Timeout,
       ""},
      {"seal derive", "FIDO_ERR_RX", Kind::Ctap, "seal derive: FIDO_ERR_RX"},
      {"seal derive", "FIDO_ERR_NO_CREDENTIALS", Kind::Ctap,
       "seal derive: FIDO_ERR_NO_CREDENTIALS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto e = classify_fido2_error(c.context, c.client);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, c.text);
  }
  // PinWrong carries no count the client could tell: the text reads 0.
  EXPECT_EQ(classify_fido2_error("x", "FIDO_ERR_PIN_INVALID").attempts, 0u);
}

TEST(Fido2Probe, ExtensionOrVersionListNamesHmacSecret) {
  const struct {
    std::vector<std::string> versions;
    std::vector<std::string> extensions;
    bool expected;
  } cases[] = {
      {{"FIDO_2_0"}, {"credProtect", "hmac-secret"}, true},
      {{"hmac-secret"}, {}, true},
      {{"FIDO_2_0", "U2F_V2"}, {"credProtect"}, false},
      {{"FIDO_2_0"}, {"hmac-secret-mc"}, false},  // exact entries only
  };
  for (const auto& c : cases) {
    Script s;
    s.info = SecurityKeyInfo{c.versions, c.extensions};
    auto probed = fido2_open_and_probe(opener_for(s));
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(*probed, c.expected);
  }
}

TEST(Fido2Probe, InvalidCommandMeansNoHmacSecretOtherFailuresAreErrors) {
  Script ctap1;
  ctap1.info = std::unexpected(std::string("FIDO_ERR_INVALID_COMMAND"));
  auto probed = fido2_open_and_probe(opener_for(ctap1));
  ASSERT_TRUE(probed.has_value());
  EXPECT_FALSE(*probed);

  Script broken;
  broken.info = std::unexpected(std::string("FIDO_ERR_RX"));
  auto failed = fido2_open_and_probe(opener_for(broken));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "probe hmac-secret: FIDO_ERR_RX");

  const struct {
    const char* client;
    Kind kind;
  } open_failures[] = {{"FIDO device not found.", Kind::NoDevice},
                       {"Multiple FIDO devices found.", Kind::MultipleDevices}};
  for (const auto& c : open_failures) {
    EXPECT_EQ(fido2_open_and_probe(failing_opener(c.client)).error().kind, c.kind);
    std::array<std::uint8_t, 32> value{};
    EXPECT_EQ(
        fido2_register_seal_credential(value, std::nullopt, failing_opener(c.client)).error().kind,
        c.kind);
    EXPECT_EQ(fido2_derive_seal_secret(Bytes{1}, kSalt, std::nullopt, failing_opener(c.client))
                  .error()
                  .kind,
              c.kind);
  }
}

TEST(Fido2Register, RequestAndResult) {
  Script s;
  s.made = [] {
    return MadeAnswer(
        MadeCredential{Bytes{1, 2, 3}, Bytes{0x30, 0x59}, vk::auth::StoredPublicKeyType::ecdsa256});
  };
  std::array<std::uint8_t, 32> value{};
  value.fill(0x77);
  auto registered = fido2_register_seal_credential(value, std::string_view("1234"), opener_for(s),
                                                   [] { return std::uint64_t{1700000000}; });
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  EXPECT_EQ(registered->credential_id, (Bytes{1, 2, 3}));
  EXPECT_EQ(registered->caller_value, value);
  EXPECT_EQ(registered->rp_id, kFido2RelyingPartyId);
  EXPECT_EQ(registered->registered_at, 1700000000u);
  EXPECT_EQ(registered->sign_count, 0u);
  EXPECT_NE(registered->prf_salt, (std::array<std::uint8_t, 32>{}));

  ASSERT_EQ(s.make_requests.size(), 1u);
  const auto& request = s.make_requests[0];
  EXPECT_EQ(request.rp_id, kFido2RelyingPartyId);
  EXPECT_TRUE(request.hmac_secret);
  EXPECT_EQ(request.pin, std::optional<std::string_view>("1234"));
  EXPECT_FALSE(request.user_id.empty());
  // The caller's value never goes to the key.
  EXPECT_NE(Bytes(request.client_data_hash.begin(), request.client_data_hash.end()),
            Bytes(value.begin(), value.end()));

  Script empty;
  empty.made = [] { return MadeAnswer(MadeCredential{}); };
  auto refused = fido2_register_seal_credential(value, std::nullopt, opener_for(empty));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "authenticator returned an empty credential id");
}

TEST(Fido2Derive, UnusableAssertionsFail) {
  using Answer = AssertionAnswer;
  const auto one = [](std::optional<Bytes> secret) {
    std::vector<AssertionOutput> list(1);
    if (secret) list[0] = output_of(*secret, 1);
    return Answer(std::move(list));
  };
  const std::string no_output =
      "assertion carried no hmac-secret output (key may not have hmac-secret enabled for this "
      "credential)";
  const struct {
    const char* name;
    std::function<Answer()> answer;
    std::string text;
  } cases[] = {
      {"no assertion", [] { return Answer(std::vector<AssertionOutput>{}); },
       "authenticator returned no assertion"},
      {"no output", [&] { return one(std::nullopt); }, no_output},
      {"short output", [&] { return one(Bytes(16, 1)); }, no_output},
      {"all zero", [&] { return one(Bytes(32, 0)); },
       "authenticator returned an all-zero hmac-secret (unusable for sealing)"},
      {"client failure",
       [] { return Answer(std::unexpected(std::string("FIDO_ERR_NO_CREDENTIALS"))); },
       "seal derive: FIDO_ERR_NO_CREDENTIALS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.assertions = c.answer;
    auto derived = fido2_derive_seal_secret(Bytes{9}, kSalt, std::nullopt, opener_for(s));
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error().kind, Kind::Ctap);
    EXPECT_EQ(derived.error().text, c.text);
  }
}

TEST(Fido2Derive, FirstAssertionGivesSecretAndCounterAndAThrowIsContained) {
  Script s;
  s.assertions = [] {
    std::vector<AssertionOutput> two;
    two.push_back(output_of(Bytes(32, 0xAB), 41));
    two.push_back(output_of(Bytes(32, 0xCD), 99));
    return AssertionAnswer(std::move(two));
  };
  auto derived = fido2_derive_seal_secret(Bytes{4, 5}, kSalt, std::nullopt, opener_for(s));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(Bytes(derived->secret.bytes().begin(), derived->secret.bytes().end()), Bytes(32, 0xAB));
  EXPECT_EQ(derived->sign_count, 41u);
  ASSERT_EQ(s.assert_requests.size(), 1u);
  EXPECT_EQ(s.assert_requests[0].credential_id, (Bytes{4, 5}));
  EXPECT_EQ(s.assert_requests[0].hmac_salt, kSalt);
  EXPECT_EQ(s.assert_requests[0].rp_id, kFido2RelyingPartyId);

  Script throwing;
  throwing.throw_in_assertion = true;
  auto contained = fido2_derive_seal_secret(Bytes{4}, kSalt, std::nullopt, opener_for(throwing));
  ASSERT_FALSE(contained.has_value());
  EXPECT_EQ(contained.error().text,
            "seal derive: hardware key driver panicked (malformed authenticator response)");
}

TEST(Fido2StoredCredential, BuiltFromARegistration) {
  Fido2SealRegistration r;
  r.credential_id = {1, 2};
  r.public_key_der = {0x30};
  r.public_key_type = vk::auth::StoredPublicKeyType::ecdsa256;
  r.registered_at = 123;
  r.aaguid.fill(0xa5);
  std::array<std::uint8_t, 32> salt{};
  salt.fill(4);
  const auto stored = build_stored_credential(r, "Desk key", salt, 1, Bytes{7, 7});
  EXPECT_EQ(stored.credential_id, r.credential_id);
  EXPECT_EQ(stored.public_key_der, r.public_key_der);
  EXPECT_EQ(stored.public_key_type, vk::auth::StoredPublicKeyType::ecdsa256);
  // The key model travels into the record, so the list can match the plugged-in key.
  EXPECT_EQ(stored.aaguid, r.aaguid);
  EXPECT_EQ(stored.last_sign_count, 0u);
  EXPECT_EQ(stored.display_name, "Desk key");
  EXPECT_EQ(stored.registered_at, 123u);
  EXPECT_FALSE(stored.last_used_at.has_value());
  EXPECT_EQ(stored.prf_salt, salt);
  EXPECT_EQ(stored.uv_policy, 1);
  EXPECT_EQ(stored.wrapped_seal_secret, (Bytes{7, 7}));
  EXPECT_TRUE(stored.sealed);
}

TEST(Fido2HidOpener, NoKeyOnThisMachineIsNoDevice) {
  // The shipped path through libfido2's HID enumeration; test machines have no security key.
  auto probed = fido2_open_and_probe();
  if (probed.has_value()) GTEST_SKIP() << "a security key is attached";
  EXPECT_EQ(probed.error().kind, Kind::NoDevice) << probed.error().message();
}

}  // namespace
}  // namespace vk::hardware
