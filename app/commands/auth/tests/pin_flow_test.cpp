// The PIN commands through the dispatcher with a scripted App Root Key backend, a counter in
// memory and clocks moved by hand.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include "auth/route.hpp"
#include "services/sign_in/session_keys.hpp"
#include "tests/rigs/auth_fixture.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/app/session_guards.hpp"

namespace vk::app::test {
namespace {

constexpr std::string_view kGoodPin = "135790";
constexpr std::string_view kNoPin =
    "Validation error: No PIN stored or PIN expired. Please re-enter your PIN.";

std::string locked_text(std::uint64_t secs) {
  return "Validation error: Locked out for " + std::to_string(secs) + " seconds";
}

class PinFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<FakeCounter>();
    vk::hardware::testing::install_counter_backend_override(counter_);
    auto backend = std::make_unique<ScriptedArkBackend>();
    backend_ = backend.get();
    program_ = std::make_unique<Program>(std::move(backend), clocks_);
  }
  void TearDown() override { vk::hardware::reset_hardware_globals(); }

  // The backend as a first set-up leaves it, then locked.
  void set_up_pin() {
    ASSERT_TRUE(set_up_pin_with_memory_sealing(*program_, kGoodPin).ok);
    ASSERT_TRUE(program_->call("lock_app").ok);
    vk::hardware::testing::install_counter_backend_override(counter_);  // the lock empties it
  }
  Answer unlock_with(std::string_view pin) {
    const Answer stored = program_->call("store_pin_for_derivation", {{"pin", pin}});
    EXPECT_TRUE(stored.ok) << stored.value.dump();
    return program_->call("derive_key_with_stored_pin");
  }
  LockoutState lockout() {
    LockoutState out;
    program_->state->lockout.with_even_if_poisoned([&](LockoutState& l) { out = l; });
    return out;
  }

  ManualClocks clocks_;
  std::shared_ptr<FakeCounter> counter_;
  ScriptedArkBackend* backend_ = nullptr;
  std::unique_ptr<Program> program_;
};

TEST_F(PinFlowTest, WrongPinsFollowTheScheduleAndARunningLockoutRefusesBeforeTheBackend) {
  set_up_pin();
  const std::map<int, std::uint64_t> locks = {{6, 300}, {11, 900}, {16, 3600}, {21, 86400}};
  for (int n = 1; n <= 22; ++n) {
    SCOPED_TRACE(n);
    const Answer a = unlock_with("246801");
    const std::uint64_t expected = n >= 21 ? 86400 : lockout_schedule_secs(n);
    if (expected == 0) {
      expect_failure(a, "INTERNAL_ERROR", "An internal error occurred");
    } else {
      expect_failure(a, "VALIDATION_ERROR", locked_text(expected));
      if (locks.contains(n)) {
        EXPECT_EQ(expected, locks.at(n));
      }
      // During the lockout the right PIN is refused and nothing reaches the backend or counts.
      const int calls = backend_->unlock_calls;
      const auto chip = counter_->value.load();
      clocks_.pass(10s);
      expect_failure(unlock_with(kGoodPin), "VALIDATION_ERROR", locked_text(expected - 10));
      EXPECT_EQ(backend_->unlock_calls, calls);
      EXPECT_EQ(counter_->value.load(), chip);
      EXPECT_EQ(lockout().failures, static_cast<std::uint32_t>(n));
      clocks_.pass(std::chrono::seconds(expected - 10));
    }
  }
  // Without a login payload every wrong PIN still moved the chip's counter on.
  EXPECT_EQ(counter_->value.load(), 122u);
  const Answer opened = unlock_with(kGoodPin);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(lockout().failures, 0u);
}

TEST_F(PinFlowTest, OnlyTheBootClockEndsALockout) {
  set_up_pin();
  for (int n = 0; n < 6; ++n) (void)unlock_with("246801");
  // The wall clock a day ahead: still locked, for the whole schedule step.
  clocks_.wall_secs += 86400;
  Answer status = program_->call("get_lockout_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value, json({{"isLocked", true},
                                {"failedAttempts", 6},
                                {"remainingSeconds", 300},
                                {"hardwareCounter", 106}}));
  expect_failure(unlock_with(kGoodPin), "VALIDATION_ERROR", locked_text(300));
  // The wall clock a day back: the boot clock still decides.
  clocks_.wall_secs -= 2 * 86400;
  clocks_.boot_ns += std::chrono::nanoseconds(299s).count();
  expect_failure(unlock_with(kGoodPin), "VALIDATION_ERROR", locked_text(1));
  // In the last second the lockout runs with 0 whole seconds left.
  clocks_.boot_ns += std::chrono::nanoseconds(500ms).count();
  status = program_->call("get_lockout_status");
  EXPECT_EQ(status.value["isLocked"], true);
  EXPECT_EQ(status.value["remainingSeconds"], 0);
  clocks_.boot_ns += std::chrono::nanoseconds(500ms).count();
  status = program_->call("get_lockout_status");
  EXPECT_EQ(status.value["isLocked"], false);
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
}

TEST_F(PinFlowTest, TheBackendsOwnLockoutIsALockoutEverywhere) {
  set_up_pin();
  // The backend's record: five failures 100 s ago (the backend's 300 s rule).
  backend_->blob->failed_attempts = 5;
  backend_->blob->last_failed_at = static_cast<std::uint64_t>(clocks_.wall_secs.load()) - 100;
  const int calls = backend_->unlock_calls;
  expect_failure(unlock_with(kGoodPin), "VALIDATION_ERROR", locked_text(200));
  EXPECT_EQ(backend_->unlock_calls, calls);
  EXPECT_EQ(lockout().failures, 0u);
  const Answer status = program_->call("get_lockout_status");
  EXPECT_EQ(status.value["isLocked"], true);
  EXPECT_EQ(status.value["remainingSeconds"], 200);
  auto guard = check_tamper_and_lockout(*program_->state);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "Locked for 200 more seconds.");
  // Mirrored on the boot clock: a wall clock moved on does not end it.
  clocks_.wall_secs += 1000;
  expect_failure(unlock_with(kGoodPin), "VALIDATION_ERROR", locked_text(200));
  clocks_.boot_ns += std::chrono::nanoseconds(200s).count();
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
}

// Every PIN is counted on the chip before it is checked, so a counter that cannot count refuses
// the check itself, the right PIN as well as a wrong one: otherwise the answers would tell a right
// PIN from a wrong one without either being counted.
TEST_F(PinFlowTest, AnUnreadableCounterRefusesThePinCheck) {
  set_up_pin();
  counter_->broken = true;
  for (const std::string_view pin : {std::string_view("246801"), kGoodPin}) {
    SCOPED_TRACE(std::string(pin));
    expect_failure(unlock_with(pin), "HARDWARE_REQUIRED",
                   "Hardware security required: Hardware counter unavailable. Please enable a "
                   "system passcode.");
  }
  EXPECT_EQ(lockout().failures, 0u);
  counter_->broken = false;
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
}

TEST_F(PinFlowTest, KeptPinLivesSixtySecondsAndIsTakenOnce) {
  set_up_pin();
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", kGoodPin}}).ok);
  clocks_.pass(60s);
  ASSERT_TRUE(program_->call("derive_key_with_stored_pin").ok);
  expect_failure(program_->call("derive_key_with_stored_pin"), "VALIDATION_ERROR", kNoPin);

  ASSERT_TRUE(program_->call("lock_app").ok);
  vk::hardware::testing::install_counter_backend_override(counter_);  // the lock empties it
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", kGoodPin}}).ok);
  clocks_.pass(60s + 1ns);
  expect_failure(program_->call("derive_key_with_stored_pin"), "VALIDATION_ERROR", kNoPin);

  // Storing twice keeps the second; clearing forgets it.
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", "000000"}}).ok);
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", kGoodPin}}).ok);
  ASSERT_TRUE(program_->call("derive_key_with_stored_pin").ok);
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", kGoodPin}}).ok);
  EXPECT_TRUE(program_->call("clear_pending_pin").value.is_null());
  expect_failure(program_->call("derive_key_with_stored_pin"), "VALIDATION_ERROR", kNoPin);
}

TEST_F(PinFlowTest, BadPinInputIsRefusedAndKeepsNothing) {
  struct Case {
    json pin;
    std::string message;  // empty: accepted
  };
  const std::string nul_pin(
      "12\0"
      "45",
      5);
  const std::vector<Case> cases = {
      {"1234", ""},
      {"1234567890123456", ""},
      {"123", "Validation error: PIN must be 4-16 digits"},
      {"12345678901234567", "Validation error: PIN must be 4-16 digits"},
      {"12a4", "Validation error: PIN must contain only digits"},
      {"\u0661\u0662\u0663\u0664", "Validation error: PIN must contain only digits"},
      {nul_pin, "Validation error: PIN must contain only digits"},
      {" 1234", "Validation error: PIN must contain only digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin.dump());
    ASSERT_TRUE(program_->call("clear_pending_pin").ok);
    const Answer a = program_->call("store_pin_for_derivation", {{"pin", c.pin}});
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok);
      EXPECT_TRUE(program_->state->pending_pin.with_even_if_poisoned(
          [](auto& p) { return p.has_value(); }));
    } else {
      expect_failure(a, "VALIDATION_ERROR", c.message);
      EXPECT_FALSE(program_->state->pending_pin.with_even_if_poisoned(
          [](auto& p) { return p.has_value(); }));
    }
  }
  // Arguments of the wrong kind are the dispatcher's plain-text refusal.
  for (const json& args : {json::object(), json{{"pin", 1234}}, json{{"pin", nullptr}}}) {
    const Answer a = program_->call("store_pin_for_derivation", args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_TRUE(
        a.value.get<std::string>().starts_with("invalid args `pin` for command "
                                               "`store_pin_for_derivation`"));
  }
}

TEST_F(PinFlowTest, NewPinPolicyAndFormatCheck) {
  struct Case {
    std::string pin;
    bool valid;
    json reason;
  };
  const std::vector<Case> cases = {
      {"", false, nullptr},
      {"13579", false, "PIN must have at least 6 digits"},
      {"135792468", false, "PIN must have at most 8 digits"},
      {"13579a1", false, "PIN must contain digits only"},
      {"12a4", false, "PIN must have at least 6 digits"},
      {"\u0661\u0662\u0663\u0664", false, "PIN must contain digits only"},
      {"777777", false, "Too simple \u2014 no sequences or repetitions"},
      {"123456", false, "Too simple \u2014 no sequences or repetitions"},
      {"87654321", false, "Too simple \u2014 no sequences or repetitions"},
      {"135790", true, nullptr},
      {"789012", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    const Answer a = program_->call("validate_new_pin_policy", {{"pin", c.pin}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(
        a.value.dump(),
        json({{"valid", c.valid}, {"reason", c.reason}, {"minDigits", 6}, {"maxDigits", 8}}).dump())
        << "keys in order: valid, reason, minDigits, maxDigits";
  }
  // Before a PIN exists the format check refuses; afterwards it checks 6 to 8 digits only.
  expect_failure(program_->call("validate_pin_format", {{"pin", "123456"}}), "INTERNAL_ERROR",
                 "An internal error occurred");
  set_up_pin();
  EXPECT_EQ(program_->call("validate_pin_format", {{"pin", "123456"}}).value, true);
  EXPECT_EQ(program_->call("validate_pin_format", {{"pin", "12345"}}).value, false);
}

TEST_F(PinFlowTest, PinChangeChecksTheFormsThenLocksAndClearsTheClipboard) {
  set_up_pin();
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
  (void)program_->state->is_unlocked.with([](bool& v) { v = true; });
  struct Case {
    std::string old_pin, new_pin, message;
  };
  const std::vector<Case> cases = {
      {"12345678901234567", "246813", "Validation error: PIN too long (max 16 chars, got 17)"},
      {"135790", "123", "Validation error: PIN must be at least 4 characters"},
      {"", "246813", "Validation error: PIN must be at least 4 characters"},
      {std::string("1\0"
                   "2",
                   3),
       "246813", "Validation error: PIN contains invalid characters (null byte)"},
      {"13a790", "246813", "Validation error: PIN must contain only digits"},
      {"999999", "246813", "An internal error occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Answer a = program_->call("change_pin", {{"oldPin", c.old_pin}, {"newPin", c.new_pin}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), c.message);
    EXPECT_EQ(backend_->pin, kGoodPin);
  }
  // In a decoy session nothing reaches the backend.
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  expect_failure(program_->call("change_pin", {{"oldPin", kGoodPin}, {"newPin", "246813"}}),
                 "VALIDATION_ERROR", "Validation error: Operation unavailable.");
  (void)program_->state->is_decoy_session.with([](bool& v) { v = false; });
  EXPECT_EQ(backend_->pin, kGoodPin);

  ASSERT_TRUE(program_->clipboard->copy_secret("copied-secret"));
  const Answer changed = program_->call("change_pin", {{"oldPin", kGoodPin}, {"newPin", "246813"}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_TRUE(changed.value.is_null());
  EXPECT_EQ(program_->board->text, "");
  EXPECT_FALSE(program_->clipboard->remembers_secret());
  EXPECT_FALSE(program_->state->is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));
  EXPECT_FALSE(is_pin_verified(*program_->state));
  vk::hardware::testing::install_counter_backend_override(counter_);
  EXPECT_FALSE(unlock_with(kGoodPin).ok);
  EXPECT_TRUE(unlock_with("246813").ok);
}

TEST_F(PinFlowTest, LockAppWipesAndTakesOnlyTheProgramsSecretOffTheClipboard) {
  set_up_pin();
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
  ASSERT_TRUE(program_->clipboard->copy_secret("copied-secret"));
  {
    std::lock_guard lock(program_->board->mutex);
    program_->board->text = "the user's own text";
  }
  EXPECT_TRUE(program_->call("lock_app").value.is_null());
  EXPECT_EQ(program_->board->text, "the user's own text");
  EXPECT_FALSE(program_->clipboard->remembers_secret());
  EXPECT_FALSE(is_pin_verified(*program_->state));
  EXPECT_EQ(program_->call("resolve_route", {{"path", "/"}}).value["reason"], "pin_not_verified");
  // Locking a locked program answers null as well.
  EXPECT_TRUE(program_->call("lock_app").value.is_null());
}

TEST_F(PinFlowTest, DecoyClassicalKeyIsTheAppRootKeyAndHydraKeysAreMadeOnce) {
  set_up_pin();
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  const Answer opened = unlock_with(kGoodPin);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["hydraInitialized"], true);
  EXPECT_EQ(opened.value["hardwareKeyRequired"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : opened.value.items()) keys.push_back(k);
  std::vector<std::uint8_t> classical, kem, dsa;
  program_->state->crypto.with_even_if_poisoned([&](SessionKeyMaterial& m) {
    ASSERT_TRUE(m.classical_key);
    classical.assign(m.classical_key->bytes().begin(), m.classical_key->bytes().end());
    kem = m.kem_public_key;
    dsa = m.dsa_public_key;
  });
  EXPECT_EQ(classical, backend_->ark_bytes());
  EXPECT_EQ(kem.size(), 1568u);
  EXPECT_EQ(dsa.size(), 2592u);
  ASSERT_EQ(ensure_hydra_keys(*program_->state), true);
  program_->state->crypto.with_even_if_poisoned([&](SessionKeyMaterial& m) {
    EXPECT_EQ(m.kem_public_key, kem);
    EXPECT_EQ(m.dsa_public_key, dsa);
    ASSERT_TRUE(m.kem_secret_key && m.dsa_secret_key);
    EXPECT_EQ(m.kem_secret_key->size(), 3168u);
    EXPECT_EQ(m.dsa_secret_key->size(), 4896u);
  });
  // After a wipe the next unlock makes new pairs.
  ASSERT_TRUE(program_->call("lock_app").ok);
  vk::hardware::testing::install_counter_backend_override(counter_);
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
  program_->state->crypto.with_even_if_poisoned(
      [&](SessionKeyMaterial& m) { EXPECT_NE(m.kem_public_key, kem); });
}

TEST(ClassicalSessionKey, FoldsTheSealSecretOnlyForASealedLoginWithASealedKey) {
  const SecretBuffer root = vk::memory::copy_secret_from_slice(std::string(32, 'R'));
  const std::optional<SecretBuffer> seal = vk::memory::copy_secret_from_slice(std::string(32, 'S'));
  const std::optional<SecretBuffer> none;
  const auto bytes = [](const SecretBuffer& b) {
    return std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
  };
  const std::vector<std::uint8_t> plain = bytes(root);
  EXPECT_EQ(bytes(*derive_classical_session_key(root, true, true, true, seal)), plain);
  EXPECT_EQ(bytes(*derive_classical_session_key(root, false, true, false, seal)), plain);
  EXPECT_EQ(bytes(*derive_classical_session_key(root, false, false, true, none)), plain);
  const auto folded = derive_classical_session_key(root, false, true, true, seal);
  ASSERT_TRUE(folded);
  EXPECT_NE(bytes(*folded), plain);
  EXPECT_EQ(folded->size(), 32u);
  const auto missing = derive_classical_session_key(root, false, true, true, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "FIDO2 sealing active but seal secret unavailable");
}

TEST(RouteTable, EveryPhaseAllowsItsOwnPagesOnly) {
  const RouteFlags first{};
  const RouteFlags pending{true, true, false, true, false};
  const RouteFlags not_verified{true, false, false, false, true};
  const RouteFlags verified_locked{true, true, false, false, true};
  const RouteFlags no_plane{true, true, true, false, false};
  const RouteFlags unlocked{true, true, true, false, true};
  const RouteFlags first_unlocked{false, false, true, false, true};
  struct Case {
    RouteFlags flags;
    std::string path;
    bool allowed;
    std::string target;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {first, "/setup", true, "/setup", "pin_not_configured"},
      {first, "/dashboard", false, "/setup", "pin_not_configured"},
      {first, "", false, "/setup", "pin_not_configured"},
      {first_unlocked, "/setup", true, "/setup", "pin_not_configured"},
      {pending, "/setup", true, "/", "pending_login_stego_setup"},
      {pending, "/", true, "/", "pending_login_stego_setup"},
      {pending, "", true, "/", "pending_login_stego_setup"},
      {pending, "/unlock", false, "/", "pending_login_stego_setup"},
      {pending, "/setup/", false, "/", "pending_login_stego_setup"},
      {not_verified, "/unlock", true, "/unlock", "pin_not_verified"},
      {not_verified, "/unlock/recovery-phrase", true, "/unlock", "pin_not_verified"},
      {not_verified, "/unlocking", true, "/unlock", "pin_not_verified"},
      {not_verified, "/unlocking/x", false, "/unlock", "pin_not_verified"},
      {not_verified, "/unlockx", false, "/unlock", "pin_not_verified"},
      {not_verified, "/", false, "/unlock", "pin_not_verified"},
      {verified_locked, "/", true, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlocking", true, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock", false, "/", "pin_verified_vault_locked"},
      // The words page works only while a sign-in waits for its security key: after the PIN.
      {verified_locked, "/unlock/recovery-phrase", true, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock/recovery-phrase/", false, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock/recovery-phrase/x", false, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock/recovery", false, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock/Recovery-Phrase", false, "/", "pin_verified_vault_locked"},
      {verified_locked, "/unlock/other", false, "/", "pin_verified_vault_locked"},
      {pending, "/unlock/recovery-phrase", false, "/", "pending_login_stego_setup"},
      {first, "/unlock/recovery-phrase", false, "/setup", "pin_not_configured"},
      {no_plane, "/unlock/recovery-phrase", false, "/dashboard/tresore",
       "vault_unlocked_without_entry_plane"},
      {unlocked, "/unlock/recovery-phrase", false, "/dashboard", "vault_unlocked"},
      {no_plane, "/dashboard/tresore", true, "/dashboard/tresore",
       "vault_unlocked_without_entry_plane"},
      {no_plane, "/dashboard/files/preview", true, "/dashboard/tresore",
       "vault_unlocked_without_entry_plane"},
      {no_plane, "/dashboard", false, "/dashboard/tresore", "vault_unlocked_without_entry_plane"},
      {no_plane, "/settings", false, "/dashboard/tresore", "vault_unlocked_without_entry_plane"},
      {unlocked, "/dashboard", true, "/dashboard", "vault_unlocked"},
      {unlocked, "/dashboard/", true, "/dashboard", "vault_unlocked"},
      {unlocked, "/dashboard/entries/7", true, "/dashboard", "vault_unlocked"},
      {unlocked, "/settings", true, "/dashboard", "vault_unlocked"},
      {unlocked, "/Dashboard", false, "/dashboard", "vault_unlocked"},
      {unlocked, "//", false, "/dashboard", "vault_unlocked"},
      {unlocked, "/", false, "/dashboard", "vault_unlocked"},
      {unlocked, "/unlock", false, "/dashboard", "vault_unlocked"},
      {unlocked, "/dashboard?x=1", false, "/dashboard", "vault_unlocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.reason);
    const RouteDecision d = decide_route(c.path, c.flags);
    EXPECT_EQ(d.allow_current, c.allowed);
    EXPECT_EQ(d.target_path, c.target);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST_F(PinFlowTest, SessionReportsThroughTheDispatcher) {
  EXPECT_EQ(program_->call("get_runtime_access_state").wire,
            R"({"mode":"normal","writeAllowed":true,"reason":null})");
  EXPECT_EQ(program_->call("check_session").wire,
            R"({"isAuthenticated":false,"sessionAgeSeconds":null})");
  EXPECT_TRUE(program_->call("get_session_info").value.is_null());
  EXPECT_EQ(
      program_->call("get_app_state").wire,
      R"({"pinConfigured":false,"pinVerified":false,"vaultUnlocked":false,"isDecoySession":false})");
  set_up_pin();
  ASSERT_TRUE(unlock_with(kGoodPin).ok);
  auto& state = *program_->state;
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  (void)state.session.with([&](std::optional<LoginSession>& s) {
    s.emplace();
    s->started_at = static_cast<std::uint64_t>(clocks_.wall_secs.load()) - 90;
    s->hardware_key_used = true;
  });
  EXPECT_EQ(program_->call("check_session").wire,
            R"({"isAuthenticated":true,"sessionAgeSeconds":90})");
  EXPECT_EQ(program_->call("get_session_info").wire,
            R"({"startedAt":)" + std::to_string(clocks_.wall_secs.load() - 90) +
                R"(,"hardwareKeyUsed":true})");
  // A poisoned session lock fails both reports.
  try {
    state.session.with([](auto&) -> int { throw std::runtime_error("poison"); });
  } catch (const std::runtime_error&) {
  }
  expect_failure(program_->call("check_session"), "INTERNAL_ERROR", "An internal error occurred");
}

// Every member of the state is either wiped by a lock-down or kept; a new member fails this test
// until it is put in one of the two lists.
TEST(WipeClassification, EveryStateMemberIsWipedOrKept) {
  const std::set<std::string> wiped = {"ark_manager",
                                       "unlocked_ark",
                                       "is_unlocked",
                                       "crypto",
                                       "pin_verified",
                                       "pending_pin",
                                       "pending_pin_stored_at",
                                       "totp_code_cache",
                                       "session",
                                       "carrier_pin",
                                       "login_stego_payload",
                                       "login_stego_key_cache",
                                       "login_stego_seal_secret",
                                       "login_stego_v2_session",
                                       "pending_login_auth_attempt_id",
                                       "hardware_login_confirmed",
                                       "is_decoy_session",
                                       "decoy_entries",
                                       "decoy_unseal_padding_done",
                                       "decoy_settings",
                                       "session_entry_store",
                                       "stego_vault",
                                       "hidden_vault_session",
                                       "session_vault",
                                       "hidden_vault_generation",
                                       "hidden_vault_session_epoch",
                                       "container_upgrade_request",
                                       "container_upgrade_notice",
                                       "container_upgrade_progress",
                                       "container_writes_blocked",
                                       "container_upgrade_held",
                                       "container_upgrade_cancel",
                                       "preview_sessions",
                                       "preview_generation",
                                       "preview_cache",
                                       "preview_window_cache",
                                       "derived_media_preview",
                                       "walletlink_scan",
                                       "walletlink_pending_import",
                                       "pending_backup_export_changes",
                                       "migration_proof",
                                       "creation_in_progress"};
  const std::set<std::string> kept = {"pending_pin_ttl_secs",
                                      "manipulation_permanent",
                                      "lockout",
                                      "security_audit",
                                      "last_activity",
                                      "login_stego_carrier_operation",
                                      "login_stego_throttle",
                                      "pending_adopted_carrier",
                                      "pending_primary_trust_root",
                                      "pending_mobile_pubkey",
                                      "pending_mobile_hmac_key",
                                      "pending_mobile_backup_hash",
                                      "kill_code_hash",
                                      "container_exclusive",
                                      "container_upgrade_job",
                                      "container_upgrade_generation",
                                      "container_upgrade_task",
                                      "container_upgrade_stop",
                                      "session_vault_opens",
                                      "net_helper_client",
                                      "authorized_update_size",
                                      "authorized_update_artifact_hash",
                                      "authorized_update_info",
                                      "v14_create_allowed",
                                      "v14_migrate_allowed",
                                      "v14_flags_received",
                                      "setup_screen_open"};
  std::ifstream header(std::string(VK_SOURCE_DIR) + "/app/state/include/vk/app/app_state.hpp");
  ASSERT_TRUE(header);
  std::string line;
  bool in_class = false;
  std::set<std::string> members;
  // A member line: "  StateMember<...> name{..." or "  std::atomic<...> name{...".
  const auto member_name = [](const std::string& text) -> std::string {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    const std::string_view rest = std::string_view(text).substr(start);
    if (!rest.starts_with("StateMember<") && !rest.starts_with("std::atomic<")) return {};
    const auto brace = text.find('{');
    if (brace == std::string::npos) return {};
    auto begin = brace;
    while (begin > 0 &&
           (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) {
      --begin;
    }
    return text.substr(begin, brace - begin);
  };
  while (std::getline(header, line)) {
    if (line.starts_with("class AppState {")) in_class = true;
    if (in_class && line == "};") break;
    if (!in_class) continue;
    if (auto name = member_name(line); !name.empty()) members.insert(name);
  }
  ASSERT_GT(members.size(), 40u);
  for (const auto& name : members) {
    EXPECT_TRUE(wiped.contains(name) != kept.contains(name))
        << name << " must be classified as wiped or kept by a lock-down";
  }
  for (const auto& name : wiped) EXPECT_TRUE(members.contains(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(members.contains(name)) << name;
}

TEST(WipeClassification, TheWipeEmptiesWhatItMustAndKeepsTheGuards) {
  AppState state;
  (void)state.unlocked_ark.with([](auto& v) { v = vk::memory::alloc_secret_buffer(32); });
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  (void)state.pin_verified.with([](bool& v) { v = true; });
  (void)state.pending_pin.with([](auto& v) { v = vk::memory::copy_secret_from_slice("1234"); });
  (void)state.pending_pin_stored_at.with([](auto& v) { v = MonotonicInstant{}; });
  (void)state.totp_code_cache.with([](TotpCodeCache& c) {
    c.entries.emplace("a", TotpCachedCode{vk::memory::SecretString("123456"), 30, 1, 6});
  });
  (void)state.crypto.with([](SessionKeyMaterial& m) {
    m.classical_key = vk::memory::alloc_secret_buffer(32);
    m.hydra_initialized = true;
  });
  (void)state.lockout.with([](LockoutState& l) { l.failures = 7; });
  (void)state.security_audit.with([](auto& a) { a = SecurityAuditRecord{1, 2, 3, false}; });
  (void)state.manipulation_permanent.with([](bool& v) { v = true; });
  (void)state.pending_primary_trust_root.with([](auto& v) { v = "platform_hsm"; });
  (void)state.decoy_settings.with([](DecoySettings& d) { d.auto_lock_minutes = 1; });
  const auto generation = state.hidden_vault_generation.load();

  lock_and_wipe_serialized(state);
  lock_and_wipe_serialized(state);

  EXPECT_EQ(state.hidden_vault_generation.load(), generation + 2);
  state.totp_code_cache.with_even_if_poisoned([](TotpCodeCache& c) {
    EXPECT_TRUE(c.entries.empty());
    EXPECT_EQ(c.generation, 2u);
  });
  EXPECT_FALSE(state.unlocked_ark.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(state.is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));
  EXPECT_FALSE(state.pin_verified.with_even_if_poisoned([](bool& v) { return v; }));
  EXPECT_FALSE(state.pending_pin.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(
      state.pending_pin_stored_at.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
  state.crypto.with_even_if_poisoned([](SessionKeyMaterial& m) {
    EXPECT_FALSE(m.classical_key);
    EXPECT_FALSE(m.hydra_initialized);
  });
  EXPECT_EQ(state.decoy_settings.with_even_if_poisoned(
                [](DecoySettings& d) { return d.auto_lock_minutes; }),
            5u);
  EXPECT_EQ(state.lockout.with_even_if_poisoned([](LockoutState& l) { return l.failures; }), 7u);
  EXPECT_TRUE(state.security_audit.with_even_if_poisoned([](auto& a) { return a.has_value(); }));
  EXPECT_TRUE(state.manipulation_permanent.with_even_if_poisoned([](bool& v) { return v; }));
  EXPECT_TRUE(state.pending_primary_trust_root.with_even_if_poisoned(
      [](auto& v) { return v.has_value(); }));
}

TEST(WipeClassification, SerializedWipeRunsThroughAPoisonedCarrierLock) {
  AppState state;
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  try {
    state.login_stego_carrier_operation.with(
        [](Nothing&) -> int { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.login_stego_carrier_operation.poisoned());
  lock_and_wipe_serialized(state);
  EXPECT_FALSE(state.is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));
}

}  // namespace
}  // namespace vk::app::test
