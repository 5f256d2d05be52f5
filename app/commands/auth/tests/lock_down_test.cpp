// The clipboard service over an in-memory clipboard, the text events, and the reports and
// refusals of the lockout and audit commands.
#include "vk/app/lock_down.hpp"
#include "tests/rigs/auth_fixture.hpp"

namespace vk::app::test {
namespace {

TEST(ClipboardServiceTest, OnlyTheRememberedSecretIsTakenOff) {
  auto board = std::make_shared<MemoryClipboardBoard>();
  auto service = memory_clipboard_service(board);
  // Never used: nothing is opened.
  clear_clipboard_serialized(*service);
  EXPECT_EQ(board->opens, 0);

  ASSERT_TRUE(service->copy_secret("s3cret"));
  EXPECT_EQ(board->text, "s3cret");
  EXPECT_TRUE(board->secret_hint);
  clear_clipboard_serialized(*service);
  EXPECT_EQ(board->text, "");
  EXPECT_FALSE(service->remembers_secret());

  // A longer text that starts with the secret is not the secret.
  ASSERT_TRUE(service->copy_secret("s3cret"));
  board->text = "s3cret and more";
  clear_clipboard_serialized(*service);
  EXPECT_EQ(board->text, "s3cret and more");
  EXPECT_EQ(board->opens, 1);  // the handle is kept
}

TEST(ClipboardServiceTest, ExitClosesForGoodAndTheLastReferenceReleasesTheHandle) {
  auto board = std::make_shared<MemoryClipboardBoard>();
  auto service = memory_clipboard_service(board);
  ASSERT_TRUE(service->copy_secret("s3cret"));
  auto shared = service->shared();
  shut_down_clipboard_at_exit(*service);
  EXPECT_EQ(board->text, "");
  EXPECT_EQ(board->closes, 1);
  board->text = "s3cret";
  clear_clipboard_if_ours(shared, "s3cret");
  EXPECT_EQ(board->text, "s3cret");
  EXPECT_EQ(service->copy_secret("x").error(), "Clipboard has been shut down");

  // A service dropped while it remembers a secret: the handle is shut down, the clipboard kept.
  auto other_board = std::make_shared<MemoryClipboardBoard>();
  {
    auto other = memory_clipboard_service(other_board);
    ASSERT_TRUE(other->copy_secret("kept"));
  }
  EXPECT_EQ(other_board->closes, 1);
  EXPECT_EQ(other_board->text, "kept");
}

// A short secret lives inside the string object itself, beside the service's other members;
// clearing or shutting down must leave none of its characters there.
TEST(ClipboardServiceTest, AShortSecretLeavesNoTraceInTheService) {
  const auto traces = [](ClipboardService& service, std::string_view needle) {
    auto guard = service.shared()->inner.lock();
    const auto* bytes = reinterpret_cast<const char*>(&*guard);
    return std::string_view(bytes, sizeof(ClipboardInner)).find(needle) != std::string_view::npos;
  };
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "exit" : "clear");
    auto board = std::make_shared<MemoryClipboardBoard>();
    auto service = memory_clipboard_service(board);
    ASSERT_TRUE(service->copy_secret("Zq7#pW2x"));
    ASSERT_TRUE(traces(*service, "q7#pW2x"));
    if (at_exit) {
      shut_down_clipboard_at_exit(*service);
    } else {
      clear_clipboard_serialized(*service);
    }
    EXPECT_FALSE(traces(*service, "q7#pW2x"));
  }
}

TEST(TextEventTest, NamesAreCheckedBeforeTheEventLeaves) {
  RecordingApp app;
  ASSERT_TRUE(emit_text_event(app, "app-locked", "auto_lock"));
  ASSERT_TRUE(emit_text_event(app, "login-stego-creation-phase", "embedding"));
  ASSERT_TRUE(emit_text_event(app, "hw:key-state/x_1", ""));
  for (const char* bad : {"", "app locked", "app-locked\n", "\xc3\xa4", "a.b", "a\"b"}) {
    EXPECT_FALSE(emit_text_event(app, bad, "x")) << bad;
  }
  ASSERT_EQ(app.events.size(), 3u);
  EXPECT_EQ(app.events[0].first, "app-locked");
  EXPECT_EQ(app.events[0].second, json("auto_lock"));
}

class LockoutCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<FakeCounter>();
    vk::hardware::testing::install_counter_backend_override(counter_);
    auto backend = std::make_unique<ScriptedArkBackend>();
    backend_ = backend.get();
    program_ = std::make_unique<Program>(std::move(backend), clocks_);
    ASSERT_TRUE(set_up_pin_with_memory_sealing(*program_, "135790").ok);
  }
  void TearDown() override { vk::hardware::reset_hardware_globals(); }
  ManualClocks clocks_;
  std::shared_ptr<FakeCounter> counter_;
  ScriptedArkBackend* backend_ = nullptr;
  std::unique_ptr<Program> program_;
};

TEST_F(LockoutCommandsTest, StatusNeedsTheCounterExceptInADecoySession) {
  counter_->broken = true;
  expect_failure(program_->call("get_lockout_status"), "HARDWARE_REQUIRED",
                 "Hardware security required: Hardware counter unavailable. Please enable a "
                 "system passcode.");
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  EXPECT_EQ(program_->call("get_lockout_status").wire,
            R"({"isLocked":false,"failedAttempts":0,"remainingSeconds":0,"hardwareCounter":0})");
}

TEST_F(LockoutCommandsTest, ResetNeedsTheOpenVaultAndClearsTheMemoryRecord) {
  // PIN entered (set-up leaves the key), vault not open.
  expect_failure(program_->call("reset_lockout"), "VALIDATION_ERROR",
                 "Validation error: Lockout reset requires a fully authenticated session.");
  (void)program_->state->is_unlocked.with([](bool& v) { v = true; });
  (void)program_->state->lockout.with([](LockoutState& l) { l.failures = 3; });
  EXPECT_TRUE(program_->call("reset_lockout").value.is_null());
  EXPECT_EQ(
      program_->state->lockout.with_even_if_poisoned([](LockoutState& l) { return l.failures; }),
      0u);
  // While a lockout runs the guard refuses first.
  (void)program_->state->lockout.with([&](LockoutState& l) {
    l.failures = 6;
    l.boot_until = BootInstant{} + std::chrono::nanoseconds(clocks_.boot_ns.load()) + 100s;
  });
  expect_failure(program_->call("reset_lockout"), "VALIDATION_ERROR",
                 "Validation error: Locked for 100 more seconds.");
  // After a lock (no PIN since) the key is missing.
  (void)program_->state->lockout.with([](LockoutState& l) { l = LockoutState{}; });
  ASSERT_TRUE(program_->call("lock_app").ok);
  expect_failure(program_->call("reset_lockout"), "VALIDATION_ERROR",
                 "Validation error: PIN verification required before this operation.");
}

TEST_F(LockoutCommandsTest, AuditReportsStayQuietWhenTheGuardRefuses) {
  (void)program_->state->security_audit.with([](auto& a) {
    a = SecurityAuditRecord{5, 4, 1, false};
  });
  EXPECT_TRUE(program_->call("get_security_audit").value.is_null());
  expect_failure(program_->call("clear_security_audit"), "VALIDATION_ERROR",
                 "Validation error: Not authenticated. Please log in first.");
  (void)program_->state->is_unlocked.with([](bool& v) { v = true; });
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  EXPECT_TRUE(program_->call("get_security_audit").value.is_null());
  EXPECT_TRUE(program_->call("clear_security_audit").value.is_null());
  EXPECT_TRUE(
      program_->state->security_audit.with_even_if_poisoned([](auto& a) { return a.has_value(); }));
}

TEST_F(LockoutCommandsTest, PoisonedMembersFailOrReadAsFalseAsDocumented) {
  const auto poison = [](auto& member) {
    try {
      member.with([](auto&) -> int { throw std::runtime_error("poison"); });
    } catch (const std::runtime_error&) {
    }
  };
  poison(program_->state->pin_verified);  // the set-up pending flag reads as false
  Answer route = program_->call("resolve_route", {{"path", "/unlock"}});
  ASSERT_TRUE(route.ok);
  EXPECT_EQ(route.value["reason"], "pin_verified_vault_locked");
  poison(program_->state->stego_vault);
  expect_failure(program_->call("resolve_route", {{"path", "/"}}), "INTERNAL_ERROR",
                 "An internal error occurred");
  poison(program_->state->is_decoy_session);
  expect_failure(program_->call("get_app_state"), "INTERNAL_ERROR", "An internal error occurred");
  // The manager poisoned: no PIN is configured as far as the routes are concerned.
  poison(program_->state->ark_manager);
  EXPECT_TRUE(program_->call("get_runtime_access_state").ok);
  EXPECT_TRUE(program_->call("lock_app").value.is_null());
}

TEST_F(LockoutCommandsTest, WithoutAChipTheTrustRootIsUnavailableAndNothingIsChosen) {
  // A transport that reaches nothing.
  vk::hardware::testing::set_transport_policy(
      vk::hardware::testing::fixed_transport_policy("swtpm:host=127.0.0.1,port=1"));
  vk::hardware::discard_cached_tpm_context();
  const Answer options = program_->call("get_trust_root_options");
  ASSERT_TRUE(options.ok) << options.value.dump();
  EXPECT_EQ(options.wire,
            R"({"options":[{"kind":"platform_hsm","label":"setup.trust_root.platform_hsm.label",)"
            R"("available":false,"reason":"setup.trust_root.platform_hsm.unavailable",)"
            R"("selected":false,"isBeta":false}],"recommendedKind":"platform_hsm"})");
  expect_failure(program_->call("set_primary_trust_root", {{"kind", "\u00a0platform_hsm\t"}}),
                 "VALIDATION_ERROR",
                 "Validation error: TPM/Secure Enclave is not available on this device.");
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  expect_failure(program_->call("set_primary_trust_root", {{"kind", "platform_hsm"}}),
                 "VALIDATION_ERROR", "Validation error: Operation unavailable.");
  EXPECT_FALSE(program_->state->pending_primary_trust_root.with_even_if_poisoned(
      [](auto& v) { return v.has_value(); }));
  // The requirements of an unopened login picture.
  EXPECT_EQ(program_->call("get_pre_unlock_requirements").wire,
            R"({"mobileRequired":false,"hardwareRequired":false,"primaryTrustRootKind":null})");
  vk::hardware::discard_cached_tpm_context();
  vk::hardware::testing::set_transport_policy(nullptr);
}

}  // namespace
}  // namespace vk::app::test
