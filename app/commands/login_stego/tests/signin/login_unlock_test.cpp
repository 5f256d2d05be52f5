// Signing in with the login picture through the dispatcher: the App Root Key backend and the
// picture's capability on a software TPM, the real network helper started through the launcher,
// the stand-in maker server, and pictures sealed and embedded by the record model's codec.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "services/sign_in/login_steps.hpp"
#include "tests/rigs/auth_fixture.hpp"
#include "login_stego/login_creation.hpp"
#include "login_stego/login_unlock.hpp"
#include "login_stego/stegoseal_flows.hpp"
#include "vk/app/kill_code.hpp"
#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stegoseal/attempt_key.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vk::app::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vk::auth::LoginStegoPayloadV1;

constexpr std::string_view kPin = vk::test::kRigPin;
constexpr std::string_view kWrongPin = "246813";
constexpr std::string_view kMaster = vk::test::kRigPassword;
constexpr std::string_view kDuress = "duress password here";
constexpr std::string_view kKillCode = "kill code 4711";
const vk::auth::Argon2ParamsV1 kCheapArgon2{64, 1, 1};

std::array<std::uint8_t, 32> random32() {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(crypto::fill_os_random(out), 0);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> verifier(std::string_view password, const auth::Bytes32& salt,
                                      const auth::Argon2ParamsV1& p) {
  auto derived = crypto::argon2id_derive(bytes_of(password), salt,
                                         {32, p.memory_kib, p.iterations, p.parallelism});
  EXPECT_TRUE(derived);
  std::array<std::uint8_t, 32> out{};
  if (derived) std::copy(derived->bytes().begin(), derived->bytes().end(), out.begin());
  return out;
}

// A square photo whose blue channel is the grain alone.
Bytes photo_png(std::uint32_t side) {
  return vk::test::photo_png(side, side, false);
}

// The write path's rename back to the real one (the codec and the seed were never replaced).
void restore_rename() {
  CarrierServices real;
  real.rename_file = vk::test::real_rename;
  install_carrier_services(real);
}

bool is_attempt_id(const json& v) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("^[0-9a-f]{64}$"));
}

// What a picture is made with.
struct PictureRecipe {
  auth::Argon2ParamsV1 argon2 = kCheapArgon2;
  bool duress = false;
  std::optional<std::uint64_t> counter_at_success;  // none: the chip's counter now
  std::optional<std::uint64_t> lockout_until;
  std::optional<std::string> trust_root_kind;
  bool trust_root_enforced = false;
  std::optional<std::string> binding_id;
  // Entries sealed for a security key with this seal secret.
  std::optional<Bytes> seal_secret;
  // Entries of the decoy vault.
  std::vector<std::string> decoy_ids = {"d1"};
  // Width and height of the photo (creation looks only at pictures of login size).
  std::uint32_t side = 640;
};

class SignInTest : public vk::test::LoginPictureRig {
 protected:
  SignInTest()
      : LoginPictureRig({.standin_time_scale = 1.0,
                         // The start of the program defines the chip's counter.
                         .define_counter = true,
                         // A new chip: the machine-bound files of the last one cannot be opened
                         // any more.
                         .home = vk::test::AppHome::remove}) {}

  void SetUp() override {
    LoginPictureRig::SetUp();
    if (HasFatalFailure()) return;
    // The throttle's waits are recorded and pass on the test's clocks.
    program_->state->clock.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(sleeps_mutex_);
      sleeps_.push_back(d);
      clocks_.pass(d);
    };
    ASSERT_NO_FATAL_FAILURE(set_up_pin());
  }
  void TearDown() override {
    install_hardware_seal_unlock(nullptr);
    restore_rename();
    LoginPictureRig::TearDown();
  }

  // A restart of the program on the same chip and files, its PIN verified again.
  void restart_and_verify_pin() {
    stop_program();
    ASSERT_NO_FATAL_FAILURE(start_program());
    const Answer unlocked = pin(kPin);
    ASSERT_TRUE(unlocked.ok) << unlocked.wire;
  }

  static std::uint64_t chip_counter() {
    auto c = hardware::read_hardware_counter();
    EXPECT_TRUE(c);
    return c.value_or(0);
  }

  // Enrols a carrier and writes a login picture keyed with this machine's seed.
  void make_picture(const PictureRecipe& recipe = {}) {
    // The counter starts above 0, as on a machine that has counted before.
    ASSERT_TRUE(hardware::advance_hardware_counter());
    handle_ = random32();
    const auto kill_secret = random32();
    auto created = hardware::create_carrier_capability(handle_);
    ASSERT_TRUE(created);
    capability_ = std::move(*created);
    LoginStegoPayloadV1 payload;
    payload.argon2 = recipe.argon2;
    payload.real_salt = random32();
    payload.real_hash = verifier(kMaster, payload.real_salt, recipe.argon2);
    if (recipe.duress) {
      payload.duress =
          auth::DuressAuthV1{verifier(kDuress, payload.real_salt, recipe.argon2), payload.real_salt};
    }
    payload.kill_verify_key = stegoseal::derive_stegoseal_verify_key(kill_secret, handle_);
    payload.recovery_hash = random32();
    payload.hardware_counter_at_success = recipe.counter_at_success.value_or(chip_counter());
    payload.lockout_until = recipe.lockout_until;
    if (recipe.trust_root_kind)
      payload.primary_trust_root_kind = auth::SecretText(*recipe.trust_root_kind);
    payload.primary_trust_root_enforced = recipe.trust_root_enforced;
    if (recipe.binding_id) payload.primary_trust_root_binding_id = auth::SecretText(*recipe.binding_id);
    payload.entries.push_back(vk::test::make_entry("a1", "first-secret"));
    payload.entries.push_back(vk::test::make_entry("a2", "second-secret", false));
    if (recipe.seal_secret) {
      payload.login_stego_sealed = true;
      payload.fido2_credentials.emplace_back();
      payload.fido2_credentials.back().credential_id = {1, 2, 3};
      payload.fido2_credentials.back().sealed = true;
      auto sealed = auth::seal_sealed_entries(payload.entries, *recipe.seal_secret);
      ASSERT_TRUE(sealed);
      payload.sealed_entries = std::move(*sealed);
      payload.entries.clear();
    }
    written_ = payload;

    auto share = stegoseal_enroll(state(), handle_, capability_, payload.real_hash, kill_secret);
    ASSERT_TRUE(share) << share.error().debug();
    auto real = auth::encode_login_stego_payload(payload);
    ASSERT_TRUE(real);
    auth::DecoyPayloadV1 decoy = auth::initial_decoy_payload();
    for (const auto& id : recipe.decoy_ids) {
      decoy.entries.push_back(vk::test::make_entry(id, "decoy-secret", false));
    }
    auto decoy_bytes = auth::encode_decoy_payload(decoy);
    ASSERT_TRUE(decoy_bytes);
    auth::StegoSealHeaderV2 header;
    header.wrapped_capability = capability_.sealed;
    header.envelope_id = handle_;
    header.envelope_number = 0;
    auto pair = auth::seal_login_envelope_pair(
        real->bytes(), decoy_bytes->bytes(), capability_.secrets.capability_secret,
        std::span<const std::uint8_t, 32>(share->data(), 32), header,
        auth::choose_padded_length(real->size(), decoy_bytes->size()));
    ASSERT_TRUE(pair);
    auto seed = hardware::get_hardware_binding_seed();
    ASSERT_TRUE(seed);
    seed_ = Bytes(seed->bytes().begin(), seed->bytes().end());
    const fs::path cover = dir_.path() / "cover.png";
    vk::test::write_file(cover, photo_png(recipe.side));
    picture_ = dir_.path() / "login.png";
    auto embedded = auth::embed_login_envelopes_into_png(false, cover, picture_, pair->real,
                                                         pair->decoy, seed_, seed_);
    ASSERT_TRUE(embedded);
    ::chmod(picture_.c_str(), 0640);
  }

  // What the picture on disk holds now.
  LoginStegoPayloadV1 read_picture() {
    auto envelope = auth::extract_login_envelope_from_png(false, picture_, seed_, 0);
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    SecretBuffer capability, share;
    (void)state().login_stego_v2_session.with([&](auto& s) {
      EXPECT_TRUE(s.has_value());
      capability = memory::copy_secret_from_slice(s->capability_secret.bytes());
      share = memory::copy_secret_from_slice(s->server_share.bytes());
    });
    auto payload = auth::decode_login_stego_payload(
        envelope->bytes(), std::span<const std::uint8_t, 32>(capability.data(), 32),
        std::span<const std::uint8_t, 32>(share.data(), 32));
    EXPECT_TRUE(payload);
    return payload ? std::move(*payload) : LoginStegoPayloadV1{};
  }

  vk::auth::StegoEntryList read_decoy_entries() {
    auto envelope = auth::extract_login_envelope_from_png(false, picture_, seed_, 1);
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    vk::auth::StegoEntryList out;
    (void)state().login_stego_v2_session.with([&](auto& s) {
      auto decoy = auth::decode_decoy_payload(
          envelope->bytes(), std::span<const std::uint8_t, 32>(s->capability_secret.data(), 32),
          std::span<const std::uint8_t, 32>(s->server_share.data(), 32));
      EXPECT_TRUE(decoy);
      if (decoy) out = std::move(decoy->entries);
    });
    return out;
  }

  Answer pin(std::string_view value) {
    EXPECT_TRUE(p().call("store_pin_for_derivation", {{"pin", value}}).ok);
    return p().call("derive_key_with_stored_pin");
  }
  Answer prepare(std::string_view password, const fs::path& path) {
    return p().call("prepare_login_stego_auth",
                    {{"carrierPath", path.string()}, {"password", password}});
  }
  Answer prepare(std::string_view password) { return prepare(password, picture_); }
  Answer finalize(const json& id) {
    return p().call("finalize_login_stego_auth", {{"authAttemptId", id}});
  }

  // lock_app, the PIN, prepare and finalize with the master password.
  void sign_in() {
    ASSERT_TRUE(p().call("lock_app").ok);
    const Answer unlocked = pin(kPin);
    ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();
    const Answer prepared = prepare(kMaster);
    ASSERT_TRUE(prepared.ok) << prepared.value.dump();
    const Answer done = finalize(prepared.value["authAttemptId"]);
    ASSERT_TRUE(done.ok) << done.value.dump();
  }

  std::optional<SecurityAuditRecord> audit() {
    return state().security_audit.with_even_if_poisoned([](auto& a) { return a; });
  }
  std::uint32_t throttle_failures() {
    return state().login_stego_throttle.with_even_if_poisoned(
        [](auto& t) { return t.consecutive_failures; });
  }
  bool holds_ark() {
    return state().unlocked_ark.with_even_if_poisoned([](auto& a) { return a.has_value(); });
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(sleeps_mutex_);
    return sleeps_;
  }

  std::mutex sleeps_mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::array<std::uint8_t, 32> handle_{};
  hardware::CreatedCarrierCapability capability_;
  LoginStegoPayloadV1 written_;
  Bytes seed_;
  fs::path picture_;
};

TEST_F(SignInTest, PinThenPictureUnlocksAndAnAttemptIdServesOnce) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(p().call("lock_app").ok);
  // Without the PIN there is no App Root Key to sign in with.
  expect_failure(prepare(kMaster), "VALIDATION_ERROR",
                 "Validation error: PIN verification required before this operation.");
  ASSERT_TRUE(pin(kPin).ok);

  const Answer first = prepare(kMaster);
  ASSERT_TRUE(first.ok) << first.value.dump();
  const Answer second = prepare(kMaster);
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_TRUE(is_attempt_id(second.value["authAttemptId"])) << second.wire;
  EXPECT_NE(first.value["authAttemptId"], second.value["authAttemptId"]);
  EXPECT_EQ(second.wire.substr(second.wire.find(",\"mobileRequired\"")),
            R"(,"mobileRequired":false,"hardwareRequired":false,"primaryTrustRootKind":null,)"
            R"("hasRecovery":true,"vaultCount":0,"isDecoyMode":false})");
  EXPECT_FALSE(state().is_unlocked.with_even_if_poisoned([](bool v) { return v; }));

  // The first attempt was replaced by the second.
  expect_failure(finalize(first.value["authAttemptId"]), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");
  const Answer done = finalize(second.value["authAttemptId"]);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.wire, R"({"success":true,"hasRecovery":true,"vaultCount":0})");
  expect_failure(finalize(second.value["authAttemptId"]), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");

  EXPECT_TRUE(state().is_unlocked.with_even_if_poisoned([](bool v) { return v; }));
  const auto entries = vk::test::open_store_entries(state());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].password.view(), "first-secret");
  // The entries live only in the store; the payload in memory holds none.
  EXPECT_TRUE(vk::test::copy_memory_payload(state()).entries.empty());
  // An unsealed picture asks for no touch.
  for (const auto& [name, payload] : p().app->events) EXPECT_NE(name.find("hardware-touch"), 0u);
  // The picture still opens with its entries, and now records this sign-in's counter value.
  const auto disk = read_picture();
  EXPECT_EQ(disk.hardware_counter_at_success, chip_counter());
  ASSERT_EQ(disk.entries.size(), 2u);
  // The write kept the decoy vault's entries.
  EXPECT_EQ(read_decoy_entries().size(), 1u);
  EXPECT_EQ(::access(picture_.c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(picture_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SignInTest, WrongPasswordsAndTheKillCodeWipeAndSlowTheNextAttempt) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(store_kill_code(state(), bytes_of(kKillCode)));
  ASSERT_TRUE(p().call("lock_app").ok);
  // Four failures, the PIN verified again before each; the kill code answers like the others.
  const std::vector<std::string_view> wrong = {"wrong one", kKillCode, "wrong three", "wrong four"};
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    ASSERT_TRUE(pin(kPin).ok);
    expect_failure(prepare(wrong[i]), "INVALID_PASSWORD", "Invalid password");
    EXPECT_EQ(throttle_failures(), i + 1);
    EXPECT_FALSE(holds_ark());
    EXPECT_FALSE(
        state().login_stego_payload.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
    expect_failure(prepare(kMaster), "VALIDATION_ERROR",
                   "Validation error: PIN verification required before this operation.");
  }
  // Nothing waited so far; the attempt after the fourth failure waits 2 s before the picture.
  EXPECT_TRUE(sleeps().empty());
  ASSERT_TRUE(pin(kPin).ok);
  const Answer matched = prepare(kMaster);
  ASSERT_TRUE(matched.ok) << matched.value.dump();
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0], std::chrono::seconds(2));
  // A matched password clears the throttle: the next failure sets no delay.
  EXPECT_EQ(throttle_failures(), 0u);
  expect_failure(prepare("wrong again"), "INVALID_PASSWORD", "Invalid password");
  ASSERT_TRUE(pin(kPin).ok);
  ASSERT_TRUE(prepare(kMaster).ok);
  EXPECT_EQ(sleeps().size(), 1u);
}

TEST_F(SignInTest, ThePinUnlockDoesNotClearTheThrottle) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(p().call("lock_app").ok);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pin(kPin).ok);
    expect_failure(prepare("wrong"), "INVALID_PASSWORD", "Invalid password");
  }
  ASSERT_TRUE(pin(kPin).ok);
  ASSERT_TRUE(prepare(kMaster).ok);
  // Five failures: 5 s before the sixth attempt, however often the PIN was verified.
  ASSERT_EQ(sleeps().size(), 2u);
  EXPECT_EQ(sleeps()[0], std::chrono::seconds(2));
  EXPECT_EQ(sleeps()[1], std::chrono::seconds(5));
}

TEST_F(SignInTest, DuressPasswordOpensADecoySessionThatNeverWrites) {
  ASSERT_NO_FATAL_FAILURE(make_picture({.duress = true}));
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const Bytes before = vk::test::read_file(picture_);
  const Answer prepared = prepare(kDuress);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.wire.substr(prepared.wire.find(",\"mobileRequired\"")),
            R"(,"mobileRequired":false,"hardwareRequired":false,"primaryTrustRootKind":null,)"
            R"("hasRecovery":false,"vaultCount":0,"isDecoyMode":true})");
  // The copy keeps what the decoy steps read and nothing of the real vault.
  const LoginStegoPayloadV1 copy = vk::test::copy_memory_payload(state());
  EXPECT_TRUE(copy.entries.empty());
  EXPECT_EQ(copy.real_hash, auth::Bytes32{});
  EXPECT_FALSE(copy.recovery_hash);
  EXPECT_FALSE(copy.kill_verify_key);
  EXPECT_EQ(copy.real_salt, written_.real_salt);
  EXPECT_EQ(copy.argon2, written_.argon2);
  EXPECT_EQ(copy.duress, written_.duress);

  const Answer done = finalize(prepared.value["authAttemptId"]);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.wire, R"({"success":true,"hasRecovery":false,"vaultCount":0})");
  EXPECT_TRUE(state().is_decoy_session.with_even_if_poisoned([](bool v) { return v; }));
  EXPECT_TRUE(vk::test::open_store_entries(state()).empty());
  const auto decoy =
      state().decoy_entries.with_even_if_poisoned([](auto& d) { return d ? d->size() : 0u; });
  EXPECT_EQ(decoy, 1u);
  EXPECT_EQ(vk::test::read_file(picture_), before);
}

// The decoy vault of the picture signed in with stays in memory for its saves; a new picture made
// in that session must not take it along into its own decoy envelope.
TEST_F(SignInTest, APictureMadeAfterASignInStartsWithAnEmptyDecoyVault) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path fresh = dir_.path() / "fresh.png";
  vk::test::write_file(fresh, photo_png(2100));
  vk::app::testing::set_creation_argon2_params(vk::crypto::Argon2idParams{32, 1024, 2, 4});
  const Answer made = create_login_picture(fresh, fresh, kMaster);
  vk::app::testing::set_creation_argon2_params(std::nullopt);
  ASSERT_TRUE(made.ok) << made.wire;
  // A save of the new picture writes both envelopes again.
  ASSERT_TRUE(p().call("create_entry", {{"request",
                                         {{"name", "Mail"},
                                          {"username", "alice"},
                                          {"password", "Correct-Horse-9"},
                                          {"url", "https://mail.example.com"},
                                          {"category", "login"},
                                          {"notes", nullptr}}}})
                  .ok);
  const auto key = get_cached_login_stego_key(state());
  ASSERT_TRUE(key);
  auto envelope = auth::extract_login_envelope_from_png(false, fresh, *key, 1);
  ASSERT_TRUE(envelope);
  (void)state().login_stego_v2_session.with([&](auto& s) {
    ASSERT_TRUE(s.has_value());
    auto decoy = auth::decode_decoy_payload(
        envelope->bytes(), std::span<const std::uint8_t, 32>(s->capability_secret.data(), 32),
        std::span<const std::uint8_t, 32>(s->server_share.data(), 32));
    ASSERT_TRUE(decoy);
    EXPECT_TRUE(decoy->entries.empty());
  });
}

// A picture whose decoy half was damaged on disk still holds the vault in its other half: it is
// not taken for a fresh photo, and a session signed in with it saves without touching that half.
TEST_F(SignInTest, ADamagedDecoyHalfIsKeptAndThePictureIsNoPhoto) {
  PictureRecipe recipe;
  recipe.decoy_ids = {"d1", "d2", "d3"};
  recipe.side = 2100;
  ASSERT_NO_FATAL_FAILURE(make_picture(recipe));
  ASSERT_NO_FATAL_FAILURE(vk::test::damage_login_half(picture_, 1));
  ASSERT_FALSE(auth::extract_login_envelope_from_png(false, picture_, seed_, 1));
  const Bytes damaged_half = vk::test::login_half_channels(picture_, 1);

  // Creation refuses it, and the file stays byte for byte.
  const Bytes before = vk::test::read_file(picture_);
  vk::app::testing::set_creation_argon2_params(vk::crypto::Argon2idParams{32, 1024, 2, 4});
  const Answer made = create_login_picture(picture_, picture_, kMaster);
  vk::app::testing::set_creation_argon2_params(std::nullopt);
  ASSERT_FALSE(made.ok);
  EXPECT_NE(made.wire.find("Carrier file already contains a Login-Stego."), std::string::npos)
      << made.wire;
  EXPECT_EQ(vk::test::read_file(picture_), before);

  // A real session's saves keep the damaged half as it is and the real entries whole.
  ASSERT_NO_FATAL_FAILURE(sign_in());
  for (const char* name : {"Mail", "Bank"}) {
    const Answer saved = p().call("create_entry", {{"request",
                                                    {{"name", name},
                                                     {"username", "alice"},
                                                     {"password", "Correct-Horse-9"},
                                                     {"url", "https://mail.example.com"},
                                                     {"category", "login"},
                                                     {"notes", nullptr}}}});
    ASSERT_TRUE(saved.ok) << saved.wire;
    EXPECT_EQ(vk::test::login_half_channels(picture_, 1), damaged_half) << name;
  }
  const auto on_disk = read_picture();
  std::vector<std::string> ids;
  for (const auto& e : on_disk.entries) ids.emplace_back(e.id.view());
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "a1");
  EXPECT_EQ(ids[1], "a2");
}

TEST_F(SignInTest, PicturesThisMachineCannotOpenCountNothing) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const fs::path ordinary = dir_.path() / "holiday.png";
  vk::test::write_file(ordinary, photo_png(300));
  expect_failure(prepare(kMaster, ordinary), "INTERNAL_ERROR", "An internal error occurred");
  auto direct = prepare_login_stego_auth(state(), ordinary.string(),
                                         memory::copy_secret_from_slice(bytes_of(kMaster)));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "Extract failed: extraction failed");
  EXPECT_EQ(throttle_failures(), 0u);
  EXPECT_TRUE(holds_ark());

  const fs::path jpg = dir_.path() / "photo.JPG";
  vk::test::write_file(jpg, {1, 2, 3});
  const fs::path bare = dir_.path() / "noextension";
  vk::test::write_file(bare, {1, 2, 3});
  const fs::path upper = dir_.path() / "LOGIN.PNG";
  fs::copy_file(picture_, upper);
  for (const auto& [path, code, message] :
       std::vector<std::tuple<fs::path, std::string, std::string>>{
           {jpg, "VALIDATION_ERROR",
            "Validation error: Unsupported Login-Stego carrier type: jpg. Use PNG."},
           {bare, "VALIDATION_ERROR",
            "Validation error: Unsupported Login-Stego carrier type: . Use PNG."},
           {dir_.path() / "missing.png", "VALIDATION_ERROR",
            "Validation error: carrier_path does not exist"},
           {"relative.png", "VALIDATION_ERROR",
            "Validation error: carrier_path must be an absolute path"}}) {
    expect_failure(prepare(kMaster, path), code, message);
  }
  EXPECT_EQ(throttle_failures(), 0u);
  // Upper-case PNG is a PNG.
  EXPECT_TRUE(prepare(kMaster, upper).ok);
}

// The derivation's memory is mapped while the picture is opened, for the costs of the picture
// opened before: one region per attempt, whatever the attempt's end, and none left once it ended.
struct RegionCount {
  static inline std::size_t maps = 0;
  static void* map(std::size_t n) {
    ++maps;
    return crypto::testing::real_argon2_system_calls().map(n);
  }
};

TEST_F(SignInTest, EachAttemptMapsOneDerivationRegionAndLeavesNoneBehind) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(p().call("lock_app").ok);
  const fs::path ordinary = dir_.path() / "holiday.png";
  vk::test::write_file(ordinary, photo_png(300));
  ASSERT_TRUE(pin(kPin).ok);
  ASSERT_TRUE(prepare(kMaster).ok);  // the picture's costs are known from here on
  const auto real = crypto::testing::real_argon2_system_calls();
  const auto previous = crypto::testing::set_argon2_system_calls(
      {RegionCount::map, real.unmap, real.may_start_thread});
  struct Case {
    const char* name;
    std::string_view password;
    std::optional<fs::path> path;
  };
  for (const Case& c : {Case{"right password", kMaster, std::nullopt},
                        Case{"wrong password", "wrong one", std::nullopt},
                        Case{"a picture this machine cannot open", kMaster, ordinary}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pin(kPin).ok);
    RegionCount::maps = 0;
    (void)(c.path ? prepare(c.password, *c.path) : prepare(c.password));
    // Where the picture opened, the region prepared ahead served the derivation: no second one.
    EXPECT_EQ(RegionCount::maps, 1u);
    EXPECT_EQ(crypto::testing::argon2_mapped_bytes(), 0u);
    EXPECT_EQ(crypto::testing::argon2_running_threads(), 0u);
  }
  crypto::testing::set_argon2_system_calls(previous);
}

TEST_F(SignInTest, WrongPinsAreFoundThroughTheChipCounter) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  const std::uint64_t start = chip_counter();
  ASSERT_TRUE(p().call("lock_app").ok);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pin(kWrongPin).ok);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // Each PIN is counted before it is examined: the three wrong ones and the accepted one.
  EXPECT_EQ(chip_counter(), start + 4);
  EXPECT_EQ(read_picture().hardware_counter_at_success, start + 4);
  ASSERT_TRUE(audit());
  EXPECT_EQ(audit()->failed_attempts_since_last_login, 3u);
  EXPECT_EQ(audit()->current_counter, start + 4);
  EXPECT_EQ(audit()->last_success_counter, start);
  EXPECT_FALSE(audit()->manipulation_detected);

  // An older copy put back after two more wrong PINs: the counter still tells.
  const Bytes older = vk::test::read_file(picture_);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_EQ(audit()->failed_attempts_since_last_login, 0u);
  ASSERT_TRUE(p().call("lock_app").ok);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(pin(kWrongPin).ok);
  vk::test::write_file(picture_, older);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // The accepted PIN of the sign-in the older copy does not know counts among them: more than
  // there were, never fewer.
  EXPECT_EQ(audit()->failed_attempts_since_last_login, 3u);
}

TEST_F(SignInTest, AStoredCounterAboveTheChipsIsTampering) {
  ASSERT_NO_FATAL_FAILURE(make_picture({.counter_at_success = 1u << 20}));
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  auto refused = prepare_login_stego_auth(state(), picture_.string(),
                                          memory::copy_secret_from_slice(bytes_of(kMaster)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Internal);
  EXPECT_EQ(refused.error().text(), "Security alert: tampering detected. Recovery required.");
  EXPECT_TRUE(state().manipulation_permanent.with_even_if_poisoned([](bool v) { return v; }));
  ASSERT_TRUE(audit());
  EXPECT_TRUE(audit()->manipulation_detected);
  EXPECT_EQ(audit()->last_success_counter, 1u << 20);
  EXPECT_FALSE(holds_ark());
  // Every later attempt meets the tamper refusal first.
  expect_failure(prepare(kMaster), "INTERNAL_ERROR", "An internal error occurred");
}

// A lockout recorded in the picture outlasts a restart of the program: the PIN unlock holds no
// picture then, so the sign-in enforces it, without counting or wiping anything.
TEST_F(SignInTest, ALockoutRecordedInThePictureHoldsAfterARestart) {
  const std::uint64_t now = static_cast<std::uint64_t>(clocks_.wall_secs.load());
  ASSERT_NO_FATAL_FAILURE(make_picture({.lockout_until = now + 120}));
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  expect_failure(prepare(kMaster), "VALIDATION_ERROR",
                 "Validation error: Locked for 120 more seconds.");
  EXPECT_EQ(throttle_failures(), 0u);
  EXPECT_TRUE(holds_ark());
  EXPECT_EQ(read_picture().lockout_until, now + 120);

  clocks_.pass(std::chrono::seconds(121));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_FALSE(read_picture().lockout_until.has_value());
}

// A running lockout and a picture put back from an older copy refuse the master password, the
// duress password and a wrong one alike: a decoy that opened where the vault stays shut would
// tell an onlooker which password was the duress one.
TEST_F(SignInTest, LockoutAndTamperAnswerAlikeForEveryPassword) {
  const std::uint64_t now = static_cast<std::uint64_t>(clocks_.wall_secs.load());
  const struct {
    const char* name;
    PictureRecipe recipe;
    const char* code;
    const char* message;
    bool tampered;
  } cases[] = {
      {"lockout in the picture", {.duress = true, .lockout_until = now + 120}, "VALIDATION_ERROR",
       "Validation error: Locked for 120 more seconds.", false},
      {"counter above the chip's", {.duress = true, .counter_at_success = 1u << 20},
       "INTERNAL_ERROR", "An internal error occurred", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make_picture(c.recipe));
    const Bytes before = vk::test::read_file(picture_);
    for (const std::string_view password : {kMaster, kDuress, std::string_view("not it")}) {
      SCOPED_TRACE(password);
      ASSERT_NO_FATAL_FAILURE(restart_and_verify_pin());
      expect_failure(prepare(password), c.code, c.message);
      EXPECT_FALSE(state().is_decoy_session.with_even_if_poisoned([](bool v) { return v; }));
      EXPECT_FALSE(
          state().decoy_entries.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
      // Refused before the password was looked at: no failure counted for any of them.
      EXPECT_EQ(throttle_failures(), 0u);
      EXPECT_EQ(state().manipulation_permanent.with_even_if_poisoned([](bool v) { return v; }),
                c.tampered);
      EXPECT_EQ(vk::test::read_file(picture_), before);
    }
  }
  // Once the lockout has run out the duress password opens the decoy again.
  ASSERT_NO_FATAL_FAILURE(make_picture({.duress = true, .lockout_until = now + 120}));
  clocks_.pass(std::chrono::seconds(121));
  ASSERT_NO_FATAL_FAILURE(restart_and_verify_pin());
  const Answer decoy = prepare(kDuress);
  ASSERT_TRUE(decoy.ok) << decoy.wire;
  EXPECT_EQ(decoy.value["isDecoyMode"], true);
}

// A picture bound to another device's trust root: the vault stays shut, and so does the decoy.
// The binding is checked before the password, so the duress and a wrong password get the master
// password's answer, and no failure is counted for any of them.
TEST_F(SignInTest, AnotherDevicesBindingAnswersAlikeForEveryPassword) {
  ASSERT_NO_FATAL_FAILURE(make_picture({.duress = true,
                                        .trust_root_kind = "platform_hsm",
                                        .trust_root_enforced = true,
                                        .binding_id = std::string(64, 'c')}));
  const Bytes before = vk::test::read_file(picture_);
  for (const std::string_view password : {kMaster, kDuress, std::string_view("not it")}) {
    SCOPED_TRACE(password);
    ASSERT_NO_FATAL_FAILURE(restart_and_verify_pin());
    expect_failure(prepare(password), "VALIDATION_ERROR",
                   "Validation error: Primary trust-root binding does not match this device/key.");
    EXPECT_FALSE(state().is_decoy_session.with_even_if_poisoned([](bool v) { return v; }));
    EXPECT_FALSE(
        state().decoy_entries.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
    EXPECT_EQ(throttle_failures(), 0u);
    EXPECT_EQ(vk::test::read_file(picture_), before);
  }
}

TEST_F(SignInTest, PendingAdoptionIsCompletedAtLogin) {
  ASSERT_NO_FATAL_FAILURE(make_picture({.trust_root_kind = "platform_hsm",
                                        .trust_root_enforced = true,
                                        .binding_id = std::string(64, 'a')}));
  auto resealed = hardware::seal_carrier_capability(handle_, capability_.secrets);
  ASSERT_TRUE(resealed);
  PendingAdoptedCarrier pending;
  pending.wrapped_capability = *resealed;
  pending.phrase_wrapped_capability = Bytes(40, 0x33);
  pending.carrier_handle = handle_;
  pending.login_backup_seed_wrapped = Bytes(44, 0x44);
  pending.login_move_qr_factor_wrapped = Bytes(60, 0x66);
  pending.vault_rescue_slots_wrapped = Bytes(100, 0x77);
  (void)state().pending_adopted_carrier.with([&](auto& p) { p = pending; });

  ASSERT_TRUE(p().call("lock_app").ok);
  // The adoption stays across the lock: it belongs to the machine, not to the session.
  ASSERT_TRUE(pin(kPin).ok);
  const Answer prepared = prepare(kMaster);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value["primaryTrustRootKind"], "platform_hsm");
  EXPECT_FALSE(
      state().pending_adopted_carrier.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
  auto id = platform_trust_root_binding_id();
  ASSERT_TRUE(id);
  const LoginStegoPayloadV1 disk = read_picture();
  ASSERT_TRUE(disk.primary_trust_root_binding_id);
  EXPECT_EQ(disk.primary_trust_root_binding_id->view(), *id);
  EXPECT_EQ(disk.login_backup_seed_wrapped, pending.login_backup_seed_wrapped);
  EXPECT_EQ(disk.login_move_qr_factor_wrapped, pending.login_move_qr_factor_wrapped);
  EXPECT_EQ(disk.vault_rescue_slots_wrapped, pending.vault_rescue_slots_wrapped);
  EXPECT_EQ(disk.hardware_counter_at_success, chip_counter());
  EXPECT_EQ(disk.entries.size(), 2u);
  ASSERT_TRUE(finalize(prepared.value["authAttemptId"]).ok);
  // The next sign-in needs no rewrite: the picture is bound to this machine now.
  const Bytes settled = vk::test::read_file(picture_);
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  ASSERT_TRUE(prepare(kMaster).ok);
  EXPECT_EQ(vk::test::read_file(picture_), settled);
}

TEST_F(SignInTest, PendingAdoptionWithADuressVerifierStaysPendingWithoutAWrite) {
  ASSERT_NO_FATAL_FAILURE(make_picture({.duress = true,
                                        .trust_root_kind = "platform_hsm",
                                        .trust_root_enforced = true,
                                        .binding_id = std::string(64, 'b')}));
  PendingAdoptedCarrier pending;
  pending.wrapped_capability = capability_.sealed;
  pending.carrier_handle = handle_;
  pending.login_backup_seed_wrapped = Bytes(44, 0x45);
  pending.login_move_qr_factor_wrapped = Bytes(60, 0x67);
  (void)state().pending_adopted_carrier.with([&](auto& p) { p = pending; });
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const Bytes before = vk::test::read_file(picture_);
  const Answer prepared = prepare(kMaster);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(vk::test::read_file(picture_), before);
  EXPECT_TRUE(
      state().pending_adopted_carrier.with_even_if_poisoned([](auto& v) { return v.has_value(); }));
  const LoginStegoPayloadV1 held = vk::test::copy_memory_payload(state());
  EXPECT_EQ(held.login_backup_seed_wrapped, pending.login_backup_seed_wrapped);
  EXPECT_TRUE(trust_root_ids_equal(held.primary_trust_root_binding_id->view(),
                                   platform_trust_root_binding_id().value()));
  EXPECT_TRUE(finalize(prepared.value["authAttemptId"]).ok);
}

TEST_F(SignInTest, AnotherPicturesAdoptionStaysPending) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  PendingAdoptedCarrier pending;
  pending.wrapped_capability = {1, 2, 3};
  pending.carrier_handle = random32();
  (void)state().pending_adopted_carrier.with([&](auto& p) { p = pending; });
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const Bytes before = vk::test::read_file(picture_);
  ASSERT_TRUE(prepare(kMaster).ok);
  EXPECT_EQ(vk::test::read_file(picture_), before);
  const auto kept =
      state().pending_adopted_carrier.with_even_if_poisoned([](auto& v) { return v; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->carrier_handle, pending.carrier_handle);
}

TEST_F(SignInTest, TrustRootChecks) {
  auto id = platform_trust_root_binding_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("^[0-9a-f]{64}$")));
  // Derived from the seed, never the seed itself.
  auto seed = hardware::get_hardware_binding_seed();
  ASSERT_TRUE(seed);
  EXPECT_NE(*id, vk::test::to_hex(Bytes(seed->bytes().begin(), seed->bytes().end())));
  std::string upper = *id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(trust_root_ids_equal(upper, *id));
  EXPECT_FALSE(trust_root_ids_equal(id->substr(1), *id));
  EXPECT_FALSE(trust_root_ids_equal(std::string(64, 'a'), *id));

  struct Case {
    std::optional<std::string> kind;
    bool enforced;
    std::optional<std::string> binding;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt, ""},
      {"platform_hsm", false, std::nullopt, ""},
      {"platform_hsm", true, upper, ""},
      {"platform_hsm", true, std::nullopt,
       "Primary trust root is enforced but stored without a binding ID."},
      {"platform_hsm", true, std::string(64, 'c'),
       "Primary trust-root binding does not match this device/key."},
      {"external_usb_key", false, std::nullopt,
       "A USB key is an additional login-protection factor, not a primary trust root. Please "
       "choose TPM/Secure Enclave as the trust anchor."},
      {"tpm", false, std::nullopt, "Unknown primary trust root."},
  };
  for (const auto& c : cases) {
    LoginStegoPayloadV1 payload;
    if (c.kind) payload.primary_trust_root_kind = auth::SecretText(*c.kind);
    payload.primary_trust_root_enforced = c.enforced;
    if (c.binding) payload.primary_trust_root_binding_id = auth::SecretText(*c.binding);
    auto verdict = verify_primary_trust_root(payload);
    if (c.message.empty()) {
      EXPECT_TRUE(verdict) << c.kind.value_or("none") << ": " << verdict.error().debug();
    } else {
      ASSERT_FALSE(verdict) << c.kind.value_or("none");
      EXPECT_EQ(verdict.error().kind(), AppError::Kind::Validation);
      EXPECT_EQ(verdict.error().text(), c.message);
    }
  }
}

TEST_F(SignInTest, SealedPictureAsksForTheTouchOutsideTheCarrierLock) {
  const Bytes seal(32, 0x5E);
  ASSERT_NO_FATAL_FAILURE(make_picture({.seal_secret = seal}));
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  Answer prepared = prepare(kMaster);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value["hardwareRequired"], true);
  const json id = prepared.value["authAttemptId"];

  // No security-key factor: the sealed login is refused, the attempt stays.
  expect_failure(finalize(id), "VALIDATION_ERROR",
                 "Validation error: Hardware-key confirmation required before unlock.");
  // The key asks for its PIN: the events bracket the touch and the attempt stays usable.
  using TouchResult = std::expected<std::optional<SecretBuffer>, AppError>;
  install_hardware_seal_unlock([](AppState&, bool) -> TouchResult {
    return std::unexpected(AppError::hardware_key("HW_PIN_REQUIRED", "PIN required"));
  });
  expect_failure(finalize(id), "FIDO2_PIN_REQUIRED",
                 "FIDO2 PIN required for hardware key authentication");
  {
    std::lock_guard lock(p().app->mutex);
    ASSERT_EQ(p().app->events.size(), 2u);
    EXPECT_EQ(p().app->events[0].first, "hardware-touch-required");
    EXPECT_EQ(p().app->events[1].first, "hardware-touch-complete");
    EXPECT_EQ(p().app->events[1].second, false);
    p().app->events.clear();
  }
  // While the user touches the key another attempt runs (the carrier lock is free) and replaces
  // the pending one: this finalize then refuses.
  install_hardware_seal_unlock([this, &seal](AppState& s, bool) -> TouchResult {
    auto again = prepare_login_stego_auth(s, picture_.string(),
                                          memory::copy_secret_from_slice(bytes_of(kMaster)));
    EXPECT_TRUE(again) << again.error().debug();
    return std::optional<SecretBuffer>(memory::copy_secret_from_slice(seal));
  });
  expect_failure(finalize(id), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");
  // The refused finalize kept nothing of its touch.
  EXPECT_FALSE(state().login_stego_seal_secret.with_even_if_poisoned(
      [](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(state().hardware_login_confirmed.with_even_if_poisoned([](bool v) { return v; }));
  const json replaced = state().pending_login_auth_attempt_id.with_even_if_poisoned(
      [](auto& v) { return json(v.value_or("")); });

  // The touch supplies the seal secret: the sealed entries open, the session key is folded.
  install_hardware_seal_unlock([&seal](AppState&, bool) -> TouchResult {
    return std::optional<SecretBuffer>(memory::copy_secret_from_slice(seal));
  });
  const Answer done = finalize(replaced);
  ASSERT_TRUE(done.ok) << done.value.dump();
  ASSERT_EQ(vk::test::open_store_entries(state()).size(), 2u);
  state().crypto.with_even_if_poisoned([](SessionKeyMaterial& m) {
    ASSERT_TRUE(m.classical_key);
    EXPECT_NE(Bytes(m.classical_key->bytes().begin(), m.classical_key->bytes().end()),
              Bytes(32, 0));
  });
  const auto session_used =
      state().session.with_even_if_poisoned([](auto& v) { return v && v->hardware_key_used; });
  EXPECT_TRUE(session_used);
  EXPECT_FALSE(state().hardware_login_confirmed.with_even_if_poisoned([](bool v) { return v; }));
  // The picture keeps its entries sealed.
  const auto disk = read_picture();
  EXPECT_TRUE(disk.entries.empty());
  ASSERT_TRUE(disk.sealed_entries);
  auto opened = auth::open_sealed_entries(*disk.sealed_entries, seal);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 2u);
}

TEST_F(SignInTest, ALockDuringTheTouchKeepsNothingTheKeyGave) {
  const Bytes seal(32, 0x5E);
  ASSERT_NO_FATAL_FAILURE(make_picture({.seal_secret = seal}));
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const Answer prepared = prepare(kMaster);
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  // The user locks the app while the key waits for the touch; the key answers afterwards.
  bool locked = false;
  install_hardware_seal_unlock(
      [this, &seal, &locked](AppState&, bool) -> std::expected<std::optional<SecretBuffer>, AppError> {
        locked = p().call("lock_app").ok;
        return std::optional<SecretBuffer>(memory::copy_secret_from_slice(seal));
      });
  expect_failure(finalize(prepared.value["authAttemptId"]), "VALIDATION_ERROR",
                 "Validation error: Login authentication attempt expired.");
  EXPECT_TRUE(locked);
  EXPECT_FALSE(state().login_stego_seal_secret.with_even_if_poisoned(
      [](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(state().hardware_login_confirmed.with_even_if_poisoned([](bool v) { return v; }));
  EXPECT_FALSE(state().is_unlocked.with_even_if_poisoned([](bool v) { return v; }));
}

TEST_F(SignInTest, AFailedSuccessRecordLeavesTheAttemptPending) {
  ASSERT_NO_FATAL_FAILURE(make_picture());
  ASSERT_TRUE(p().call("lock_app").ok);
  ASSERT_TRUE(pin(kPin).ok);
  const Answer prepared = prepare(kMaster);
  ASSERT_TRUE(prepared.ok);
  const Bytes before = vk::test::read_file(picture_);
  CarrierServices failing;
  failing.rename_file = [](const fs::path&, const fs::path&) { return EIO; };
  install_carrier_services(failing);
  expect_failure(finalize(prepared.value["authAttemptId"]), "INTERNAL_ERROR",
                 "An internal error occurred");
  EXPECT_EQ(vk::test::read_file(picture_), before);
  EXPECT_FALSE(state().is_unlocked.with_even_if_poisoned([](bool v) { return v; }));
  restore_rename();
  const Answer done = finalize(prepared.value["authAttemptId"]);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(vk::test::open_store_entries(state()).size(), 2u);
  EXPECT_EQ(read_picture().hardware_counter_at_success, chip_counter());
}

TEST_F(SignInTest, RealArgon2ParametersSignIn) {
  const auto real = hardware::pick_argon2_params();
  ASSERT_NO_FATAL_FAILURE(
      make_picture({.argon2 = {real.memory_kib, real.iterations, real.parallelism}}));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_EQ(vk::test::open_store_entries(state()).size(), 2u);
}

}  // namespace
}  // namespace vk::app::test
