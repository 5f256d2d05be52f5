// The carrier-seal flows end to end: a software TPM (device key, sealed capability), the real
// network helper started through the launcher, and the stand-in maker server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "login_stego/stegoseal_flows.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stegoseal/attempt_key.hpp"
#include "vk/stegoseal/replies.hpp"
#include "vk/stegoseal/requests.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vk::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = StegoSealUnlockResult::Kind;

std::array<std::uint8_t, 32> random32() {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(crypto::fill_os_random(out), 0);
  return out;
}

std::string b64(std::span<const std::uint8_t> bytes) {
  return codec::base64_encode(bytes);
}

class StegoSealFlowTest : public vk::test::LoginPictureRig {
 protected:
  StegoSealFlowTest() : LoginPictureRig({.program = false, .cheap_pin_kdf = false}) {}

  void SetUp() override {
    LoginPictureRig::SetUp();
    handle_ = random32();
    real_hash_ = random32();
    kill_secret_ = random32();
  }

  json calls(std::string_view path) {
    json out = json::array();
    for (const auto& entry : standin_->request_log()) {
      if (entry["path"] == path) out.push_back(json::parse(entry["body"].get<std::string>()));
    }
    return out;
  }

  std::expected<SecretBuffer, AppError> enroll() {
    auto created = hardware::create_carrier_capability(handle_);
    EXPECT_TRUE(created);
    if (!created) return std::unexpected(AppError::internal("capability"));
    capability_ = std::move(*created);
    return stegoseal_enroll(*state_, handle_, capability_, real_hash_, kill_secret_);
  }

  // Enrols the carrier and writes a login picture whose real and decoy envelopes are sealed with
  // the capability and the generation-0 share, embedded under a fresh position key.
  void make_picture() {
    auto share = enroll();
    ASSERT_TRUE(share) << share.error().debug();
    auth::LoginStegoPayloadV1 payload;
    payload.real_hash = real_hash_;
    payload.kill_verify_key = stegoseal::derive_stegoseal_verify_key(kill_secret_, handle_);
    auto real = auth::encode_login_stego_payload(payload);
    ASSERT_TRUE(real);
    const Bytes decoy(600, 0x5A);
    auth::StegoSealHeaderV2 header;
    header.wrapped_capability = capability_.sealed;
    header.envelope_id = handle_;
    header.envelope_number = 0;
    auto pair =
        auth::seal_login_envelope_pair(real->bytes(), decoy, capability_.secrets.capability_secret,
                                       std::span<const std::uint8_t, 32>(share->data(), 32), header,
                                       auth::choose_padded_length(real->size(), decoy.size()));
    ASSERT_TRUE(pair);
    auto position = hardware::create_carrier_position_key();
    ASSERT_TRUE(position);
    key_ = Bytes(position->key().data(), position->key().data() + 32);
    picture_ = dir_.path() / "login.png";
    auto embedded = auth::embed_login_envelopes_into_png(false, vk::test::cover_photo(), picture_,
                                                         pair->real, pair->decoy, key_, random32());
    ASSERT_TRUE(embedded);
  }

  StegoSealUnlockResult unlock(const Bytes& key) {
    return stegoseal_unlock(*state_, CarrierKind::Png, picture_,
                            memory::copy_secret_from_slice(key), tried_, last_failure_);
  }

  std::array<std::uint8_t, 32> handle_{}, real_hash_{}, kill_secret_{};
  hardware::CreatedCarrierCapability capability_;
  Bytes key_;
  fs::path picture_;
  std::vector<KeyDigest> tried_;
  std::optional<std::string> last_failure_;
};

constexpr std::string_view kEnroll = "/api/v2/stegoseal/carriers/enroll";
constexpr std::string_view kUnlock = "/api/v3/stegoseal/carriers/unlock";
constexpr std::string_view kAttempt = "/api/v3/stegoseal/carriers/attempt";

TEST_F(StegoSealFlowTest, EnrolOpenAndReportAttempts) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  const json enrolled = calls(kEnroll);
  ASSERT_EQ(enrolled.size(), 1u);
  const std::string nonce = enrolled[0]["client_nonce"];
  const std::string idempotency = enrolled[0]["idempotency_key"];
  EXPECT_EQ(nonce.size(), 44u);
  EXPECT_EQ(idempotency.size(), 44u);
  EXPECT_NE(nonce, idempotency);
  const std::string open_key_b64 = b64(stegoseal::derive_stegoseal_verify_key(real_hash_, handle_));
  EXPECT_EQ(enrolled[0]["open_verify_key_b64"], open_key_b64);
  EXPECT_EQ(enrolled[0]["kill_verify_key_b64"],
            b64(stegoseal::derive_stegoseal_verify_key(kill_secret_, handle_)));
  EXPECT_EQ(enrolled[0]["carrier_handle_b64"], b64(handle_));

  // Opening: the picture, the session and the key handed back unchanged.
  auto opened = unlock(key_);
  ASSERT_EQ(opened.kind, Kind::Opened) << last_failure_.value_or("");
  ASSERT_TRUE(opened.payload);
  EXPECT_EQ(opened.payload->real_hash, real_hash_);
  EXPECT_EQ(Bytes(opened.key.data(), opened.key.data() + opened.key.size()), key_);
  std::string attempt_id;
  (void)state_->login_stego_v2_session.with([&](auto& s) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->carrier_handle, handle_);
    EXPECT_EQ(s->share_generation, 0u);
    EXPECT_TRUE(s->attempt_id.starts_with("v3:"));
    EXPECT_FALSE(s->newly_created);
    EXPECT_EQ(s->wrapped_capability, capability_.sealed);
    EXPECT_EQ(s->capability_secret.size(), 32u);
    EXPECT_EQ(s->server_share.size(), 32u);
    attempt_id = s->attempt_id;
  });
  const json unlocks = calls(kUnlock);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks[0]["generation"], 0);

  // The same key again in this login step: tried once, nobody contacted, text untouched.
  last_failure_ = "earlier";
  EXPECT_EQ(unlock(key_).kind, Kind::TryNext);
  EXPECT_EQ(calls(kUnlock).size(), 1u);
  EXPECT_EQ(last_failure_, "earlier");

  // Attempt report for the right password: the token verifies under the announced open key.
  auth::LoginStegoPayloadV1 payload = *opened.payload;
  ASSERT_TRUE(sign_stegoseal_attempt_token(*state_, real_hash_, payload));
  json attempts = calls(kAttempt);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["attempt_id"], attempt_id);
  EXPECT_EQ(attempts[0]["open_verify_key_b64"], open_key_b64);
  const auto open_key = codec::base64_decode_strict(open_key_b64.c_str()).value();
  const auto kill_key =
      codec::base64_decode_strict(attempts[0]["kill_verify_key_b64"].get<std::string>()).value();
  const auto token =
      codec::base64_decode_strict(attempts[0]["attempt_token_b64"].get<std::string>()).value();
  ASSERT_EQ(token.size(), 64u);
  const auto message = stegoseal::attempt_message(
      handle_, attempt_id, std::span<const std::uint8_t, 32>(open_key.data(), 32),
      std::span<const std::uint8_t, 32>(kill_key.data(), 32));
  EXPECT_TRUE(crypto::ed25519_verify(std::span<const std::uint8_t, 32>(open_key.data(), 32),
                                     message, std::span<const std::uint8_t, 64>(token.data(), 64)));
  const auto failed = [&] {
    return standin_->carriers()[b64(handle_)]["failed_attempts"].get<int>();
  };
  const int failed_before = failed();

  // A wrong password in a new login (a new attempt id): its token does not verify under the open
  // key, and the server counts one failure although the first answer was dropped and the report
  // went out twice.
  tried_.clear();
  ASSERT_EQ(unlock(key_).kind, Kind::Opened);
  (void)state_->login_stego_v2_session.with([&](auto& s) {
    EXPECT_NE(s->attempt_id, attempt_id);
    attempt_id = s->attempt_id;
  });
  const auto message2 = stegoseal::attempt_message(
      handle_, attempt_id, std::span<const std::uint8_t, 32>(open_key.data(), 32),
      std::span<const std::uint8_t, 32>(kill_key.data(), 32));
  standin_->script({{"path", kAttempt}, {"drop", true}});
  const auto wrong = random32();
  ASSERT_TRUE(sign_stegoseal_attempt_token(*state_, wrong, payload));
  attempts = calls(kAttempt);
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_EQ(attempts[attempts.size() - 1], attempts[attempts.size() - 2]);
  const auto wrong_token =
      codec::base64_decode_strict(attempts.back()["attempt_token_b64"].get<std::string>()).value();
  EXPECT_FALSE(crypto::ed25519_verify(std::span<const std::uint8_t, 32>(open_key.data(), 32),
                                      message2,
                                      std::span<const std::uint8_t, 64>(wrong_token.data(), 64)));
  EXPECT_EQ(failed(), failed_before + 1) << standin_->carriers().dump();

  // Nothing is sent for a 31-byte hash, without a session, or for an attempt id not of "v3:".
  const auto before = calls(kAttempt).size();
  EXPECT_TRUE(sign_stegoseal_attempt_token(*state_, Bytes(31, 1), payload));
  (void)state_->login_stego_v2_session.with([](auto& s) { s->attempt_id = "V3:abc"; });
  EXPECT_TRUE(sign_stegoseal_attempt_token(*state_, real_hash_, payload));
  (void)state_->login_stego_v2_session.with([](auto& s) { s.reset(); });
  EXPECT_TRUE(sign_stegoseal_attempt_token(*state_, real_hash_, payload));
  EXPECT_EQ(calls(kAttempt).size(), before);
}

TEST_F(StegoSealFlowTest, AttemptWithoutKillKeySendsTheOpenKeyTwice) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  auto opened = unlock(key_);
  ASSERT_EQ(opened.kind, Kind::Opened);
  auto payload = *opened.payload;
  payload.kill_verify_key.reset();
  // The reply is not examined: one signed by a key nobody pins still counts as reported.
  standin_->script({{"path", kAttempt}, {"sign", "wrong"}});
  ASSERT_TRUE(sign_stegoseal_attempt_token(*state_, real_hash_, payload));
  const json attempts = calls(kAttempt);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["open_verify_key_b64"], attempts[0]["kill_verify_key_b64"]);
  // "v3:" alone is reported (the server knows no such attempt and refuses it twice): the token
  // is made over the 133-byte message.
  (void)state_->login_stego_v2_session.with([](auto& s) { s->attempt_id = "v3:"; });
  auto refused = sign_stegoseal_attempt_token(*state_, real_hash_, payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::RequiresOnlineValidation);
  const json again = calls(kAttempt);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1], again[2]);
  EXPECT_EQ(again[2]["attempt_id"], "v3:");
  const auto open_key =
      codec::base64_decode_strict(again[2]["open_verify_key_b64"].get<std::string>()).value();
  const auto token =
      codec::base64_decode_strict(again[2]["attempt_token_b64"].get<std::string>()).value();
  const std::span<const std::uint8_t, 32> key(open_key.data(), 32);
  const auto message = stegoseal::attempt_message(handle_, "v3:", key, key);
  EXPECT_EQ(message.size(), 133u);
  EXPECT_TRUE(
      crypto::ed25519_verify(key, message, std::span<const std::uint8_t, 64>(token.data(), 64)));
}

TEST_F(StegoSealFlowTest, RefusedRepliesLeaveTheSessionAsItWas) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  (void)state_->login_stego_v2_session.with([](auto& s) {
    s.emplace();
    s->attempt_id = "v3:previous";
  });
  const std::vector<json> scripts = {
      {{"path", kUnlock}, {"force_status", "revoked"}},
      {{"path", kUnlock}, {"force_status", "stale"}},
      {{"path", kUnlock}, {"force_generation", 1}},
      {{"path", kUnlock}, {"sign", "wrong"}},
      {{"path", kUnlock}, {"count", 2}, {"status", 409}, {"body", {{"code", "BUSY"}}}},
  };
  for (const auto& script : scripts) {
    standin_->reset();
    standin_->script(script);
    tried_.clear();
    last_failure_.reset();
    EXPECT_EQ(unlock(key_).kind, Kind::TryNext) << script.dump();
    EXPECT_EQ(last_failure_, "extraction failed");
    EXPECT_GE(calls(kUnlock).size(), 1u) << script.dump();
    (void)state_->login_stego_v2_session.with(
        [](auto& s) { EXPECT_EQ(s->attempt_id, "v3:previous"); });
  }
  // A key that finds no envelope.
  tried_.clear();
  last_failure_.reset();
  EXPECT_EQ(unlock(Bytes(32, 9)).kind, Kind::TryNext);
  EXPECT_EQ(last_failure_, "extraction failed");
  // No helper client: nothing is sent.
  standin_->reset();
  (void)state_->net_helper_client.with([](auto& c) { c.reset(); });
  tried_.clear();
  EXPECT_EQ(unlock(key_).kind, Kind::TryNext);
  EXPECT_EQ(calls(kUnlock).size(), 0u);
  auth::LoginStegoPayloadV1 payload;
  auto report = sign_stegoseal_attempt_token(*state_, real_hash_, payload);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), AppError::Kind::RequiresOnlineValidation);
}

TEST_F(StegoSealFlowTest, PendingAdoptedCarrierSuppliesTheCapability) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  // The same capability sealed once more: another blob for the same secrets.
  auto resealed = hardware::seal_carrier_capability(handle_, capability_.secrets);
  ASSERT_TRUE(resealed);
  ASSERT_NE(*resealed, capability_.sealed);
  (void)state_->pending_adopted_carrier.with([&](auto& p) {
    p.emplace();
    p->carrier_handle = random32();  // another carrier: ignored
    p->wrapped_capability = Bytes{1, 2, 3};
  });
  auto first = unlock(key_);
  ASSERT_EQ(first.kind, Kind::Opened);
  (void)state_->login_stego_v2_session.with(
      [&](auto& s) { EXPECT_EQ(s->wrapped_capability, capability_.sealed); });
  (void)state_->pending_adopted_carrier.with([&](auto& p) {
    p->carrier_handle = handle_;
    p->wrapped_capability = *resealed;
  });
  tried_.clear();
  auto second = unlock(key_);
  ASSERT_EQ(second.kind, Kind::Opened);
  (void)state_->login_stego_v2_session.with(
      [&](auto& s) { EXPECT_EQ(s->wrapped_capability, *resealed); });
}

TEST_F(StegoSealFlowTest, EnrolmentRetriesTheSameRequestAndRefusesForeignSignatures) {
  // A refusal ends the helper's call at once; the flow sends the same request once more.
  standin_->script({{"path", kEnroll}, {"status", 503}, {"count", 3}, {"body", "busy"}});
  auto share = enroll();
  ASSERT_TRUE(share) << share.error().debug();
  EXPECT_EQ(share->size(), 32u);
  const json enrolled = calls(kEnroll);
  ASSERT_EQ(enrolled.size(), 4u);  // three tries of the helper's first call, then the second call
  for (const auto& body : enrolled) EXPECT_EQ(body, enrolled[0]);

  // Signed with the second pinned key: accepted.
  handle_ = random32();
  standin_->script({{"path", kEnroll}, {"sign", "second"}});
  auto second = enroll();
  ASSERT_TRUE(second) << second.error().debug();

  for (const json& script : {json{{"path", kEnroll}, {"sign", "wrong"}},
                             json{{"path", kEnroll}, {"force_status", "stale"}},
                             json{{"path", kEnroll}, {"force_generation", 1}}}) {
    handle_ = random32();
    standin_->script(script);
    auto refused = enroll();
    ASSERT_FALSE(refused) << script.dump();
    EXPECT_EQ(refused.error().kind(), AppError::Kind::RequiresOnlineValidation);
  }
  (void)state_->net_helper_client.with([](auto& c) { c.reset(); });
  standin_->reset();
  handle_ = random32();
  auto offline = enroll();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), AppError::Kind::RequiresOnlineValidation);
  EXPECT_EQ(calls(kEnroll).size(), 0u);
}

TEST_F(StegoSealFlowTest, CallRestartsADeadHelperAndReportsTheChannelTexts) {
  const stegoseal::StegoSealUnlockRequest request{b64(handle_), 0, "{}", "bm9uY2U="};
  const auto call = [&] {
    return stegoseal::stegoseal_call(*helper_, stegoseal::make_unlock_v3_request(request));
  };
  // A coded refusal comes back as the helper's failure text.
  standin_->script({{"path", kUnlock}, {"status", 404}, {"body", {{"code", "CARRIER_UNKNOWN"}}}});
  auto refused = call();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("CARRIER_UNKNOWN"), std::string::npos) << refused.error();
  // A server answer without its signature: the helper's own parse failure comes back.
  standin_->script({{"path", kUnlock}, {"status", 200}, {"body", {{"signed_payload", "{}"}}}});
  auto unsigned_answer = call();
  ASSERT_FALSE(unsigned_answer);
  EXPECT_NE(unsigned_answer.error().find("signature_b64"), std::string::npos)
      << unsigned_answer.error();

  // Request identifiers wrap from 4294967295 to 1, never 0.
  helper_->set_next_request_id(0xFFFFFFFFu);
  EXPECT_FALSE(call());
  EXPECT_EQ(helper_->next_request_id(), 1u);

  const std::size_t before = standin_->request_log().size();
  for (int round = 0; round < kRespawnBudget; ++round) {
    kill(helper_->pid(), SIGKILL);
    while (!helper_->helper_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto again = call();
    EXPECT_FALSE(again);  // the stand-in refuses the empty proof, but the call got there
    EXPECT_NE(again.error().find("DEVICE_PROOF_INVALID"), std::string::npos) << again.error();
  }
  EXPECT_EQ(standin_->request_log().size(), before + kRespawnBudget);
  kill(helper_->pid(), SIGKILL);
  while (!helper_->helper_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto exhausted = call();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "net-helper respawn budget exhausted");
  EXPECT_EQ(standin_->request_log().size(), before + kRespawnBudget);
}

}  // namespace
}  // namespace vk::app
