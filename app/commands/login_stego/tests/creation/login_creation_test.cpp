// Login-picture creation through the dispatcher, against the real App Root Key backend and
// position-key store on a software TPM, the real network helper started through the launcher and
// the stand-in maker server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tests/rigs/auth_fixture.hpp"
#include "login_stego/login_creation.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPassword = vk::test::kRigPassword;
const std::vector<std::string> kAllPhases = {"photo", "password", "chip", "server", "embed"};

// The first 33 bytes of a PNG (signature and IHDR) claiming the given size.
Bytes header_only_png(std::uint32_t width, std::uint32_t height) {
  Bytes png = stego::encode_png({1, 1, stego::PixelFormat::Rgba8, Bytes(4, 0)}).value();
  png.resize(33);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return png;
}

std::vector<Bytes> stored_position_keys() {
  auto keys = hardware::load_carrier_position_keys();
  EXPECT_TRUE(keys) << (keys ? "" : keys.error().debug());
  std::vector<Bytes> out;
  if (keys) {
    for (const auto& k : *keys) out.emplace_back(k.bytes().begin(), k.bytes().end());
  }
  return out;
}

class LoginCreationTest : public vk::test::LoginPictureRig {
 protected:
  LoginCreationTest()
      : LoginPictureRig({.sleep_on_test_clocks = false,
                         .home = vk::test::AppHome::empty,
                         .creation_kdf = vk::test::kCheapCreationKdf,
                         .copy_cover = true}) {}

  std::vector<std::string> phases() {
    std::lock_guard lock(program_->app->mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : program_->app->events) {
      if (name == kCreationPhaseEvent) out.push_back(payload.get<std::string>());
    }
    program_->app->events.clear();
    return out;
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename() != "vornakite-net-helper") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool unlocked() {
    bool value = false;
    (void)program_->state->is_unlocked.with([&](bool& v) { value = v; });
    return value;
  }
};

// Creates the picture in place and checks everything a sign-in will rely on.
void expect_created(LoginCreationTest& t, Program& p, const fs::path& photo, const Answer& made,
                    const std::vector<std::string>& phases) {
  ASSERT_TRUE(made.ok) << made.wire;
  EXPECT_EQ(made.wire, R"({"success":true,"outputPath":")" + fs::canonical(photo).string() + "\"}");
  EXPECT_EQ(phases, kAllPhases);
  (void)t;
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const auto keys = stored_position_keys();
  ASSERT_EQ(keys.size(), 1u);
  // The picture opens with the stored key and the session's secrets, and holds the new payload.
  Bytes capability, share;
  (void)p.state->login_stego_v2_session.with([&](auto& s) {
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->newly_created);
    EXPECT_EQ(s->share_generation, 0u);
    EXPECT_TRUE(s->attempt_id.empty());
    capability.assign(s->capability_secret.bytes().begin(), s->capability_secret.bytes().end());
    share.assign(s->server_share.bytes().begin(), s->server_share.bytes().end());
  });
  ASSERT_EQ(capability.size(), 32u);
  ASSERT_EQ(share.size(), 32u);
  auto envelope = auth::extract_login_envelope_from_png(false, photo, keys[0], 0);
  ASSERT_TRUE(envelope);
  auto opened = auth::open_stego_seal_v2(auth::SealSecret(capability.data(), 32),
                                         auth::SealSecret(share.data(), 32), 0, envelope->bytes());
  ASSERT_TRUE(opened);
  auto payload = auth::read_login_stego_payload(opened->bytes());
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->primary_trust_root_enforced);
  ASSERT_TRUE(payload->primary_trust_root_kind);
  EXPECT_EQ(payload->primary_trust_root_kind->view(), "platform_hsm");
  ASSERT_TRUE(payload->primary_trust_root_binding_id);
  const std::string binding(payload->primary_trust_root_binding_id->view());
  EXPECT_EQ(binding.size(), 64u);
  EXPECT_EQ(binding.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(payload->hardware_counter_at_success.has_value());
  EXPECT_TRUE(payload->kill_verify_key.has_value());
  EXPECT_TRUE(payload->migration_140_done);
  EXPECT_EQ(payload->state_generation, 0u);
  (void)p.state->login_stego_payload.with([&](auto& held) {
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held == *payload);
  });
}

TEST_F(LoginCreationTest, CreatesThePictureInPlaceAndSignsIn) {
  Program& p = *program_;
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  const Answer made = create_login_picture(photo_, photo_);
  ASSERT_NO_FATAL_FAILURE(expect_created(*this, p, photo_, made, phases()));
  // Left as after a sign-in, with the new key cached and nothing staged left over.
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(cached_key(), stored_position_keys()[0]);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"photo.png"});
  (void)p.state->session.with([&](auto& s) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path->view(), fs::canonical(photo_).string());
    EXPECT_EQ(s->started_at, static_cast<std::uint64_t>(clocks_.wall_secs.load()));
  });

  Answer analysed = p.call("analyze_carrier", {{"path", photo_.string()}});
  ASSERT_TRUE(analysed.ok) << analysed.wire;
  EXPECT_EQ(analysed.value["existingPayloadKind"], "loginStego");
  EXPECT_EQ(analysed.value["hasExistingData"], true);
  EXPECT_EQ(analysed.value["capacityBytes"], 2100u * 2096u * 3 / 8 - 12);

  // Neither the picture itself nor a fresh photo written over it can be made again.
  const Bytes before = vk::test::read_file(photo_);
  expect_failure(create_login_picture(photo_, photo_), "VALIDATION_ERROR",
                 "Validation error: Carrier file already contains a Login-Stego. Please sign in "
                 "with it instead of initializing it again.");
  const fs::path fresh = dir_.path() / "fresh.png";
  fs::copy_file(vk::test::cover_photo(), fresh);
  expect_failure(create_login_picture(fresh, photo_), "VALIDATION_ERROR",
                 "Validation error: Target file already contains a Login-Stego. Please sign in "
                 "with it instead of initializing it again.");
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_EQ(stored_position_keys().size(), 1u);
}

TEST_F(LoginCreationTest, RefusalsLeaveThePhotoAndTheKeyStoreAlone) {
  // Without the PIN there is no App Root Key to build the session with.
  expect_failure(create_login_picture(photo_, photo_), "VALIDATION_ERROR",
                 "Validation error: PIN verification required before this operation.");
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();

  const fs::path narrow = dir_.path() / "narrow.png";
  vk::test::write_file(narrow, stego::encode_png({2100, 2095, stego::PixelFormat::Rgba8,
                                                  Bytes(std::size_t{2100} * 2095 * 4, 0x80)})
                                   .value());
  const fs::path huge = dir_.path() / "huge.png";
  vk::test::write_file(huge, header_only_png(10001, 10000));
  const fs::path jpg = dir_.path() / "photo.jpg";
  fs::copy_file(photo_, jpg);
  const fs::path text_out = dir_.path() / "notes.txt";
  vk::test::write_file(text_out, {'x'});
  const fs::path truncated = dir_.path() / "truncated.png";
  {
    Bytes bytes = vk::test::read_file(photo_);
    bytes.resize(bytes.size() / 2);
    vk::test::write_file(truncated, bytes);
  }
  struct Case {
    fs::path input, output;
    std::string password, code, message;
    std::vector<std::string> phases;
  };
  const std::vector<std::string> photo_only = {"photo"};
  const std::vector<Case> cases = {
      {narrow, narrow, kPassword, "INSUFFICIENT_CAPACITY", "Insufficient capacity in carrier file",
       photo_only},
      {huge, huge, kPassword, "VALIDATION_ERROR",
       "Validation error: Picture too large (10001x10000): a login picture may have at most 100 "
       "megapixels. Choose an ordinary photo.",
       photo_only},
      {truncated, truncated, kPassword, "VALIDATION_ERROR", "", photo_only},
      {photo_, photo_, "1234567", "VALIDATION_ERROR",
       "Validation error: Password must be at least 8 characters.", photo_only},
      {jpg, jpg, kPassword, "VALIDATION_ERROR",
       "Validation error: Unsupported Login-Stego carrier type: jpg. Use PNG.", photo_only},
      {photo_, text_out, kPassword, "VALIDATION_ERROR",
       "Validation error: Unsupported Login-Stego carrier type: txt. Use PNG.", photo_only},
      {photo_,
       dir_.path() / "missing.png",
       kPassword,
       "VALIDATION_ERROR",
       "Validation error: output_carrier does not exist",
       {}},
      {"relative.png",
       photo_,
       kPassword,
       "VALIDATION_ERROR",
       "Validation error: input_carrier must be an absolute path",
       {}},
  };
  const Bytes photo_bytes = vk::test::read_file(photo_);
  for (const auto& c : cases) {
    const Bytes input_before =
        c.input.is_absolute() && fs::exists(c.input) ? vk::test::read_file(c.input) : Bytes{};
    const Answer a = create_login_picture(c.input, c.output, c.password);
    EXPECT_FALSE(a.ok) << c.input;
    EXPECT_EQ(a.code(), c.code) << c.input << " " << a.wire;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message) << c.input;
    }
    EXPECT_EQ(phases(), c.phases) << c.input;
    if (!input_before.empty()) {
      EXPECT_EQ(vk::test::read_file(c.input), input_before) << c.input;
    }
  }
  EXPECT_EQ(vk::test::read_file(photo_), photo_bytes);
  EXPECT_TRUE(stored_position_keys().empty());
  EXPECT_FALSE(cached_key());
  EXPECT_FALSE(unlocked());
}

TEST_F(LoginCreationTest, ServerDownLeavesPhotoAndKeyStoreUnchanged) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();
  standin_.reset();
  const Bytes before = vk::test::read_file(photo_);
  const Answer a = create_login_picture(photo_, photo_);
  expect_failure(a, "REQUIRES_ONLINE", "Online validation required to unlock");
  EXPECT_EQ(phases(), (std::vector<std::string>{"photo", "password", "chip", "server"}));
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_TRUE(stored_position_keys().empty());
  EXPECT_FALSE(cached_key());
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(folder_names(), std::vector<std::string>{"photo.png"});
}

TEST_F(LoginCreationTest, FailedRenameLeavesPhotoAndNoStagingFile) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();
  const Bytes before = vk::test::read_file(photo_);
  CarrierServices failing;
  failing.rename_file = [](const fs::path&, const fs::path&) { return EACCES; };
  install_carrier_services(failing);
  const Answer a = create_login_picture(photo_, photo_);
  CarrierServices real;
  real.rename_file = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  install_carrier_services(real);
  expect_failure(a, "INTERNAL_ERROR", "An internal error occurred");
  EXPECT_EQ(phases(), kAllPhases);
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"photo.png"});
  EXPECT_FALSE(cached_key());
  EXPECT_FALSE(unlocked());
}

TEST_F(LoginCreationTest, KeyThatCannotBeStoredLeavesPhotoAndNoStagingFile) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();
  // Folders in place of both slot files: no store can be written, whoever runs the test.
  auto slots = hardware::carrier_position_key_slot_paths();
  ASSERT_TRUE(slots);
  fs::create_directories(slots->first);
  fs::create_directories(slots->second);
  const Bytes before = vk::test::read_file(photo_);
  const Answer a = create_login_picture(photo_, photo_);
  expect_failure(a, "HARDWARE_REQUIRED",
                 "Hardware security required: Hardware trust root unavailable.");
  EXPECT_EQ(phases(), kAllPhases);
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"photo.png"});
  EXPECT_FALSE(cached_key());
  EXPECT_FALSE(unlocked());
  fs::remove_all(slots->first);
  fs::remove_all(slots->second);
}

TEST_F(LoginCreationTest, DifferentOutputFileGetsThePictureWithItsOwnMode) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();
  const fs::path output = dir_.path() / "login.png";
  vk::test::write_file(output, {'o', 'l', 'd'});
  ::chmod(output.c_str(), 0600);
  ::chmod(photo_.c_str(), 0644);
  const Bytes photo_before = vk::test::read_file(photo_);
  const Answer made = create_login_picture(photo_, output);
  ASSERT_TRUE(made.ok) << made.wire;
  EXPECT_EQ(phases(), kAllPhases);
  EXPECT_EQ(vk::test::read_file(photo_), photo_before);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto keys = stored_position_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(auth::extract_login_envelope_from_png(false, output, keys[0], 1));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"login.png", "photo.png"}));
}

// The verifier at the platform's own Argon2id cost (a gigabyte or two).
class LoginCreationRealKdfTest : public LoginCreationTest {
 protected:
  void SetUp() override {
    options_.creation_kdf.reset();
    LoginCreationTest::SetUp();
  }
};

TEST_F(LoginCreationRealKdfTest, CreatesWithThePlatformParameters) {
  Program& p = *program_;
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  phases();
  const Answer made = create_login_picture(photo_, photo_);
  ASSERT_NO_FATAL_FAILURE(expect_created(*this, p, photo_, made, phases()));
  const auto params = hardware::pick_argon2_params();
  (void)p.state->login_stego_payload.with([&](auto& held) {
    ASSERT_TRUE(held);
    EXPECT_EQ(held->argon2.memory_kib, params.memory_kib);
    EXPECT_EQ(held->argon2.iterations, 8u);
    EXPECT_EQ(held->argon2.parallelism, 4u);
    // The verifier is Argon2id of the password under the stored salt at those parameters.
    auto expected = vk::crypto::argon2id_derive(
        std::span(reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword)),
        held->real_salt, params);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(
        std::equal(held->real_hash.begin(), held->real_hash.end(), expected->bytes().begin()));
  });
}

}  // namespace
}  // namespace vk::app::test
