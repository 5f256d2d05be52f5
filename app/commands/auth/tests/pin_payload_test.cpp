// Wrong PINs with a login picture open: counted in the chip's counter and written into the
// picture; a success clears them and fills the audit; a picture put back from an older copy is
// caught by its counter value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "tests/rigs/auth_fixture.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vk::auth::LoginStegoPayloadV1;

const Bytes kArk(32, 'K');  // the scripted backend's App Root Key
const Bytes kKey(32, 0x5a);
const Bytes kCapability(32, 0x11);
const Bytes kShare(32, 0x22);

CarrierServices test_services() {
  return {
      make_login_carrier_codec(),
      [] {
        return std::expected<SecretBuffer, std::string>(vk::memory::copy_secret_from_slice(kKey));
      },
      [](std::span<std::uint8_t> out) { return vk::crypto::fill_os_random(out); },
      [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const fs::path&) { return 0; }};
}

vk::auth::StegoSealHeaderV2 header() {
  vk::auth::StegoSealHeaderV2 h;
  h.wrapped_capability = {1, 2, 3, 4};
  h.envelope_id.fill(7);
  h.envelope_number = 3;
  return h;
}

Bytes noise_png(std::uint32_t side) {
  vk::stego::Picture picture;
  picture.width = side;
  picture.height = side;
  picture.format = vk::stego::PixelFormat::Rgba8;
  picture.pixels.resize(std::size_t{side} * side * 4);
  std::uint32_t x = 12345;
  for (auto& b : picture.pixels) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return vk::stego::encode_png(picture).value();
}

class PinPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(test_services());
    counter_ = std::make_shared<FakeCounter>();
    vk::hardware::testing::install_counter_backend_override(counter_);
    auto backend = std::make_unique<ScriptedArkBackend>();
    backend_ = backend.get();
    ASSERT_TRUE(backend->initialize(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("135790"), 6)));
    backend->lock();
    program_ = std::make_unique<Program>(std::move(backend), clocks_);
    // What the PIN set-up records: wrong PINs count from the chip's counter as it stands.
    (void)record_durable_pin_success(*program_->state, counter_->value.load(),
                                     PinSuccess::signed_in);
    picture_ = dir_.path() / "login.png";
    create_picture();
    open_session();
  }
  void TearDown() override { vk::hardware::reset_hardware_globals(); }

  void create_picture() {
    auto codec = make_login_carrier_codec();
    const fs::path cover = dir_.path() / "cover.png";
    vk::test::write_file(cover, noise_png(512));
    LoginStegoPayloadV1 payload;
    payload.hardware_counter_at_success = 100;
    auto encoded = vk::auth::encode_login_stego_payload(payload);
    ASSERT_TRUE(encoded);
    auto decoy = codec->encode_decoy_payload({});
    ASSERT_TRUE(decoy);
    auto pair = codec->seal_login_envelope_pair(encoded->bytes(), decoy->bytes(), kCapability,
                                                kShare, header(), 16384);
    ASSERT_TRUE(pair) << pair.error();
    vk::test::write_file(picture_, {});
    ASSERT_TRUE(codec->embed_login_envelopes_into_png(CarrierKind::Png, cover, picture_,
                                                      pair->first, pair->second, kKey, kKey));
    fs::remove(cover);
  }

  // What the sign-in leaves behind: the payload open, the picture pinned, no PIN entered yet.
  void open_session() {
    AppState& state = *program_->state;
    (void)state.session.with([&](auto& s) {
      s.emplace();
      s->path = vk::memory::SecretString(picture_.string());
    });
    (void)state.login_stego_payload.with([](auto& p) {
      p.emplace();
      p->hardware_counter_at_success = 100;
    });
    auto store = build_session_entry_store(kArk, {});
    ASSERT_TRUE(store);
    (void)state.session_entry_store.with([&](auto& s) { s = std::move(*store); });
    (void)state.login_stego_v2_session.with([](auto& v) {
      v.emplace();
      v->wrapped_capability = header().wrapped_capability;
      v->capability_secret = vk::memory::copy_secret_from_slice(kCapability);
      v->server_share = vk::memory::copy_secret_from_slice(kShare);
    });
    (void)state.decoy_entries.with([](auto& d) { d.emplace(); });
  }

  LoginStegoPayloadV1 on_disk() {
    auto codec = make_login_carrier_codec();
    auto envelope = codec->extract_login_envelope(CarrierKind::Png, picture_, kKey, 0);
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    const vk::auth::SealSecret a(kCapability.data(), 32);
    const vk::auth::SealSecret b(kShare.data(), 32);
    auto opened = vk::auth::open_stego_seal_v2(a, b, 0, envelope->bytes());
    EXPECT_TRUE(opened);
    if (!opened) return {};
    return vk::auth::read_login_stego_payload(opened->bytes()).value();
  }

  Answer unlock_with(std::string_view pin) {
    EXPECT_TRUE(program_->call("store_pin_for_derivation", {{"pin", pin}}).ok);
    return program_->call("derive_key_with_stored_pin");
  }
  std::optional<SecurityAuditRecord> audit() {
    return program_->state->security_audit.with_even_if_poisoned([](auto& a) { return a; });
  }

  vk::test::TempDir dir_;
  fs::path picture_;
  ManualClocks clocks_;
  std::shared_ptr<FakeCounter> counter_;
  ScriptedArkBackend* backend_ = nullptr;
  std::unique_ptr<Program> program_;
};

TEST_F(PinPayloadTest, SixthWrongPinIsWrittenIntoThePictureAndASuccessClearsIt) {
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    expect_failure(unlock_with("975310"), "INTERNAL_ERROR", "An internal error occurred");
    EXPECT_EQ(on_disk().total_failed_attempts, static_cast<std::uint32_t>(i));
  }
  expect_failure(unlock_with("975310"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 300 seconds");
  const LoginStegoPayloadV1 locked = on_disk();
  EXPECT_EQ(locked.total_failed_attempts, 6u);
  EXPECT_EQ(locked.lockout_until, static_cast<std::uint64_t>(clocks_.wall_secs.load()) + 300);
  EXPECT_EQ(locked.hardware_counter_at_success, 100u);
  EXPECT_EQ(counter_->value.load(), 106u);
  EXPECT_EQ(program_->call("get_lockout_status").wire,
            R"({"isLocked":true,"failedAttempts":6,"remainingSeconds":300,"hardwareCounter":106})");
  // The right PIN while the lockout runs changes nothing.
  expect_failure(unlock_with("135790"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 300 seconds");
  EXPECT_EQ(counter_->value.load(), 106u);

  clocks_.pass(300s);
  const Answer opened = unlock_with("135790");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  const LoginStegoPayloadV1 cleared = on_disk();
  EXPECT_EQ(cleared.total_failed_attempts, 0u);
  EXPECT_FALSE(cleared.lockout_until);
  // The accepted PIN was counted before it was checked; the success counts from past it.
  EXPECT_EQ(counter_->value.load(), 107u);
  EXPECT_EQ(cleared.hardware_counter_at_success, 107u);
  ASSERT_TRUE(audit());
  EXPECT_EQ(audit()->current_counter, 107u);
  EXPECT_EQ(audit()->last_success_counter, 100u);
  EXPECT_EQ(audit()->failed_attempts_since_last_login, 6u);
  EXPECT_FALSE(audit()->manipulation_detected);
  (void)program_->state->is_unlocked.with([](bool& v) { v = true; });
  EXPECT_EQ(
      program_->call("get_security_audit").wire,
      R"({"failedAttemptsSinceLastLogin":6,"manipulationDetected":false,"currentCounter":107,"lastSuccessCounter":100})");
  EXPECT_TRUE(program_->call("clear_security_audit").ok);
  EXPECT_TRUE(program_->call("get_security_audit").value.is_null());
}

// A picture that cannot be written does not let wrong PINs go uncounted: the memory record still
// counts each one, and its lockout starts at the sixth.
TEST_F(PinPayloadTest, WrongPinsCountInMemoryWhenThePictureCannotBeWritten) {
  auto services = test_services();
  services.rename_file = [](const fs::path&, const fs::path&) { return EROFS; };
  install_carrier_services(services);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(unlock_with("975310").ok);
  }
  install_carrier_services(test_services());
  const auto failures =
      program_->state->lockout.with_even_if_poisoned([](auto& r) { return r.failures; });
  EXPECT_EQ(failures, 6u);
  // The right PIN is refused while the memory lockout runs.
  expect_failure(unlock_with("135790"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 300 seconds");
}

TEST_F(PinPayloadTest, APictureFromThePastSetsTheTamperFlagForGood) {
  // The picture says a success happened at 500; the chip stands at 100.
  (void)program_->state->login_stego_payload.with(
      [](auto& p) { p->hardware_counter_at_success = 500; });
  expect_failure(unlock_with("135790"), "INTERNAL_ERROR", "An internal error occurred");
  EXPECT_TRUE(
      program_->state->manipulation_permanent.with_even_if_poisoned([](bool& v) { return v; }));
  ASSERT_TRUE(audit());
  EXPECT_EQ(audit()->current_counter, 100u);
  EXPECT_EQ(audit()->last_success_counter, 500u);
  EXPECT_EQ(audit()->failed_attempts_since_last_login, 0u);
  EXPECT_TRUE(audit()->manipulation_detected);
  // The refused right PIN counted as a wrong one.
  EXPECT_EQ(counter_->value.load(), 101u);
  EXPECT_EQ(on_disk().total_failed_attempts, 1u);
  expect_failure(unlock_with("135790"), "INTERNAL_ERROR", "An internal error occurred");
  EXPECT_EQ(
      program_->call("get_lockout_status").wire,
      R"({"isLocked":true,"failedAttempts":999,"remainingSeconds":86400,"hardwareCounter":102})");
  auto guard = require_unlocked(*program_->state);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "Security alert: tampering detected. Recovery required.");
}

TEST_F(PinPayloadTest, DecoySessionCountsInMemoryOnly) {
  (void)program_->state->is_decoy_session.with([](bool& v) { v = true; });
  for (int i = 0; i < 6; ++i) (void)unlock_with("975310");
  EXPECT_EQ(counter_->value.load(), 100u);
  EXPECT_EQ(on_disk().total_failed_attempts, 0u);
  EXPECT_EQ(
      program_->state->lockout.with_even_if_poisoned([](LockoutState& l) { return l.failures; }),
      6u);
  EXPECT_EQ(program_->call("get_lockout_status").wire,
            R"({"isLocked":false,"failedAttempts":0,"remainingSeconds":0,"hardwareCounter":0})");
}

// The audit of a sign-in takes the PINs accepted since the last one as no failures. Only a PIN
// check that the chip counted and that was accepted is one: wrong checks before the decoy session,
// a decoy check that the chip did not count and the lockout reset that follows add none.
TEST_F(PinPayloadTest, OnlyAnAcceptedCountedCheckCountsAsAnAcceptedPin) {
  AppState& state = *program_->state;
  using Count = std::pair<std::uint64_t, std::uint64_t>;  // accepted, first accepted
  auto accepted = [&] {
    return state.lockout.with_even_if_poisoned(
        [](LockoutState& l) { return Count{l.durable_accepted, l.durable_first_accepted}; });
  };
  // No picture open yet: every check steps the chip's counter.
  (void)state.login_stego_payload.with([](auto& p) { p.reset(); });
  ASSERT_TRUE(unlock_with("135790").ok);
  EXPECT_EQ(counter_->value.load(), 101u);
  EXPECT_EQ(accepted(), Count(1, 101));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(unlock_with("975310").ok);
  // A second sign-in left at the password: its PIN is one more.
  ASSERT_TRUE(unlock_with("135790").ok);
  EXPECT_EQ(counter_->value.load(), 105u);
  EXPECT_EQ(accepted(), Count(2, 101));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(unlock_with("975310").ok);
  EXPECT_EQ(counter_->value.load(), 107u);

  // The decoy password opens the decoy session.
  open_session();
  (void)state.is_decoy_session.with([](bool& v) { v = true; });
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  (void)state.lockout.with([](LockoutState& l) { l.failures = 3; });
  ASSERT_TRUE(program_->call("reset_lockout").ok);
  EXPECT_EQ(state.lockout.with_even_if_poisoned([](LockoutState& l) { return l.failures; }), 0u);
  EXPECT_EQ(accepted(), Count(2, 101));
  // Another program's checks on the same chip; this check is not counted by the chip.
  counter_->value += 2;
  ASSERT_TRUE(unlock_with("135790").ok);
  EXPECT_EQ(counter_->value.load(), 109u);
  EXPECT_EQ(accepted(), Count(2, 101));
  EXPECT_EQ(state.lockout.with_even_if_poisoned(
                [](LockoutState& l) { return accepted_pins_since(l, 100, 109); }),
            2u);
  // The decoy session leaves the picture alone.
  EXPECT_EQ(on_disk().hardware_counter_at_success, 100u);
}

// Outside a decoy session a lockout reset is a finished sign-in: the picture moves to the chip's
// counter and the accepted PINs count anew from there.
TEST_F(PinPayloadTest, ALockoutResetInTheRealSessionCountsFromTheCounterOn) {
  AppState& state = *program_->state;
  (void)state.login_stego_payload.with([](auto& p) { p.reset(); });
  ASSERT_TRUE(unlock_with("135790").ok);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(unlock_with("975310").ok);
  open_session();
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  ASSERT_TRUE(program_->call("reset_lockout").ok);
  EXPECT_EQ(on_disk().hardware_counter_at_success, 103u);
  EXPECT_EQ(on_disk().total_failed_attempts, 0u);
  state.lockout.with_even_if_poisoned([](LockoutState& l) {
    EXPECT_EQ(l.durable_accepted, 0u);
    EXPECT_EQ(l.durable_first_accepted, 0u);
    EXPECT_EQ(l.durable_baseline, 103u);
  });
  ASSERT_TRUE(audit());
  EXPECT_EQ(audit()->current_counter, 103u);
  EXPECT_EQ(audit()->last_success_counter, 100u);
}

TEST_F(PinPayloadTest, ASealedLoginNeedsTheConfirmedKeyBeforeThePinIsUsed) {
  (void)program_->state->login_stego_payload.with([](auto& p) {
    p->login_stego_sealed = true;
    p->fido2_credentials.emplace_back();
    p->fido2_credentials.back().sealed = true;
  });
  const int calls = backend_->unlock_calls;
  expect_failure(unlock_with("135790"), "VALIDATION_ERROR",
                 "Validation error: Hardware-key confirmation required before unlock.");
  EXPECT_EQ(backend_->unlock_calls, calls);
  expect_failure(program_->call("derive_key_with_stored_pin"), "VALIDATION_ERROR",
                 "Validation error: No PIN stored or PIN expired. Please re-enter your PIN.");
  // Confirmed, with the seal secret of the login: the key is folded with it.
  (void)program_->state->login_stego_seal_secret.with(
      [](auto& s) { s = vk::memory::copy_secret_from_slice(std::string(32, 'S')); });
  ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", "135790"}}).ok);
  (void)program_->state->hardware_login_confirmed.with([](bool& v) { v = true; });
  const Answer opened = program_->call("derive_key_with_stored_pin");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["hardwareKeyRequired"], true);
  EXPECT_FALSE(
      program_->state->hardware_login_confirmed.with_even_if_poisoned([](bool& v) { return v; }));
  program_->state->crypto.with_even_if_poisoned([](SessionKeyMaterial& m) {
    ASSERT_TRUE(m.classical_key);
    EXPECT_NE(Bytes(m.classical_key->bytes().begin(), m.classical_key->bytes().end()), kArk);
  });
}

// The attempt cannot be counted on the chip, so the PIN is not checked at all: no key, nothing
// written, and the backend never asked.
TEST_F(PinPayloadTest, AnUnreadableCounterRefusesTheCheckBeforeThePinIsUsed) {
  counter_->broken = true;
  const int calls = backend_->unlock_calls.load();
  expect_failure(unlock_with("135790"), "HARDWARE_REQUIRED",
                 "Hardware security required: Hardware counter unavailable. Please enable a "
                 "system passcode.");
  EXPECT_FALSE(
      program_->state->unlocked_ark.with_even_if_poisoned([](auto& k) { return k.has_value(); }));
  EXPECT_EQ(backend_->unlock_calls.load(), calls);
  EXPECT_EQ(on_disk().hardware_counter_at_success, 100u);
}

TEST_F(PinPayloadTest, CountsStayAtTheirLimit) {
  (void)program_->state->login_stego_payload.with([](auto& p) {
    p->total_failed_attempts = std::numeric_limits<std::uint32_t>::max();
    p->state_generation = std::numeric_limits<std::uint64_t>::max();
  });
  expect_failure(unlock_with("975310"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 86400 seconds");
  const LoginStegoPayloadV1 disk = on_disk();
  EXPECT_EQ(disk.total_failed_attempts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(disk.state_generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(disk.lockout_until, static_cast<std::uint64_t>(clocks_.wall_secs.load()) + 86400);
}

}  // namespace
}  // namespace vk::app::test
