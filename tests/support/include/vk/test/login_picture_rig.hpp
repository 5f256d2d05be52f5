// One machine of the login-picture and update flow tests: a fresh chip on the process's software
// TPM, reached through the broker; the real network helper, copied into the test's folder and
// started through the launcher with its digest pinned; the stand-in maker server; and either a
// program on the dispatcher (the TPM App Root Key backend on clocks the test moves) or a bare
// application state. What the tests differ in is chosen in LoginRigOptions, set before SetUp.
//
// The rig's library starts the launcher while the process still has one thread (it forks), and
// ignores SIGPIPE so that a write to a dead helper fails rather than ends the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/rigs/auth_fixture.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/standin_maker.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::test {

// A photo-like picture: smooth colour gradients with a little grain. Without `blue_gradient`
// the blue channel carries the grain alone.
[[nodiscard]] std::vector<std::uint8_t> photo_png(std::uint32_t width, std::uint32_t height,
                                                  bool blue_gradient = true);

// A 2100 x 2096 photo_png (the smallest photo a login picture fits in), written once per process;
// tests copy it rather than encode it again.
[[nodiscard]] const std::filesystem::path& cover_photo();

// What SetUp leaves of the program's folder in the home (~/.vornakite), where the machine-bound
// files of an earlier test's chip mean nothing to the new one.
enum class AppHome {
  keep,
  empty,   // every entry removed, the folder kept
  remove,  // the folder removed
};

// Argon2id costs low enough for the login picture's verifier and the move key in a test.
inline constexpr crypto::Argon2idParams kCheapCreationKdf{32, 1024, 2, 4};
inline constexpr crypto::Argon2idParams kCheapMoveKey{32, 1024, 1, 1};

// The PIN and the master password the rig's pictures are made with.
inline constexpr const char* kRigPin = "135790";
inline constexpr const char* kRigPassword = "correct horse battery";

struct LoginRigOptions {
  // The stand-in maker's time scale (net.json).
  double standin_time_scale = 0.3;
  // false: net.json is in place already, written for a stand-in another process runs.
  bool start_standin = true;
  // A program on the dispatcher; false: a bare AppState (state_) with its own backend and clocks.
  bool program = true;
  // The program's waits pass on the test's clocks instead of sleeping.
  bool sleep_on_test_clocks = true;
  // The PIN's key derivation at a test cost.
  bool cheap_pin_kdf = true;
  // The chip's counter is defined first, as the start of the program does.
  bool define_counter = false;
  AppHome home = AppHome::keep;
  std::optional<crypto::Argon2idParams> creation_kdf;
  std::optional<crypto::Argon2idParams> move_key_cost;
  // photo_ is a copy of cover_photo() with mode 0640; otherwise photo_ names a file not there yet.
  bool copy_cover = false;
};

class LoginPictureRig : public ::testing::Test {
 protected:
  explicit LoginPictureRig(LoginRigOptions options = {}) : options_(options) {}

  void SetUp() override;
  void TearDown() override;

  // A new program (or bare state) on this machine, its helper started: as after a restart. The
  // chip, the files and the stand-in stay.
  void start_program();
  // The helper's client stopped, and the program with it.
  void stop_program();
  // Copies the real helper into the test's folder, starts it with its digest pinned and hands it
  // to the current state; helper_ points at it.
  void start_helper();

  // Sets kRigPin up as the program's PIN.
  void set_up_pin();
  // create_login_stego through the dispatcher: a login picture from the photo `input` at `output`.
  [[nodiscard]] app::test::Answer create_login_picture(const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       std::string_view password = kRigPassword);

  [[nodiscard]] app::AppState& state() { return program_ ? *program_->state : *state_; }
  [[nodiscard]] app::test::Program& p() { return *program_; }
  // The login picture's position key the session holds, if any.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> cached_key();

  LoginRigOptions options_;
  TempDir dir_;
  app::test::ManualClocks clocks_;
  std::filesystem::path blob_;   // the App Root Key blob of the program's backend
  std::filesystem::path photo_;  // <dir_>/photo.png
  std::unique_ptr<StandinMaker> standin_;
  std::unique_ptr<app::test::Program> program_;
  std::shared_ptr<app::AppState> state_;  // without a program
  app::NetHelperProcessClient* helper_ = nullptr;
};

}  // namespace vk::test
