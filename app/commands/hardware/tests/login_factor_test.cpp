// The security-key login factor with the software authenticator through the real libfido2
// client, the counter store on a software TPM and a real login session: the confirmation command,
// its refusals, a PIN-protected key, a counter that went back, the decoy touch, a lock while the
// key waits, and the sign-in's touch step.
#include <gtest/gtest.h>
#include <fido.h>

#include <cstdlib>
#include <future>

#include "tests/rigs/command_rig.hpp"
#include "services/sign_in/login_steps.hpp"
#include "hardware/hardware_commands.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/soft_authenticator.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_chip.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;
using Bytes = std::vector<std::uint8_t>;

// Checks that touching a security key opens a sealed login: a credential is armed on the soft key,
// placed in the session's payload, and the confirmation command then has to recover exactly these
// 32 bytes. A confirmation needs a matching pending attempt, a sealed payload with a usable
// credential, and an installed access that opens a key. The result shows in two state fields, the
// seal secret and the confirmed flag; a normal success sets both, a decoy success only the flag.
// TPM, HOME and the installed hooks are shared by the whole process, so SetUp and TearDown belong
// together.
const Bytes kSealSecret(32, 0x5e);
// SetUp makes this the pending attempt and confirm sends it by default, so a test only names an
// attempt when it wants a mismatch.
constexpr const char* kAttempt = "attempt-0123456789";

// Keeps events with their payloads in the order they were emitted, which lets the touch-step test
// check that the request comes before the completion.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// Each test starts with a fresh TPM chip, an empty home directory, an open login and soft_ plugged
// in. The installed access refers to soft_, so TearDown removes it before the members are
// destroyed.
class LoginFactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves the helper; this wrapper ends SetUp as well, so
    // the rest does not run without a chip.
    ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip());
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_.path() / "login.png";
    vk::test::create_login_picture(picture_, {}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {}, {});
    (void)state_->pending_login_auth_attempt_id.with([](auto& id) { id = kAttempt; });
    use_key(soft_);
  }
  void TearDown() override {
    install_security_key_access({});
    // The touch-step test begins by checking that the step asks for nothing when no factor is
    // installed, so an installed one must not survive its test.
    install_hardware_seal_unlock({});
    setenv("HOME", old_home_.c_str(), 1);
    // The next test gets another chip, so a context opened for this one must not be reused.
    vk::hardware::discard_cached_tpm_context();
    vk::hardware::testing::set_transport_policy(nullptr);
  }

  // Replaces the installed access with one that opens the given key, which must outlive it.
  // before_open runs inside the command, at the moment it reaches for the key, so a test can
  // change the state in the middle of a confirmation.
  void use_key(vk::test::SoftAuthenticator& key, std::function<void()> before_open = {}) {
    SecurityKeyAccess access;
    access.open = [&key, before_open]()
        -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
      if (before_open) before_open();
      fido_dev* dev = key.open_device();
      if (dev == nullptr) return std::unexpected(std::string("failed to open device: soft"));
      return vk::hardware::adopt_libfido2_device(dev);
    };
    install_security_key_access(std::move(access));
  }
  // Used for arming only. It goes to the key directly, so arming neither depends on the installed
  // access nor triggers a before_open hook.
  static vk::hardware::SecurityKeyOpener opener(vk::test::SoftAuthenticator& key) {
    return [&key]() -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
      return vk::hardware::adopt_libfido2_device(key.open_device());
    };
  }

  // A credential made on `key` whose wrap opens to kSealSecret, as arming leaves it.
  vk::auth::StoredCredential arm(vk::test::SoftAuthenticator& key, const std::string& pin = "") {
    std::array<std::uint8_t, 32> caller{};
    // An empty string means no PIN here and must become nullopt, so that the library is not handed
    // a PIN of length zero.
    const std::optional<std::string_view> p =
        pin.empty() ? std::nullopt : std::optional<std::string_view>(pin);
    // Registration comes first because the derivation needs its credential id and salt. Both steps
    // use the key, so tests read the touch count after arming and compare differences.
    auto reg = vk::hardware::fido2_register_seal_credential(caller, p, opener(key));
    EXPECT_TRUE(reg.has_value());
    auto h = vk::hardware::fido2_derive_seal_secret(reg->credential_id, reg->prf_salt, p,
                                                    opener(key));
    EXPECT_TRUE(h.has_value());
    // Key label and associated data must match byte for byte what the command uses when it opens
    // the wrap; a change on one side only makes the unwrap fail. The HKDF output is 32 bytes, the
    // key size of ChaCha20-Poly1305.
    const std::string_view info = "vornakite.fido2-seal.kek.hmac-secret.v1";
    auto kek = vk::crypto::hkdf_sha256(
        h->secret.bytes(), {}, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
        32);
    const std::string_view aad = vk::crypto::kFido2SealWrapAad;
    auto wrap = vk::crypto::chacha20poly1305_seal(
        kek->bytes(), kSealSecret,
        std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
    EXPECT_TRUE(wrap.has_value());
    // The number after the salt is 1 exactly when the credential was armed with a PIN.
    return vk::hardware::build_stored_credential(*reg, "Key", reg->prf_salt, pin.empty() ? 0 : 1,
                                                 *wrap);
  }
  // Changes the credentials and the sealed flag only; other fields, such as the trust root kind,
  // keep their values. It needs an existing payload.
  void set_payload(std::vector<vk::auth::StoredCredential> credentials, bool sealed = true) {
    (void)state_->login_stego_payload.with([&](auto& p) {
      p->fido2_credentials = std::move(credentials);
      p->login_stego_sealed = sealed;
    });
  }
  Answer confirm(const std::string& attempt = kAttempt, const std::string& pin = "") {
    return run_command(state_, "confirm_hardware_login_factor",
                       {{"authAttemptId", attempt}, {"pin", pin}});
  }
  // Copies the secret out while the state is locked, so that it can be compared afterwards.
  // nullopt means that no secret is stored; the outer value() unwraps the result of the locked
  // access.
  std::optional<Bytes> seal_secret() {
    return state_->login_stego_seal_secret.with([](auto& s) -> std::optional<Bytes> {
      if (!s) return std::nullopt;
      return Bytes(s->bytes().begin(), s->bytes().end());
    }).value();
  }
  bool confirmed() {
    return state_->hardware_login_confirmed.with([](bool& v) { return v; }).value();
  }

  vk::test::TempDir home_;
  vk::test::TempDir dir_;
  std::string old_home_;
  std::filesystem::path picture_;
  std::shared_ptr<AppState> state_;
  vk::test::SoftAuthenticator soft_;
};

// Arming already touched the key, so the test counts from there: one confirmation must cost
// exactly one further touch.
TEST_F(LoginFactorTest, ATouchOpensTheSealSecretAndConfirmsTheFactor) {
  set_payload({arm(soft_)});
  const int touches = soft_.touches();
  const Answer a = confirm();
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, "true");
  EXPECT_EQ(soft_.touches(), touches + 1);
  EXPECT_EQ(seal_secret(), kSealSecret);
  EXPECT_TRUE(confirmed());
}

// Each case spoils one precondition and expects its own code and text, with the touch count
// unchanged and neither state field set.
TEST_F(LoginFactorTest, RefusalsComeBeforeAnyKeyContact) {
  auto sealed = arm(soft_);
  // Only the salt is taken away; the sealed flag stays set. Without a salt no secret can be
  // derived, so the credential must count as not enrolled.
  auto unsealed_flag = sealed;
  unsealed_flag.prf_salt.reset();
  struct Case {
    const char* what;
    std::string attempt;
    std::function<void()> prepare;
    std::string code;
    std::string message;
  };
  // The first two attempts are near misses: one differs from the pending id in its last digit, the
  // other has the whole id as a prefix plus one character. Both must fail, so the comparison has
  // to cover content and length.
  const std::vector<Case> cases = {
      {"another attempt", "attempt-0123456788", [] {}, "VALIDATION_ERROR",
       "Validation error: Login authentication attempt expired."},
      {"one byte longer", std::string(kAttempt) + "0", [] {}, "VALIDATION_ERROR",
       "Validation error: Login authentication attempt expired."},
      {"no attempt pending", kAttempt,
       [&] { (void)state_->pending_login_auth_attempt_id.with([](auto& id) { id.reset(); }); },
       "VALIDATION_ERROR", "Validation error: Login authentication attempt expired."},
      {"no payload", kAttempt,
       [&] { (void)state_->login_stego_payload.with([](auto& p) { p.reset(); }); },
       "VALIDATION_ERROR", "Validation error: Open your Login-Stego file first."},
      {"external USB trust root", kAttempt,
       [&] {
         (void)state_->login_stego_payload.with([](auto& p) {
           p->primary_trust_root_kind = vk::auth::SecretText("external_usb_key");
         });
       },
       "VALIDATION_ERROR",
       "Validation error: Strict USB unlock challenge required for external USB trust-root."},
      {"login not sealed", kAttempt, [&] { set_payload({sealed}, false); }, "HW_NO_SEALED_CRED",
       "No sealed hardware key is enrolled for this login."},
      {"credential without its salt", kAttempt, [&] { set_payload({unsealed_flag}); },
       "HW_NO_SEALED_CRED", "No sealed hardware key is enrolled for this login."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state_->pending_login_auth_attempt_id.with([](auto& id) { id = kAttempt; });
    (void)state_->login_stego_payload.with([](auto& p) {
      // The case without a payload leaves it empty, and set_payload dereferences it, so it is
      // created again first. The pending id and trust root are restored here too, and prepare then
      // breaks only what its case is about.
      if (!p) p.emplace();
      p->primary_trust_root_kind.reset();
    });
    set_payload({sealed});
    c.prepare();
    // Read after prepare, so that only a touch caused by the command itself would show.
    const int touches = soft_.touches();
    const Answer a = confirm(c.attempt);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("code", ""), c.code);
    EXPECT_EQ(error_message(a), c.message);
    EXPECT_EQ(soft_.touches(), touches);
    EXPECT_FALSE(seal_secret().has_value());
    EXPECT_FALSE(confirmed());
  }
}

// A missing PIN is reported before the user is asked to touch. A wrong one gets a different code
// and does not stop the next try with the right PIN from succeeding.
TEST_F(LoginFactorTest, AKeyWithAPinNeedsItAndTheCommandTakesIt) {
  soft_.set_pin("4321");
  set_payload({arm(soft_, "4321")});
  const int touches = soft_.touches();
  const Answer without = confirm(kAttempt, "");
  EXPECT_EQ(without.value.value("code", ""), "FIDO2_PIN_REQUIRED");
  EXPECT_EQ(soft_.touches(), touches);
  const Answer wrong = confirm(kAttempt, "9999");
  EXPECT_EQ(wrong.value.value("code", ""), "HW_PIN_WRONG") << wrong.wire;
  const Answer with = confirm(kAttempt, "4321");
  ASSERT_TRUE(with.ok) << with.wire;
  EXPECT_EQ(seal_secret(), kSealSecret);
}

TEST_F(LoginFactorTest, ACounterThatWentBackIsRefused) {
  set_payload({arm(soft_)});
  // The first success leaves a counter value on record, which the next confirmation is measured
  // against. Without it, the reset to 0 below would have nothing to fall behind.
  ASSERT_TRUE(confirm().ok);
  (void)state_->login_stego_seal_secret.with([](auto& s) { s.reset(); });
  soft_.set_sign_count(0);  // a clone starts where the original was long ago
  const Answer a = confirm();
  EXPECT_EQ(a.value.value("code", ""), "HW_KEY_COUNTER_REGRESSED");
  EXPECT_EQ(error_message(a),
            "This hardware key's signature counter went backwards \u2014 that is what a cloned "
            "key looks like. Sign-in refused.");
  // The secret was cleared after the first success, so an empty value proves that the refused
  // attempt stored none. The confirmed flag is not checked, because the first success already set
  // it.
  EXPECT_FALSE(seal_secret().has_value());
}

// Credentials are tried in stored order, and a failure moves on to the next one. Here soft_ does
// not hold the first credential but does hold the second.
TEST_F(LoginFactorTest, TheSecondCredentialOpensWhenTheFirstFails) {
  vk::test::SoftAuthenticator elsewhere;
  auto first = arm(elsewhere);  // registered on a key that is not plugged in
  set_payload({first, arm(soft_)});
  ASSERT_TRUE(confirm().ok);
  EXPECT_EQ(seal_secret(), kSealSecret);
  // Neither works: the last failure is the answer.
  (void)state_->login_stego_seal_secret.with([](auto& s) { s.reset(); });
  set_payload({first, first});
  const Answer a = confirm();
  EXPECT_EQ(a.value.value("code", ""), "HW_CTAP") << a.wire;
}

// A decoy session has no seal secret to open, so the proof is the key's signature, checked against
// the stored public key. Success sets the confirmed flag and leaves the secret empty.
TEST_F(LoginFactorTest, ADecoyTouchMustBeSignedByTheRegisteredCredential) {
  auto credential = arm(soft_);
  (void)state_->is_decoy_session.with([](bool& d) { d = true; });
  set_payload({credential});
  const Answer a = confirm();
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_FALSE(seal_secret().has_value());
  EXPECT_TRUE(confirmed());

  // A key that answers for the credential id but with another key pair proves nothing.
  (void)state_->hardware_login_confirmed.with([](bool& v) { v = false; });
  vk::test::SoftAuthenticator other;
  auto foreign = arm(other);
  // Id and salt still belong to soft_, so the key answers as before; only the public key on record
  // is another one. The signature then does not verify, and the flag, cleared beforehand, must
  // stay false.
  credential.public_key_der = foreign.public_key_der;
  set_payload({credential});
  const Answer forged = confirm();
  EXPECT_EQ(forged.value.value("code", ""), "HW_INVALID_SIGNATURE") << forged.wire;
  EXPECT_FALSE(confirmed());
}

// Two rules are checked: the command must not hold the carrier-operation lock while it waits for
// the key, and it must look at the attempt again once the key has answered.
TEST_F(LoginFactorTest, ALockWhileTheKeyWaitsIsNotHeldUpAndTheLateAnswerStoresNothing) {
  set_payload({arm(soft_)});
  bool wipe_finished = false;
  use_key(soft_, [&] {
    // What lock-down does while the user has not touched yet: take the carrier-operation lock
    // and end the attempt.
    auto wipe = std::async(std::launch::async, [&] {
      auto operation = state_->login_stego_carrier_operation.lock();
      (void)state_->pending_login_auth_attempt_id.with([](auto& id) { id.reset(); });
    });
    // The wipe runs on a second thread so that the wait can have a limit. If the command held the
    // lock, the wipe could not finish within 10 seconds and the flag would stay false.
    wipe_finished = wipe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  const Answer a = confirm();
  EXPECT_TRUE(wipe_finished) << "the lock waited for the key";
  // The attempt was valid when the command started and ended during the wait, so the key's good
  // answer is dropped and nothing is stored.
  EXPECT_EQ(error_message(a), "Validation error: Login authentication attempt expired.");
  EXPECT_FALSE(seal_secret().has_value());
  EXPECT_FALSE(confirmed());
}

TEST_F(LoginFactorTest, AKeyThatNeverAnswersEndsAtTheDeadline) {
  set_payload({arm(soft_)});
  // Set after arming, so the short limit of 300 ms applies to the confirmation and not to the
  // registration.
  vk::hardware::testing::set_security_key_timeout(std::chrono::milliseconds(300));
  soft_.set_never_answers(true);
  const Answer a = confirm();
  // Put back right after the command, so the short limit does not carry over to later tests.
  vk::hardware::testing::set_security_key_timeout(std::chrono::milliseconds(0));
  EXPECT_EQ(a.value.value("code", ""), "HW_TIMEOUT") << a.wire;
  EXPECT_FALSE(seal_secret().has_value());
  EXPECT_FALSE(confirmed());
}

// Calls the sign-in step directly instead of going through the command. With no factor installed
// it succeeds without any event; with one, it announces the touch, waits for the key and reports
// the completion.
TEST_F(LoginFactorTest, TheSignInsTouchStepUsesTheKey) {
  set_payload({arm(soft_)});
  RecordingApp app;
  // Without the factor installed the step asks for nothing.
  ASSERT_TRUE(ensure_hardware_login_factor(*state_, &app).has_value());
  EXPECT_TRUE(app.events.empty());
  install_hardware_login_factor();
  ASSERT_TRUE(ensure_hardware_login_factor(*state_, &app).has_value());
  // Exactly two events are expected: the request with a null payload, then the completion with
  // true.
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].first, "hardware-touch-required");
  EXPECT_TRUE(app.events[0].second.is_null());
  EXPECT_EQ(app.events[1].first, "hardware-touch-complete");
  EXPECT_EQ(app.events[1].second, true);
  EXPECT_EQ(seal_secret(), kSealSecret);
  EXPECT_TRUE(confirmed());
}

// Needs no session or key. Each device error is converted to an AppError, and its kind, code and
// wire message are compared.
TEST(HardwareKeyErrors, EveryDeviceFailureKeepsItsCodeAndText) {
  using K = vk::hardware::HardwareKeyErrorKind;
  // The Ctap case shows its detail text placed after a fixed prefix, colon included. In the PIN
  // case the 3 is the number of tries left and must turn up in the message.
  const std::vector<std::tuple<vk::hardware::HardwareKeyError, std::string, std::string>> cases = {
      {vk::hardware::HardwareKeyError::of(K::NoDevice), "HW_NO_DEVICE",
       "No hardware key detected. Please insert your YubiKey or security key."},
      {vk::hardware::HardwareKeyError::of(K::Timeout), "HW_TIMEOUT",
       "Timeout waiting for hardware key. Please touch your key when it blinks."},
      {vk::hardware::HardwareKeyError::of(K::Ctap, "x: y"), "HW_CTAP", "Hardware key error: x: y"},
      {{K::PinWrong, {}, 3, 0, 0}, "HW_PIN_WRONG",
       "Incorrect PIN. 3 attempts remaining before lockout."},
  };
  for (const auto& [error, code, message] : cases) {
    const AppError e = hardware_key_error_to_app_error(error);
    EXPECT_EQ(e.kind(), AppError::Kind::HardwareKey);
    EXPECT_EQ(e.code(), code);
    const auto wire = app_error_to_json(e);
    EXPECT_EQ(wire.value("message", ""), message);
  }
}

}  // namespace
}  // namespace vk::app
