// check_for_updates end to end: software TPM, the real helper, the stand-in maker server.
#include "update_rig.hpp"

#include "vk/codec/base64.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app::update_test {
namespace {

class UpdateCheckTest : public UpdateRig {};

TEST_F(UpdateCheckTest, AvailableRecordsTheAuthorisedUpdate) {
  const auto offered = offer({{"version", "2.0.0"}, {"v14_create", true}});
  const auto answer = run(&check_for_updates_command, state_);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const std::string hash_hex = offered["artifact_hash_hex"];
  const auto& v = answer.value;
  EXPECT_EQ(v.dump().substr(0, 40), R"({"status":"Available","version":"2.0.0",)");
  EXPECT_EQ(v["releaseDate"], "");
  EXPECT_EQ(v["sizeBytes"], 0);
  EXPECT_EQ(v["newFingerprint"], hash_hex.substr(0, 8));
  EXPECT_EQ(v["currentFingerprint"].get<std::string>().size(), 8u);

  const auto stored_hash = *state_->authorized_update_artifact_hash.with([](auto& h) { return h; });
  ASSERT_TRUE(stored_hash);
  EXPECT_EQ(*stored_hash, crypto::blake3_hash(artifact_));
  EXPECT_EQ(*state_->authorized_update_size.with([](auto& s) { return s; }), artifact_.size());
  const auto info = *state_->authorized_update_info.with([](auto& i) { return i; });
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("\"release_signatures\""), std::string::npos);
  EXPECT_TRUE(state_->v14_flags_received);
  EXPECT_TRUE(state_->v14_create_allowed);
  EXPECT_FALSE(state_->v14_migrate_allowed);

  // The request the server saw: the documented members, a device proof over the challenge (the
  // stand-in checked it) and a fresh 64-digit nonce.
  const auto requests = calls("/api/v1/check-update");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["app_version"], "1.9.3");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["channel"], "stable");
  EXPECT_EQ(body["client_nonce"].get<std::string>().size(), 64u);
  EXPECT_TRUE(body["device_binding_proof"].is_string());
}

TEST_F(UpdateCheckTest, UpToDateStoresTheGrantsOnly) {
  offer({{"none", true}, {"v14_migrate", true}});
  const auto answer = run(&check_for_updates_command, state_);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"({"status":"UpToDate"})");
  EXPECT_TRUE(state_->v14_flags_received);
  EXPECT_FALSE(state_->v14_create_allowed);
  EXPECT_TRUE(state_->v14_migrate_allowed);
  EXPECT_FALSE(*state_->authorized_update_artifact_hash.with([](auto& h) { return h; }));
}

TEST_F(UpdateCheckTest, AvailableWithoutSealStoresNothing) {
  offer({{"version", "2.0.0"}, {"seal", false}});
  const auto answer = run(&check_for_updates_command, state_);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["status"], "Available");
  EXPECT_EQ(answer.value["version"], "2.0.0");
  EXPECT_FALSE(*state_->authorized_update_artifact_hash.with([](auto& h) { return h; }));
  EXPECT_FALSE(*state_->authorized_update_info.with([](auto& i) { return i; }));
}

TEST_F(UpdateCheckTest, EveryTamperedAnswerFailsVerification) {
  struct Case {
    json offer;
    bool grants_stored;  // the envelope verified, the seal or version did not
  };
  const Case cases[] = {
      {{{"tamper", "payload_key_wrong"}}, false},
      {{{"tamper", "flip_signature"}}, false},
      {{{"tamper", "nonce_other"}}, false},
      {{{"tamper", "no_envelope"}}, false},
      {{{"tamper", "available_mismatch"}}, false},
      {{{"tamper", "manifest_key_wrong"}}, true},
      {{{"tamper", "manifest_expired"}}, true},
      {{{"tamper", "manifest_other_nonce"}}, true},
      {{{"version", "1.8.6"}}, true},
      {{{"version", "1.9"}}, true},
  };
  for (const auto& c : cases) {
    state_->v14_flags_received = false;
    offer(c.offer);
    const auto answer = run(&check_for_updates_command, state_);
    ASSERT_TRUE(answer.ok) << c.offer.dump();
    EXPECT_EQ(answer.value.dump(), R"({"status":"Error","message":"Update verification failed."})")
        << c.offer.dump();
    EXPECT_EQ(state_->v14_flags_received.load(), c.grants_stored) << c.offer.dump();
    EXPECT_FALSE(*state_->authorized_update_artifact_hash.with([](auto& h) { return h; }))
        << c.offer.dump();
  }
}

TEST_F(UpdateCheckTest, RefusalAndMissingHelper) {
  standin_->script({{"path", "/api/v1/check-update"},
                    {"status", 409},
                    {"body", {{"code", "CLIENT_TOO_OLD"}, {"message", "no"}}}});
  auto answer = run(&check_for_updates_command, state_);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"({"status":"Error","message":"Server unreachable."})");

  (void)state_->net_helper_client.with([](auto& c) { c.reset(); });
  answer = run(&check_for_updates_command, state_);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"({"status":"Error","message":"Update service not available."})");
  EXPECT_EQ(calls("/api/v1/check-update").size(), 1u);
}

TEST_F(UpdateCheckTest, NoChipMeansHardwareRequiredBeforeAnyRequest) {
  hardware::testing::set_transport_policy(
      hardware::testing::fixed_transport_policy("swtpm:host=127.0.0.1,port=1"));
  hardware::discard_cached_tpm_context();
  const auto answer = run(&check_for_updates_command, state_);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(error_code(answer), "HARDWARE_REQUIRED");
  EXPECT_EQ(error_message(answer), "Hardware security required: HARDWARE_REQUIRED");
  EXPECT_TRUE(calls("/api/v1/check-update").empty());
}


// Container creation asks for the newer format's grants once, while none was received, and only
// once the session guards passed.
TEST_F(UpdateCheckTest, ContainerCreationChecksOnceWhileNoGrantWasReceived) {
  offer({{"none", true}, {"v14_create", true}});
  // A request refused only after the check (an empty location).
  const json request = {{"request",
                         {{"location", ""}, {"filename", "n"}, {"camouflage", "zip"},
                          {"size", "custom"}, {"customSizeBytes", 8 << 20},
                          {"password", "correct horse battery"}, {"enableDecoy", false}}}};
  const auto locked = run(&create_container_command, state_, std::make_shared<NoApp>(), request);
  EXPECT_EQ(error_message(locked), "Validation error: Not authenticated. Please log in first.");
  EXPECT_TRUE(calls("/api/v1/check-update").empty());

  (void)state_->is_unlocked.with([](bool& v) { v = true; });
  store_unlocked_ark(*state_, vk::memory::copy_secret_from_slice(Bytes(32, 0x42)));
  for (int i = 0; i < 2; ++i) {
    const auto answer = run(&create_container_command, state_, std::make_shared<NoApp>(), request);
    EXPECT_EQ(error_message(answer), "Validation error: Container location must not be empty");
    EXPECT_TRUE(state_->v14_flags_received);
    EXPECT_TRUE(state_->v14_create_allowed);
    EXPECT_EQ(calls("/api/v1/check-update").size(), 1u);
  }
}

}  // namespace
}  // namespace vk::app::update_test
