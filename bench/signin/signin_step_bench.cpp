// The password step of signing in, through the dispatcher, against its own work done with the
// libraries directly in the same process. run.sh runs it and prints the medians and their ratio.
//
// The machine is the login-picture rig (a software TPM, the real network helper, the stand-in
// maker server, a program on the dispatcher; the PIN's derivation at the rig's test cost, which
// comes before the step). A login picture is made from a photo-like 12-megapixel photo by the
// creation command at this machine's own Argon2id cost. Each round then locks, verifies the PIN
// and times, from the password's Enter to the dashboard's first answer:
//   step:  prepare_login_stego_auth, finalize_login_stego_auth, then what the dashboard asks
//          first (resolve_route for "/dashboard", then get_entries);
//   floor: the Argon2id derivation at the payload's costs, one extraction of the real half from
//          the picture file, and one save (both halves embedded into the picture, encoded,
//          written beside it, flushed and renamed into place).
// Prints one line per round: "round <n> step <s> floor <s> derivation <s> extraction <s> save <s>".
// With VORNAKITE_TEST_STARTUP_TRACE=1 the program's sign-in stages go to standard error as
// "vk-trace" lines; this program adds the dashboard's answers to them.
//
// A GoogleTest program only because the rig is a fixture; it asserts nothing about time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "vk/app/startup.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vk::app::test::Answer;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SignInStep : public vk::test::LoginPictureRig {
 protected:
  SignInStep()
      : LoginPictureRig({.standin_time_scale = 1.0,
                         .sleep_on_test_clocks = false,
                         .define_counter = true,
                         .home = vk::test::AppHome::remove}) {}
};

TEST_F(SignInStep, PasswordStepAgainstItsWork) {
  ASSERT_NO_FATAL_FAILURE(set_up_pin());
  // The creation turns the chosen photo itself into the login picture.
  const fs::path login = dir_.path() / "login-12mp.png";
  vk::test::write_file(login, vk::test::photo_png(4000, 3000));
  const Answer made = create_login_picture(login, login);
  ASSERT_TRUE(made.ok) << made.wire;

  const char* rounds_text = std::getenv("VK_SIGNIN_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 3;
  const auto params = vk::hardware::pick_argon2_params();
  const std::vector<std::uint8_t> salt(32, 0x2a);
  for (int round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(p().call("lock_app").ok);
    ASSERT_TRUE(p().call("store_pin_for_derivation", {{"pin", vk::test::kRigPin}}).ok);
    const Answer pin = p().call("derive_key_with_stored_pin");
    ASSERT_TRUE(pin.ok) << pin.wire;

    const auto start = Clock::now();
    const Answer prepared =
        p().call("prepare_login_stego_auth",
                 {{"carrierPath", login.string()}, {"password", vk::test::kRigPassword}});
    ASSERT_TRUE(prepared.ok) << prepared.wire;
    const Answer finalized =
        p().call("finalize_login_stego_auth", {{"authAttemptId", prepared.value["authAttemptId"]}});
    ASSERT_TRUE(finalized.ok) << finalized.wire;
    const Answer route = p().call("resolve_route", {{"path", "/dashboard"}});
    ASSERT_TRUE(route.ok) << route.wire;
    vk::app::trace_startup_step("sign-in dashboard route answered");
    const Answer entries = p().call("get_entries");
    ASSERT_TRUE(entries.ok) << entries.wire;
    vk::app::trace_startup_step("sign-in first dashboard answer");
    const double step = seconds_since(start);

    // The same work without the program around it, on the picture the sign-in just rewrote.
    const auto key = cached_key();
    ASSERT_TRUE(key);
    auto t = Clock::now();
    auto derived = crypto::argon2id_derive(crypto::as_bytes(vk::test::kRigPassword), salt, params);
    ASSERT_TRUE(derived);
    const double derivation = seconds_since(t);
    t = Clock::now();
    auto real = auth::extract_login_envelope_from_png(false, login, *key, 0);
    ASSERT_TRUE(real);
    const double extraction = seconds_since(t);
    auto decoy = auth::extract_login_envelope_from_png(false, login, *key, 1);
    ASSERT_TRUE(decoy);
    const fs::path copy = dir_.path() / "saved-12mp.png";
    t = Clock::now();
    ASSERT_TRUE(auth::embed_login_envelopes_into_png(false, login, copy, real->bytes(),
                                                     decoy->bytes(), *key, *key));
    const double save = seconds_since(t);
    fs::remove(copy);
    std::printf("round %d step %.3f floor %.3f derivation %.3f extraction %.3f save %.3f\n", round,
                step, derivation + extraction + save, derivation, extraction, save);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace vk::bench
