// A login picture made by the creation command and then used to sign in, everything through the
// dispatcher: the App Root Key backend, the carrier capability and the position-key store on a
// software TPM, the real network helper started through the launcher and the stand-in maker server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/rigs/auth_fixture.hpp"
#include "tests/rigs/pin_check_child.hpp"
#include "login_stego/login_creation.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using vk::test::kRigPassword;
using vk::test::kRigPin;

class CreatedPictureSignInTest : public vk::test::LoginPictureRig {
 protected:
  CreatedPictureSignInTest()
      : LoginPictureRig({.standin_time_scale = 1.0,
                         .sleep_on_test_clocks = false,
                         .define_counter = true,
                         .home = vk::test::AppHome::remove,
                         .creation_kdf = vk::test::kCheapCreationKdf,
                         .copy_cover = true}) {}

  bool unlocked() {
    return p().state->is_unlocked.with_even_if_poisoned([](bool v) { return v; });
  }
  Answer pin(const char* value) {
    EXPECT_TRUE(p().call("store_pin_for_derivation", {{"pin", value}}).ok);
    return p().call("derive_key_with_stored_pin");
  }
  Answer prepare(const char* password) {
    return p().call("prepare_login_stego_auth",
                    {{"carrierPath", photo_.string()}, {"password", password}});
  }
  Answer finalize(const json& id) {
    return p().call("finalize_login_stego_auth", {{"authAttemptId", id}});
  }
  // Locks, verifies the PIN and opens a sign-in attempt with the master password.
  json prepared_attempt() {
    EXPECT_TRUE(p().call("lock_app").ok);
    EXPECT_FALSE(unlocked());
    const Answer unlocked_pin = pin(kRigPin);
    EXPECT_TRUE(unlocked_pin.ok) << unlocked_pin.wire;
    const Answer prepared = prepare(kRigPassword);
    EXPECT_TRUE(prepared.ok) << prepared.wire;
    const json id = prepared.value["authAttemptId"];
    EXPECT_TRUE(id.is_string() &&
                std::regex_match(id.get<std::string>(), std::regex("^[0-9a-f]{64}$")))
        << prepared.wire;
    EXPECT_FALSE(unlocked());
    return id;
  }
};

TEST_F(CreatedPictureSignInTest, CreatedPictureSignsInAndKeepsWhatTheVaultSaves) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  const Answer made = create_login_picture(photo_, photo_);
  ASSERT_TRUE(made.ok) << made.wire;
  {
    std::lock_guard lock(p().app->mutex);
    std::vector<std::string> phases;
    for (const auto& [name, payload] : p().app->events) {
      if (name == kCreationPhaseEvent) phases.push_back(payload.get<std::string>());
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"photo", "password", "chip", "server", "embed"}));
  }
  const Answer analysed = p().call("analyze_carrier", {{"path", photo_.string()}});
  ASSERT_TRUE(analysed.ok) << analysed.wire;
  EXPECT_EQ(analysed.value["existingPayloadKind"], "loginStego");

  // Signed in with the picture just made: the stored position key opens it after a lock.
  const json first = prepared_attempt();
  // A second prepare replaces the attempt; the first id is stale from then on.
  const Answer again = prepare(kRigPassword);
  ASSERT_TRUE(again.ok) << again.wire;
  const json id = again.value["authAttemptId"];
  EXPECT_NE(first, id);
  EXPECT_EQ(again.value["isDecoyMode"], false);
  EXPECT_EQ(again.value["primaryTrustRootKind"], "platform_hsm");
  expect_failure(finalize(first), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");
  const Answer done = finalize(id);
  ASSERT_TRUE(done.ok) << done.wire;
  EXPECT_EQ(done.value["success"], true);
  EXPECT_TRUE(unlocked());
  expect_failure(finalize(id), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");
  EXPECT_TRUE(unlocked());

  // The vault works: an entry saved into the picture is found, and is still there after the
  // next sign-in.
  const Answer created = p().call(
      "create_entry", {{"request",
                        {{"name", "Mail"},
                         {"username", "alice"},
                         {"password", "Correct-Horse-9"},
                         {"url", "https://mail.example.com"},
                         {"category", "login"},
                         {"notes", nullptr}}}});
  ASSERT_TRUE(created.ok) << created.wire;
  const std::string entry_id = created.value["id"];
  const auto find_mail = [&] {
    const Answer found = p().call("search_entries", {{"query", "mail"}});
    EXPECT_TRUE(found.ok) << found.wire;
    return found.value.is_array() && found.value.size() == 1 && found.value[0]["id"] == entry_id;
  };
  EXPECT_TRUE(find_mail());

  const json next = prepared_attempt();
  const Answer reopened = finalize(next);
  ASSERT_TRUE(reopened.ok) << reopened.wire;
  EXPECT_TRUE(find_mail());
  const Answer secret = p().call("get_entry_password", {{"id", entry_id}});
  ASSERT_TRUE(secret.ok) << secret.wire;
  EXPECT_EQ(secret.value, "Correct-Horse-9");
  struct stat st {};
  ASSERT_EQ(::stat(photo_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What the audit counts since the last sign-in is the wrong PINs alone, never an accepted PIN
// whose sign-in did not finish: not one left at the password (a wrong password after the right
// PIN), nor one whose program ended after the PIN was accepted, before the sign-in's success was
// recorded. A PIN check ended before its answer stays counted as a wrong PIN. Before, every
// accepted PIN but the one of the finishing sign-in counted as a failure, since each PIN steps
// the chip's counter before it is examined.
TEST_F(CreatedPictureSignInTest, TheAuditCountsWrongPinsNeverAnAcceptedOne) {
  const auto waits_on_test_clocks = [this] {
    p().state->clock.sleep = [this](std::chrono::nanoseconds d) { clocks_.pass(d); };
  };
  waits_on_test_clocks();
  const auto lockout_failures = [this] {
    const Answer status = p().call("get_lockout_status");
    EXPECT_TRUE(status.ok) << status.wire;
    return status.value.value("failedAttempts", std::uint32_t{99});
  };
  const auto audited_failures = [this] {
    const Answer audit = p().call("get_security_audit");
    EXPECT_TRUE(audit.ok && audit.value.is_object()) << audit.wire;
    return audit.value.value("failedAttemptsSinceLastLogin", std::uint32_t{99});
  };
  const auto sign_in = [&] {
    const json id = prepared_attempt();
    const Answer done = finalize(id);
    ASSERT_TRUE(done.ok) << done.wire;
  };
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  const Answer made = create_login_picture(photo_, photo_);
  ASSERT_TRUE(made.ok) << made.wire;
  ASSERT_TRUE(p().call("lock_app").ok);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pin(kRigPin).ok);
    EXPECT_FALSE(prepare("not the master password").ok);
    EXPECT_EQ(lockout_failures(), 0u);
    ASSERT_TRUE(p().call("lock_app").ok);
  }
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_EQ(audited_failures(), 0u);

  // Two wrong PINs, then the right one in a program of its own that ends after it or is killed
  // during its check; then a new start signs in.
  const struct {
    const char* what;
    std::string_view stop;
    int status;
    std::uint32_t since_accepted;  // what the lockout counts after the new start
    std::uint32_t audited;
  } ends[] = {
      {"ended after the PIN was accepted", {}, 0, 0, 2},
      {"killed before the PIN's answer", vk::hardware::pin_check::kAnswered,
       vk::hardware::testing::kPinCheckStopStatus, 3, 3},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.what);
    ASSERT_TRUE(p().call("lock_app").ok);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(pin("975310").ok);
    stop_program();
    EXPECT_EQ(check_pin_in_child(clocks_, kRigPin, end.stop), end.status);
    ASSERT_NO_FATAL_FAILURE(start_program());
    waits_on_test_clocks();
    EXPECT_EQ(lockout_failures(), end.since_accepted);
    ASSERT_NO_FATAL_FAILURE(sign_in());
    EXPECT_EQ(audited_failures(), end.audited);
  }
}

}  // namespace
}  // namespace vk::app::test
