#include <gtest/gtest.h>

#include <sodium.h>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/stegoseal/attempt_key.hpp"
#include "vk/stegoseal/pinned_keys.hpp"
#include "vk/stegoseal/requests.hpp"

namespace vk::stegoseal {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes32 filled(std::uint8_t v) {
  Bytes32 out{};
  out.fill(v);
  return out;
}

TEST(AttemptKey, DeterministicOrderedAndUsable) {
  const Bytes32 a = filled(1), b = filled(2);
  const auto k1 = derive_stegoseal_attempt_key(a, b);
  const auto k2 = derive_stegoseal_attempt_key(a, b);
  EXPECT_EQ(k1.verify_key, k2.verify_key);
  EXPECT_EQ(derive_stegoseal_verify_key(a, b), k1.verify_key);
  EXPECT_NE(derive_stegoseal_verify_key(b, a), k1.verify_key);
  ASSERT_EQ(k1.seed.size(), 32u);

  // The seed is BLAKE3 of label, secret and handle; the key pair is RFC 8032's for that seed
  // (checked against libsodium directly).
  Bytes message(kAttemptKeyLabel.begin(), kAttemptKeyLabel.end());
  message.insert(message.end(), a.begin(), a.end());
  message.insert(message.end(), b.begin(), b.end());
  const auto seed = crypto::blake3_hash(message);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), k1.seed.data()));
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  EXPECT_EQ(pk, k1.verify_key);

  const std::string text = "attempt";
  const auto sig = sign_with_attempt_key(k1, crypto::as_bytes(text));
  EXPECT_EQ(
      crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size(), k1.verify_key.data()),
      0);
  EXPECT_FALSE(
      crypto::ed25519_verify(derive_stegoseal_verify_key(b, a), crypto::as_bytes(text), sig));

  const auto zero = derive_stegoseal_attempt_key(filled(0), filled(0));
  EXPECT_TRUE(crypto::ed25519_is_valid_point(zero.verify_key));
  const auto zsig = sign_with_attempt_key(zero, crypto::as_bytes(text));
  EXPECT_TRUE(crypto::ed25519_verify(zero.verify_key, crypto::as_bytes(text), zsig));
}

TEST(AttemptKey, AttemptMessageLayout) {
  const auto message = attempt_message(filled(7), "v3:", filled(8), filled(9));
  ASSERT_EQ(message.size(), 133u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 30), "vornakite.stegoseal.attempt.v3");
  EXPECT_EQ(Bytes(message.begin() + 62, message.begin() + 66), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(std::string(message.begin() + 66, message.begin() + 69), "v3:");
  EXPECT_EQ(message[69], 8);
  EXPECT_EQ(message[132], 9);
}

std::string proof_with(const std::string& pubkey_member) {
  return R"({"version":"vornakite_bind_v3","alg":"ecdsa-p256",)" + pubkey_member +
         R"(,"challenge":"c","signature_b64":"AA=="})";
}

TEST(DeviceKeyFingerprint, Table) {
  Bytes point(65, 0x11);
  point[0] = 0x04;
  const auto expected = lower_hex(crypto::blake3_hash(point));
  const std::string good = "\"device_pubkey_b64\":\"" + codec::base64_encode(point) + "\"";
  EXPECT_EQ(device_key_fingerprint(proof_with(good)), expected);
  EXPECT_EQ(device_key_fingerprint("{" + good + "}"), expected);  // other members missing
  EXPECT_EQ(device_key_fingerprint(" {" + good + ",\"x\":[1]} "), expected);

  Bytes compressed(33, 0x11);
  compressed[0] = 0x02;
  Bytes prefix5 = point;
  prefix5[0] = 0x05;
  const std::vector<std::string> refused = {
      proof_with("\"device_pubkey_b64\":\"" + codec::base64_encode(compressed) + "\""),
      proof_with("\"device_pubkey_b64\":\"" + codec::base64_encode(prefix5) + "\""),
      proof_with("\"device_pubkey_b64\":\" " + codec::base64_encode(point) + "\""),
      proof_with("\"device_pubkey_b64\":\"" + codec::base64_encode(point) + " \""),
      proof_with("\"device_pubkey_b64\":5"),
      proof_with("\"other\":1"),
      "{" + good + "," + good + "}",
      "[" + std::string("\"") + codec::base64_encode(point) + "\"]",
      "not json",
      "",
  };
  for (const auto& proof : refused) EXPECT_FALSE(device_key_fingerprint(proof)) << proof;
  // The fingerprint is lower case: an upper-case binding id is another text.
  std::string upper = expected;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(upper, expected);
}

TEST(BindingText, Vectors) {
  StegoSealUnlockRequest unlock{"H==", 0, "proof not included", "N"};
  EXPECT_EQ(unlock_v3_binding_text(unlock), R"(["H==",0,"N"])");
  unlock.generation = 18446744073709551615ULL;
  EXPECT_EQ(unlock_v3_binding_text(unlock), R"(["H==",18446744073709551615,"N"])");
  EXPECT_EQ(
      write_binding_text({"a\"b", "line\nfeed", std::string("\x1f"), "\b\t\f\r\\",
                          std::string("\x01\x7f\xc3\xa9")}),
      "[\"a\\\"b\",\"line\\nfeed\",\"\\u001f\",\"\\b\\t\\f\\r\\\\\",\"\\u0001\x7f\xc3\xa9\"]");
  EXPECT_EQ(write_binding_text({}), "[]");
  StegoSealEnrollRequest enroll{"h", "e", "P", "n", "i", "o", "k"};
  EXPECT_EQ(enroll_binding_text(enroll), R"(["h","e","n","i"])");
  StegoSealRebindChallengeRequest challenge{"h", "P", "n"};
  EXPECT_EQ(rebind_challenge_binding_text(challenge), R"(["rebind-challenge","h","n"])");
  StegoSealRebindCompleteRequest complete{"h", "P", "n", "p"};
  EXPECT_EQ(rebind_complete_binding_text(complete), R"(["rebind-complete","h","n","p"])");
  StegoSealAttemptRequestV3 attempt{"h", "P", "v3:1", "t", "o", "k"};
  EXPECT_EQ(attempt_v3_binding_text(attempt), R"(["stegoseal-attempt-v3","h","v3:1","t","o","k"])");
}

TEST(PinnedKeys, HexParsingAndTaggedDigest) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(parse_pinned_key_hex(hex));
  EXPECT_TRUE(parse_pinned_key_hex(" \n" + std::string(64, 'F') + "\t"));
  EXPECT_FALSE(parse_pinned_key_hex(hex.substr(1)));
  EXPECT_FALSE(parse_pinned_key_hex(hex + "a"));
  EXPECT_FALSE(parse_pinned_key_hex(hex + "aa"));
  EXPECT_FALSE(parse_pinned_key_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(parse_pinned_key_hex(""));
  // Without a test configuration and without build values no key loads.
  EXPECT_FALSE(load_pinned_server_keys());

  const std::string digest = tagged_blake3_hex("stegoseal-unlock-v3", "[1]");
  const std::string joined = "vornakite:stegoseal-unlock-v3:[1]";
  EXPECT_EQ(digest, lower_hex(crypto::blake3_hash(crypto::as_bytes(joined))));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(tagged_blake3_hex("a:b", "c"), tagged_blake3_hex("a", "b:c"));
}

}  // namespace
}  // namespace vk::stegoseal

namespace vk::stegoseal {
namespace {

// An exchange that answers with a fixed "data" value or failure text.
class FixedExchange final : public walletnet::HelperExchange {
 public:
  explicit FixedExchange(std::expected<codec::json::Value, std::string> answer)
      : answer_(std::move(answer)) {}
  std::expected<codec::json::Value, std::string> helper_request(
      const walletnet::Request& request) override {
    last_action = request.action;
    return answer_;
  }
  walletnet::Action last_action = walletnet::Action::Hello;

 private:
  std::expected<codec::json::Value, std::string> answer_;
};

TEST(StegoSealCall, DataMustBeASignedResponse) {
  const auto data = [](std::string_view text) { return codec::json::parse(text).value(); };
  FixedExchange good(data(R"({"signed_payload":"{}","signature_b64":"AA==","extra":1})"));
  auto reply = stegoseal_call(good, make_unlock_v3_request({"h", 1, "p", "n"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->signed_payload, "{}");
  EXPECT_EQ(reply->signature_b64, "AA==");
  EXPECT_EQ(good.last_action, walletnet::Action::StegoSealUnlockV3);

  for (const char* text : {R"({"signed_payload":"{}"})", R"({"signature_b64":"AA=="})", "null",
                           R"({"signed_payload":1,"signature_b64":"AA=="})"}) {
    FixedExchange bad(data(text));
    auto refused = stegoseal_call(bad, make_request(StegoSealAttemptRequestV3{}));
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "failed to parse net-helper response") << text;
  }
  FixedExchange failing(std::unexpected(std::string("unknown net-helper error")));
  auto failed = stegoseal_call(failing, make_request(StegoSealEnrollRequest{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown net-helper error");
  EXPECT_EQ(failing.last_action, walletnet::Action::StegoSealEnroll);
}

}  // namespace
}  // namespace vk::stegoseal
