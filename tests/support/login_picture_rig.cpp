/*
 * Builds the surroundings for tests of the login picture: a fresh TPM chip, the app's data folder
 * in a chosen state, test costs for key derivation, and a running program with its net helper.
 * SetUp works through the fixture's options in order, with the chip first and the program late,
 * because the program's backend is built on what the earlier steps leave behind. TearDown stops
 * the program before it withdraws the test settings, which live outside the fixture and would
 * otherwise reach the next test. The remaining methods drive the program through its calls or read
 * its state.
 */
#include "vk/test/login_picture_rig.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "login_stego/login_creation.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/build_info.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/tpm_chip.hpp"

namespace vk::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Static initialisation runs before main, while the process has one thread: the launcher forks.
const bool g_launcher = [] {
  const bool started = app::launcher::start();
  // With SIGPIPE ignored, writing to a pipe whose reader has exited fails with EPIPE instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  return started;
}();

// Filesystem errors go into ec and are not reported, so a folder that does not exist yet counts as
// already empty.
void reset_app_home(AppHome home) {
  if (home == AppHome::keep) return;
  const auto folder = hardware::data_dir_path();
  ASSERT_TRUE(folder) << folder.error().debug();
  std::error_code ec;
  if (home == AppHome::remove) {
    fs::remove_all(*folder, ec);
    return;
  }
  for (const auto& entry : fs::directory_iterator(*folder, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

Bytes photo_png(std::uint32_t width, std::uint32_t height, bool blue_gradient) {
  stego::Picture picture{width, height, stego::PixelFormat::Rgba8,
                         Bytes(std::size_t{width} * height * 4)};
  // The fixed non-zero seed makes the noise repeat on each run; a xorshift generator started at
  // zero would stay at zero.
  std::uint32_t x = 2463534242u;
  std::size_t i = 0;
  const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // x % 9 is 0 to 8, so grain runs from -4 to 4. Red at column 1050 of 2100 is then 100 + 30 +
      // grain, between 126 and 134.
      const int grain = static_cast<int>(x % 9) - 4;
      const int blue = blue_gradient ? static_cast<int>((col + row) * 120 / (width + height)) : 0;
      picture.pixels[i++] = clamp(static_cast<int>(col * 200 / width) + 30 + grain);
      picture.pixels[i++] = clamp(static_cast<int>(row * 180 / height) + 40 + grain);
      picture.pixels[i++] = clamp(blue + 70 - grain);
      picture.pixels[i++] = 255;
    }
  }
  return stego::encode_png(picture).value();
}

const fs::path& cover_photo() {
  // Declared before path, so the folder exists when the initialiser writes into it.
  static TempDir folder;
  static const fs::path path = [] {
    const fs::path p = folder.path() / "cover.png";
    write_file(p, photo_png(2100, 2096));
    return p;
  }();
  return path;
}

void LoginPictureRig::SetUp() {
  ASSERT_TRUE(g_launcher);
  ASSERT_NO_FATAL_FAILURE(use_fresh_tpm_chip());
  if (options_.cheap_pin_kdf) hardware::testing::set_pin_kdf_test_cost(64, 2);
  if (options_.define_counter) {
    ASSERT_TRUE(hardware::ensure_hardware_counter());
  }
  ASSERT_NO_FATAL_FAILURE(reset_app_home(options_.home));
  if (options_.program) {
    blob_ = hardware::ark_blob_path().value();
    // A kept home may still hold a blob made with an earlier chip, which this new chip has no part
    // in.
    fs::remove(blob_);
  }
  if (options_.creation_kdf) app::testing::set_creation_argon2_params(*options_.creation_kdf);
  if (options_.move_key_cost) app::testing::set_move_key_cost(*options_.move_key_cost);
  if (options_.start_standin) {
    standin_ =
        std::make_unique<StandinMaker>(StandinMaker::Options{{}, {}, options_.standin_time_scale});
  }
  ASSERT_NO_FATAL_FAILURE(start_program());
  photo_ = dir_.path() / "photo.png";
  if (options_.copy_cover) {
    fs::copy_file(cover_photo(), photo_);
    ::chmod(photo_.c_str(), 0640);
  }
}

// gtest calls this after a fatal failure in SetUp too, so each step must cope with parts that were
// never created.
void LoginPictureRig::TearDown() {
  stop_program();
  standin_.reset();
  app::testing::set_creation_argon2_params(std::nullopt);
  app::testing::set_move_key_cost(std::nullopt);
  hardware::testing::set_pin_kdf_test_cost(0, 0);
  hardware::discard_cached_tpm_context();
  hardware::testing::set_transport_policy(nullptr);
}

void LoginPictureRig::start_program() {
  if (options_.program) {
    program_ = std::make_unique<app::test::Program>(
        hardware::make_tpm_ark_backend(blob_, clocks_.ark_clock()), clocks_);
    if (options_.sleep_on_test_clocks) {
      // The lambda captures the rig, so the program must not outlive it.
      program_->state->clock.sleep = [this](std::chrono::nanoseconds d) { clocks_.pass(d); };
    }
  } else {
    state_ = std::make_shared<app::AppState>();
  }
  start_helper();
}

void LoginPictureRig::stop_program() {
  // The client is released while the state that holds it still exists; helper_ only observes that
  // client and is cleared with it.
  if (program_ || state_) (void)state().net_helper_client.with([](auto& c) { c.reset(); });
  helper_ = nullptr;
  program_.reset();
}

void LoginPictureRig::start_helper() {
  const fs::path target = dir_.path() / "vornakite-net-helper";
  // A restart within one test finds the copy from the first start, hence the overwrite.
  fs::copy_file(VK_NET_HELPER, target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0700);
  // The digest is taken from the copy that will run, so the pinned value matches that exact file.
  const auto bytes = read_file(target);
  const auto digest =
      app::helper_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  app::NetHelperClientOptions options;
  options.build_id = std::string(build::kBuildId);
  options.pinned_digest_hex = to_hex(Bytes(digest.begin(), digest.end()));
  options.shutdown_grace = std::chrono::milliseconds(100);
  auto client = app::NetHelperProcessClient::start(target.string(), options);
  ASSERT_TRUE(client) << client.error();
  // Taken before the move below, after which the state owns the client.
  helper_ = client->get();
  (void)state().net_helper_client.with([&](auto& c) { c = std::move(*client); });
}

void LoginPictureRig::set_up_pin() {
  const app::test::Answer answer = p().call("setup_pin", {{"pin", kRigPin}});
  ASSERT_TRUE(answer.ok) << answer.wire;
}

app::test::Answer LoginPictureRig::create_login_picture(const fs::path& input,
                                                        const fs::path& output,
                                                        std::string_view password) {
  return p().call("create_login_stego", {{"inputCarrier", input.string()},
                                         {"outputCarrier", output.string()},
                                         {"password", password}});
}

std::optional<Bytes> LoginPictureRig::cached_key() {
  auto key = app::get_cached_login_stego_key(state());
  if (!key) return std::nullopt;
  return Bytes(key->begin(), key->end());
}

}  // namespace vk::test
