#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/stegoseal/replies.hpp"

namespace vk::stegoseal {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

Bytes32 filled(std::uint8_t v) {
  Bytes32 out{};
  out.fill(v);
  return out;
}

const Bytes32 kSeedA = filled(0xA1);
const Bytes32 kSeedB = filled(0xB2);
const Bytes32 kHandle = filled(0x42);
const std::string kNonce = "bm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm9uY2UtMTI=";
const std::string kBinding(64, 'a');

ServerKey key_of(const Bytes32& seed) {
  return crypto::ed25519_public_key(seed);
}

std::string b64(const Bytes& bytes) {
  return codec::base64_encode(bytes);
}

StegoSealSignedResponse sign(std::string_view prefix, const std::string& payload,
                             const Bytes32& seed = kSeedA) {
  std::string message(prefix);
  message += payload;
  const auto sig = crypto::ed25519_sign(seed, crypto::as_bytes(message));
  return {payload, codec::base64_encode(sig)};
}

Json unlock_payload() {
  return Json{{"purpose", "vornakite_stegoseal_unlock_v3"},
              {"client_nonce", kNonce},
              {"server_time", 1700000000},
              {"binding_id", kBinding},
              {"status", "active"},
              {"carrier_handle_b64", b64(Bytes(kHandle.begin(), kHandle.end()))},
              {"generation", 7},
              {"wrapped_share_b64", b64(Bytes(105, 1))},
              {"attempt_id", "v3:abc"}};
}

Json rebind_payload() {
  return Json{{"purpose", "vornakite_stegoseal_rebind_v2"},
              {"client_nonce", kNonce},
              {"server_time", 1},
              {"binding_id", kBinding},
              {"status", "challenge"},
              {"carrier_handle_b64", b64(Bytes(kHandle.begin(), kHandle.end()))},
              {"wrapped_challenge_b64", b64(Bytes(105, 2))}};
}

Json enroll_payload() {
  return Json{{"purpose", "vornakite_stegoseal_enroll_v2"},
              {"client_nonce", kNonce},
              {"server_time", 0},
              {"binding_id", kBinding},
              {"status", "active"},
              {"carrier_handle_b64", b64(Bytes(kHandle.begin(), kHandle.end()))},
              {"generation", 0},
              {"wrapped_share_b64", b64(Bytes(105, 3))}};
}

class RepliesTest : public ::testing::Test {
 protected:
  std::vector<ServerKey> keys_{key_of(kSeedA), key_of(kSeedB)};

  std::optional<StegoSealUnlockVerdict> unlock(const StegoSealSignedResponse& reply) {
    return verify_stegoseal_unlock_v3_reply(keys_, reply, kNonce, kBinding, kHandle, 7);
  }
  std::optional<StegoSealUnlockVerdict> unlock(const std::string& payload) {
    return unlock(sign(kUnlockSignaturePrefix, payload));
  }
  std::optional<StegoSealRebindVerdict> rebind(const std::string& payload) {
    return verify_stegoseal_rebind_reply(keys_, sign(kRebindSignaturePrefix, payload), kNonce,
                                         kBinding, kHandle);
  }
  std::optional<Bytes> enroll(const std::string& payload) {
    return verify_stegoseal_enroll_reply(keys_, sign(kEnrollSignaturePrefix, payload), kNonce,
                                         kBinding, kHandle);
  }
};

TEST_F(RepliesTest, ActiveUnlockGivesShareAndAttemptId) {
  auto verdict = unlock(unlock_payload().dump());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->kind, StegoSealUnlockVerdict::Kind::Active);
  EXPECT_EQ(verdict->wrapped_share, Bytes(105, 1));
  EXPECT_EQ(verdict->attempt_id, "v3:abc");
}

TEST_F(RepliesTest, SecondPinnedKeyIsTriedWhenTheFirstFails) {
  const auto payload = unlock_payload().dump();
  EXPECT_TRUE(unlock(sign(kUnlockSignaturePrefix, payload, kSeedB)));
  EXPECT_FALSE(unlock(sign(kUnlockSignaturePrefix, payload, filled(0xC3))));
  // An invalid point in the first place does not stop the loop either.
  keys_[0] = filled(0);
  keys_[0][0] = 2;  // not a point of the main subgroup
  EXPECT_TRUE(unlock(sign(kUnlockSignaturePrefix, payload, kSeedB)));
  // Without any key nothing verifies.
  EXPECT_FALSE(verify_stegoseal_unlock_v3_reply({}, sign(kUnlockSignaturePrefix, payload), kNonce,
                                                kBinding, kHandle, 7));
}

TEST_F(RepliesTest, SignatureTextIsTrimmedOfUnicodeWhiteSpaceButDecodedStrictly) {
  const auto good = sign(kUnlockSignaturePrefix, unlock_payload().dump());
  for (const std::string& wrapped :
       {"  " + good.signature_b64 + " ", "\n" + good.signature_b64 + "\r\n",
        "\u3000" + good.signature_b64 + "\u00A0", "\t" + good.signature_b64}) {
    EXPECT_TRUE(unlock({good.signed_payload, wrapped})) << wrapped;
  }
  std::string unpadded = good.signature_b64;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string inner_space = good.signature_b64;
  inner_space.insert(10, " ");
  const std::string sig63 = b64(Bytes(63, 9));
  const std::string sig65 = b64(Bytes(65, 9));
  for (const auto& bad : {unpadded, inner_space, sig63, sig65, std::string()}) {
    EXPECT_FALSE(unlock({good.signed_payload, bad})) << bad;
  }
}

TEST_F(RepliesTest, PayloadIsVerifiedExactlyAsReceived) {
  const std::string spaced = " " + unlock_payload().dump() + "\n";
  EXPECT_TRUE(unlock(spaced));
  auto reply = sign(kUnlockSignaturePrefix, spaced);
  reply.signed_payload.erase(0, 1);
  EXPECT_FALSE(unlock(reply));
}

TEST_F(RepliesTest, DomainsAreSeparated) {
  // Signed under the rebind prefix: refused by the unlock verifier whatever the fields say.
  EXPECT_FALSE(unlock(sign(kRebindSignaturePrefix, unlock_payload().dump())));
  // A purpose of another domain under the right prefix.
  auto other = unlock_payload();
  other["purpose"] = "vornakite_stegoseal_rebind_v2";
  EXPECT_FALSE(unlock(other.dump()));
  other.erase("purpose");
  EXPECT_FALSE(unlock(other.dump()));
}

TEST_F(RepliesTest, UnlockPayloadTable) {
  const std::string active = unlock_payload().dump();
  struct Case {
    const char* name;
    std::string payload;
    bool accepted;
  };
  auto with = [](const char* key, Json value) {
    auto p = unlock_payload();
    p[key] = std::move(value);
    return p.dump();
  };
  auto without = [](const char* key) {
    auto p = unlock_payload();
    p.erase(key);
    return p.dump();
  };
  Json revoked = unlock_payload();
  revoked["status"] = "revoked";
  revoked.erase("wrapped_share_b64");
  revoked.erase("attempt_id");
  Json stale = revoked;
  stale["status"] = "stale";
  Json revoked_with_id = revoked;
  revoked_with_id["attempt_id"] = "v3:x";
  Json revoked_with_share = revoked;
  revoked_with_share["wrapped_share_b64"] = b64(Bytes(5, 5));
  Json nulls = revoked;
  nulls["attempt_id"] = nullptr;
  nulls["wrapped_share_b64"] = nullptr;
  std::string status_twice = active;
  status_twice.insert(status_twice.size() - 1, R"(,"status":"active")");
  std::string array_form = "[";
  const Json fields = unlock_payload();
  for (const auto& [key, value] : fields.items()) array_form += value.dump() + ",";
  array_form.back() = ']';
  const std::vector<Case> cases = {
      {"active", active, true},
      {"attempt id v3: alone", with("attempt_id", "v3:"), true},
      {"attempt id of 128 bytes", with("attempt_id", "v3:" + std::string(125, 'x')), true},
      {"unknown extra key", with("extra", Json{{"nested", {1, 2, 3}}}), true},
      {"largest server_time", with("server_time", 18446744073709551615ULL), true},
      {"array form", array_form, true},
      {"revoked", revoked.dump(), true},
      {"stale", stale.dump(), true},
      {"revoked with nulls", nulls.dump(), true},
      {"server_time missing", without("server_time"), false},
      {"server_time negative", with("server_time", -1), false},
      {"server_time fractional", with("server_time", 1.5), false},
      {"server_time as text", with("server_time", "1"), false},
      {"status twice", status_twice, false},
      {"status in other case", with("status", "Active"), false},
      {"unknown status", with("status", "rebound"), false},
      {"attempt id of 129 bytes", with("attempt_id", "v3:" + std::string(126, 'x')), false},
      {"attempt id V3:", with("attempt_id", "V3:abc"), false},
      {"attempt id too short", with("attempt_id", "v3"), false},
      {"active without attempt id", without("attempt_id"), false},
      {"active without share", without("wrapped_share_b64"), false},
      {"revoked with attempt id", revoked_with_id.dump(), false},
      {"revoked with share", revoked_with_share.dump(), false},
      {"generation one higher", with("generation", 8), false},
      {"generation missing", without("generation"), false},
      {"share of 0 bytes", with("wrapped_share_b64", ""), false},
      {"share of 4096 bytes", with("wrapped_share_b64", b64(Bytes(4096, 1))), true},
      {"share of 4097 bytes", with("wrapped_share_b64", b64(Bytes(4097, 1))), false},
      {"other nonce", with("client_nonce", kNonce + "x"), false},
      {"binding id upper case", with("binding_id", std::string(64, 'A')), false},
      {"handle with trailing blank",
       with("carrier_handle_b64", b64(Bytes(kHandle.begin(), kHandle.end())) + " "), false},
      {"handle of 31 bytes", with("carrier_handle_b64", b64(Bytes(31, 0x42))), false},
      {"handle of 33 bytes", with("carrier_handle_b64", b64(Bytes(33, 0x42))), false},
      {"other handle", with("carrier_handle_b64", b64(Bytes(32, 0x43))), false},
      {"trailing characters", active + "x", false},
      {"not an object", "\"text\"", false},
      {"too deep",
       with("extra", nlohmann::json::parse(std::string(128, '[') + std::string(128, ']'))), false},
      {"deep but allowed",
       with("extra", nlohmann::json::parse(std::string(127, '[') + std::string(127, ']'))), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unlock(c.payload).has_value(), c.accepted) << c.name;
  }
  EXPECT_EQ(unlock(revoked.dump())->kind, StegoSealUnlockVerdict::Kind::Revoked);
  EXPECT_EQ(unlock(stale.dump())->kind, StegoSealUnlockVerdict::Kind::Stale);
}

TEST_F(RepliesTest, RebindPayloadTable) {
  auto with = [](const char* key, Json value) {
    auto p = rebind_payload();
    p[key] = std::move(value);
    return p.dump();
  };
  auto status_only = [](const char* status) {
    auto p = rebind_payload();
    p["status"] = status;
    p.erase("wrapped_challenge_b64");
    return p.dump();
  };
  auto challenge = rebind(rebind_payload().dump());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->kind, StegoSealRebindVerdict::Kind::Challenge);
  EXPECT_EQ(challenge->wrapped_challenge, Bytes(105, 2));
  EXPECT_EQ(rebind(status_only("rebound"))->kind, StegoSealRebindVerdict::Kind::Rebound);
  EXPECT_EQ(rebind(status_only("refused"))->kind, StegoSealRebindVerdict::Kind::Refused);
  EXPECT_FALSE(rebind(with("status", "rebound")));  // with a challenge
  EXPECT_FALSE(rebind(status_only("challenge")));   // without one
  EXPECT_FALSE(rebind(status_only("Rebound")));
  EXPECT_FALSE(rebind(with("wrapped_challenge_b64", "")));
  EXPECT_FALSE(rebind(with("wrapped_challenge_b64", b64(Bytes(4097, 1)))));
  EXPECT_TRUE(rebind(with("wrapped_challenge_b64", b64(Bytes(1, 1)))));
  EXPECT_FALSE(rebind(with("purpose", "vornakite_stegoseal_unlock_v3")));
  // A rebind payload signed for the unlock domain.
  EXPECT_FALSE(verify_stegoseal_rebind_reply(
      keys_, sign(kUnlockSignaturePrefix, rebind_payload().dump()), kNonce, kBinding, kHandle));
}

TEST_F(RepliesTest, EnrollPayloadTable) {
  auto with = [](const char* key, Json value) {
    auto p = enroll_payload();
    p[key] = std::move(value);
    return p.dump();
  };
  auto share = enroll(enroll_payload().dump());
  ASSERT_TRUE(share);
  EXPECT_EQ(*share, Bytes(105, 3));
  EXPECT_FALSE(enroll(with("generation", 1)));
  EXPECT_FALSE(enroll(with("status", "stale")));
  EXPECT_FALSE(enroll(with("wrapped_share_b64", nullptr)));
  EXPECT_FALSE(enroll(with("binding_id", "other")));
  EXPECT_FALSE(enroll(with("server_time", -5)));
  EXPECT_FALSE(verify_stegoseal_enroll_reply(
      keys_, sign(kUnlockSignaturePrefix, enroll_payload().dump()), kNonce, kBinding, kHandle));
}

TEST(StrictBase64, CanonicalFormsOnly) {
  EXPECT_EQ(codec::base64_encode(Bytes{}), "");
  EXPECT_EQ(codec::base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(codec::base64_decode_strict("Zm9vYmE="), (Bytes{'f', 'o', 'o', 'b', 'a'}));
  EXPECT_EQ(codec::base64_decode_strict(""), Bytes{});
  for (const char* bad : {"Zm9vYg", "Zm9vYh==", "Zm9vYmF=", "Zm9v Yg==", " Zm9vYg==", "Zm9vYg==\n",
                          "Zm=vYg==", "Zm9vYg=A", "Zm9v-_==", "====", "Zg=", "Z==="}) {
    EXPECT_FALSE(codec::base64_decode_strict(bad)) << bad;
  }
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(codec::base64_decode_exact("Zm8=", two));
  EXPECT_FALSE(codec::base64_decode_exact("Zm9v", two));
  EXPECT_FALSE(codec::base64_decode_exact("Zg==", two));
}

}  // namespace
}  // namespace vk::stegoseal
