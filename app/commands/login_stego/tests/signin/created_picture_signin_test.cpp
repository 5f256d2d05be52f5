// A login picture made by the creation command and then used to sign in, everything through the
// dispatcher: the App Root Key backend, the carrier capability and the position-key store on a
// software TPM, the real network helper started through the launcher and the stand-in maker server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "auth_fixture.hpp"
#include "login_stego/login_creation.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/build_info.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/standin_maker.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The launcher is forked while the process has one thread; writes to a dead helper must fail
// rather than end the process.
const bool g_launcher = [] {
  const bool started = launcher::start();
  signal(SIGPIPE, SIG_IGN);
  return started;
}();

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kPin = "135790";

// A photo-like picture of the smallest size a login picture fits in: gradients with some grain.
Bytes photo_png(std::uint32_t width, std::uint32_t height) {
  stego::Picture picture{width, height, stego::PixelFormat::Rgba8,
                         Bytes(std::size_t{width} * height * 4)};
  std::uint32_t x = 2463534242u;
  std::size_t i = 0;
  const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const int grain = static_cast<int>(x % 9) - 4;
      picture.pixels[i++] = clamp(static_cast<int>(col * 200 / width) + 30 + grain);
      picture.pixels[i++] = clamp(static_cast<int>(row * 180 / height) + 40 + grain);
      picture.pixels[i++] =
          clamp(static_cast<int>((col + row) * 120 / (width + height)) + 70 - grain);
      picture.pixels[i++] = 255;
    }
  }
  return stego::encode_png(picture).value();
}

class CreatedPictureSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_launcher);
    try {
      vk::test::TpmRig::shared().replace_chip();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    hardware::testing::set_transport_policy(
        hardware::testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    hardware::discard_cached_tpm_context();
    hardware::testing::set_pin_kdf_test_cost(64, 2);
    ASSERT_TRUE(hardware::ensure_hardware_counter());
    // A new chip: the machine-bound files of the last one cannot be opened any more.
    fs::remove_all(hardware::data_dir_path().value());
    if (auto home = hardware::hardware_binding_dir_path()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*home, ec)) fs::remove(entry.path(), ec);
    }
    blob_ = hardware::ark_blob_path().value();
    fs::remove(blob_);
    vk::app::testing::set_creation_argon2_params(vk::crypto::Argon2idParams{32, 1024, 2, 4});
    standin_ = std::make_unique<vk::test::StandinMaker>(vk::test::StandinMaker::Options{});
    program_ = std::make_unique<Program>(hardware::make_tpm_ark_backend(blob_, clocks_.ark_clock()),
                                         clocks_);
    start_helper();
    photo_ = dir_.path() / "photo.png";
    vk::test::write_file(photo_, photo_png(2100, 2096));
    ::chmod(photo_.c_str(), 0640);
  }
  void TearDown() override {
    if (program_) (void)program_->state->net_helper_client.with([](auto& c) { c.reset(); });
    program_.reset();
    standin_.reset();
    vk::app::testing::set_creation_argon2_params(std::nullopt);
    hardware::testing::set_pin_kdf_test_cost(0, 0);
    hardware::discard_cached_tpm_context();
    hardware::testing::set_transport_policy(nullptr);
  }

  void start_helper() {
    const fs::path target = dir_.path() / "vornakite-net-helper";
    fs::copy_file(VK_NET_HELPER, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0700);
    const auto bytes = vk::test::read_file(target);
    const auto digest =
        helper_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    NetHelperClientOptions options;
    options.build_id = std::string(vk::build::kBuildId);
    options.pinned_digest_hex = vk::test::to_hex(Bytes(digest.begin(), digest.end()));
    options.shutdown_grace = std::chrono::milliseconds(100);
    auto client = NetHelperProcessClient::start(target.string(), options);
    ASSERT_TRUE(client) << client.error();
    (void)program_->state->net_helper_client.with([&](auto& c) { c = std::move(*client); });
  }

  Program& p() { return *program_; }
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
    const Answer unlocked_pin = pin(kPin);
    EXPECT_TRUE(unlocked_pin.ok) << unlocked_pin.wire;
    const Answer prepared = prepare(kPassword);
    EXPECT_TRUE(prepared.ok) << prepared.wire;
    const json id = prepared.value["authAttemptId"];
    EXPECT_TRUE(id.is_string() &&
                std::regex_match(id.get<std::string>(), std::regex("^[0-9a-f]{64}$")))
        << prepared.wire;
    EXPECT_FALSE(unlocked());
    return id;
  }

  ManualClocks clocks_;
  vk::test::TempDir dir_;
  fs::path blob_;
  std::unique_ptr<vk::test::StandinMaker> standin_;
  std::unique_ptr<Program> program_;
  fs::path photo_;
};

TEST_F(CreatedPictureSignInTest, CreatedPictureSignsInAndKeepsWhatTheVaultSaves) {
  ASSERT_TRUE(p().call("setup_pin", {{"pin", kPin}}).ok);
  const Answer made = p().call("create_login_stego", {{"inputCarrier", photo_.string()},
                                                      {"outputCarrier", photo_.string()},
                                                      {"password", kPassword}});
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
  const Answer again = prepare(kPassword);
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

}  // namespace
}  // namespace vk::app::test
