// Sealing with a security key through the real libfido2 client, against the software
// authenticator: every CTAP2 message is encoded, sent, answered and decoded as with a real key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string>
#include <vector>

#include "vk/hardware/fido2.hpp"
#include "vk/hardware/security_key.hpp"
#include "vk/test/soft_authenticator.hpp"

namespace vk::hardware {
namespace {

using Kind = HardwareKeyErrorKind;
using Bytes = std::vector<std::uint8_t>;
using vk::test::SoftAuthenticator;

SecurityKeyOpener opener_for(SoftAuthenticator& soft) {
  return [&soft]() -> ClientResult<std::unique_ptr<SecurityKey>> {
    fido_dev* dev = soft.open_device();
    if (dev == nullptr) return std::unexpected(std::string("failed to open device: soft key"));
    return adopt_libfido2_device(dev);
  };
}

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

Bytes bytes_of(const vk::memory::SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

Fido2SealRegistration must_register(SoftAuthenticator& soft,
                                    std::optional<std::string_view> pin = std::nullopt) {
  auto r = fido2_register_seal_credential(filled(0x11), pin, opener_for(soft));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Fido2SealRegistration{};
}

TEST(SoftKeyProbe, ReportsWhetherTheKeyOffersHmacSecret) {
  const struct {
    const char* name;
    SoftAuthenticator::Options options;
    bool expected;
  } cases[] = {
      {"hmac-secret listed", {}, true},
      {"no hmac-secret", {.hmac_secret = false}, false},
      {"CTAP1 only", {.ctap1_only = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator soft(c.options);
    auto probed = fido2_open_and_probe(opener_for(soft));
    ASSERT_TRUE(probed.has_value()) << probed.error().message();
    EXPECT_EQ(*probed, c.expected);
  }
}

TEST(SoftKeySeal, RegisterThenUnsealWithOneTouchEach) {
  SoftAuthenticator soft;
  const auto registration = must_register(soft);
  EXPECT_EQ(soft.touches(), 1);
  EXPECT_EQ(soft.last_rp_id(), std::string(kFido2RelyingPartyId));
  EXPECT_EQ(registration.caller_value, filled(0x11));
  EXPECT_EQ(registration.public_key_type, vk::auth::StoredPublicKeyType::ecdsa256);
  ASSERT_FALSE(registration.credential_id.empty());

  // The stored public key is DER SubjectPublicKeyInfo of a P-256 key.
  const unsigned char* der = registration.public_key_der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(registration.public_key_der.size()));
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EVP_PKEY_free(key);

  const auto salt = registration.prf_salt;
  auto first =
      fido2_derive_seal_secret(registration.credential_id, salt, std::nullopt, opener_for(soft));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(soft.touches(), 2);  // one touch for the unseal
  ASSERT_EQ(first->secret.size(), 32u);
  EXPECT_NE(bytes_of(first->secret), Bytes(32, 0));

  auto second =
      fido2_derive_seal_secret(registration.credential_id, salt, std::nullopt, opener_for(soft));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(bytes_of(second->secret), bytes_of(first->secret));
  EXPECT_GT(second->sign_count, first->sign_count);

  auto other_salt = fido2_derive_seal_secret(registration.credential_id, filled(0x99), std::nullopt,
                                             opener_for(soft));
  ASSERT_TRUE(other_salt.has_value());
  EXPECT_NE(bytes_of(other_salt->secret), bytes_of(first->secret));

  // Another credential on the same key gives another secret for the same salt.
  const auto another = must_register(soft);
  auto other_credential =
      fido2_derive_seal_secret(another.credential_id, salt, std::nullopt, opener_for(soft));
  ASSERT_TRUE(other_credential.has_value());
  EXPECT_NE(bytes_of(other_credential->secret), bytes_of(first->secret));
}

TEST(SoftKeySeal, UnknownCredentialFailsWithTheClientText) {
  SoftAuthenticator soft;
  SoftAuthenticator other_key;
  const auto foreign = must_register(other_key);
  (void)must_register(soft);
  const struct {
    const char* name;
    Bytes credential_id;
  } cases[] = {{"credential of another key", foreign.credential_id},
               {"made-up id", Bytes(48, 0x42)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto derived =
        fido2_derive_seal_secret(c.credential_id, filled(1), std::nullopt, opener_for(soft));
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error().kind, Kind::Ctap);
    EXPECT_EQ(derived.error().text, "seal derive: FIDO_ERR_NO_CREDENTIALS");
  }
}

TEST(SoftKeySeal, PinProtectedKey) {
  SoftAuthenticator soft;
  soft.set_pin("4321");

  auto missing = fido2_register_seal_credential(filled(1), std::nullopt, opener_for(soft));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::PinRequired);
  EXPECT_EQ(missing.error().message(), "PIN required for this operation");
  EXPECT_EQ(soft.credential_count(), 0u);

  auto wrong =
      fido2_register_seal_credential(filled(1), std::string_view("9999"), opener_for(soft));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::PinWrong);
  EXPECT_EQ(soft.pin_retries(), 7);

  const auto registration = must_register(soft, "4321");
  EXPECT_TRUE(soft.last_request_had_pin_auth());
  EXPECT_EQ(soft.pin_retries(), 8);

  auto one = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                      std::string_view("4321"), opener_for(soft));
  auto two = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                      std::string_view("4321"), opener_for(soft));
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(bytes_of(one->secret), bytes_of(two->secret));

  // Keys derive a different secret with and without the PIN, so a credential must always be
  // used the same way (its uv policy).
  auto touch_only = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                             std::nullopt, opener_for(soft));
  ASSERT_TRUE(touch_only.has_value()) << touch_only.error().message();
  EXPECT_NE(bytes_of(touch_only->secret), bytes_of(one->secret));
}

TEST(SoftKeySeal, KeyThatAlwaysWantsThePinRefusesATouchOnlyUnseal) {
  SoftAuthenticator soft({.always_uv = true});
  soft.set_pin("123456");
  const auto registration = must_register(soft, "123456");
  auto missing = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                          std::nullopt, opener_for(soft));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::PinRequired);
  auto with_pin = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                           std::string_view("123456"), opener_for(soft));
  EXPECT_TRUE(with_pin.has_value());
}

TEST(SoftKeySeal, RepeatedWrongPinsLockTheKey) {
  SoftAuthenticator soft;
  soft.set_pin("4321");
  std::vector<Kind> kinds;
  for (int i = 0; i < 4; ++i) {
    auto r = fido2_register_seal_credential(filled(1), std::string_view("0000"), opener_for(soft));
    ASSERT_FALSE(r.has_value());
    kinds.push_back(r.error().kind);
  }
  // Two plain failures, then the key blocks PIN use until it is power-cycled.
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::PinWrong, Kind::PinWrong, Kind::PinLocked, Kind::PinLocked}));
}

TEST(SoftKeySeal, FaultyKeyAnswers) {
  SoftAuthenticator dropping({.omit_hmac_output = true});
  const auto registration = must_register(dropping);
  auto no_output = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                            std::nullopt, opener_for(dropping));
  ASSERT_FALSE(no_output.has_value());
  EXPECT_EQ(no_output.error().text,
            "assertion carried no hmac-secret output (key may not have hmac-secret enabled for "
            "this credential)");

  SoftAuthenticator refusing;
  refusing.set_touch_denied(true);
  auto denied = fido2_register_seal_credential(filled(1), std::nullopt, opener_for(refusing));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, Kind::Ctap);
  EXPECT_EQ(denied.error().text, "seal register: FIDO_ERR_OPERATION_DENIED");
}

}  // namespace
}  // namespace vk::hardware

namespace vk::hardware {
namespace {

// The key model's identifier reaches the caller twice, through the real client: from the
// registration's attested credential data and from getInfo. Both must agree, or the list of
// registered keys cannot recognise the plugged-in key.
TEST(SoftKeyModel, RegistrationAndInfoCarryTheKeysAaguid) {
  std::array<std::uint8_t, 16> model{};
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (const auto& aaguid : {model, std::array<std::uint8_t, 16>{}}) {
    SoftAuthenticator soft;
    soft.set_aaguid(aaguid);
    const auto registration = must_register(soft);
    EXPECT_EQ(registration.aaguid, aaguid);
    auto key = opener_for(soft)();
    ASSERT_TRUE(key.has_value());
    auto info = (*key)->get_info();
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->aaguid, Bytes(aaguid.begin(), aaguid.end()));
  }
}

TEST(SoftKeyModel, AssertionReportsTheCounterSetOnTheKey) {
  SoftAuthenticator soft;
  const auto registration = must_register(soft);
  soft.set_sign_count(41);
  auto derived = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                          std::nullopt, opener_for(soft));
  ASSERT_TRUE(derived.has_value()) << derived.error().message();
  EXPECT_EQ(derived->sign_count, 42u);
  soft.set_sign_count(3);  // set back, as a clone would be
  derived = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                     std::nullopt, opener_for(soft));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->sign_count, 4u);
}

}  // namespace
}  // namespace vk::hardware

namespace vk::hardware {
namespace {

// A key the user never touches: the operation ends at the client's deadline as a timeout, not
// as whatever read failure the client reports.
TEST(SoftKeyTimeout, AKeyThatNeverAnswersTimesOut) {
  testing::set_security_key_timeout(std::chrono::milliseconds(300));
  SoftAuthenticator soft;
  const auto registration = must_register(soft);
  soft.set_never_answers(true);
  const auto started = std::chrono::steady_clock::now();
  auto derived = fido2_derive_seal_secret(registration.credential_id, registration.prf_salt,
                                          std::nullopt, opener_for(soft));
  const auto waited = std::chrono::steady_clock::now() - started;
  testing::set_security_key_timeout(std::chrono::milliseconds(0));
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(derived.error().code(), "HW_TIMEOUT");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vk::hardware
