// Moving a login picture between two machines. Each machine is a process of its own with its own
// software TPM, HOME and XDG folders: machine A (the test) creates the picture and enrols the
// phrase, then starts this program again as machine B with only the picture, the words, the QR
// text and a login backup. Both talk to one stand-in maker server, which refuses B's device until
// the carrier is rebound.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "login_stego/carrier_adoption.hpp"
#include "login_stego/login_unlock.hpp"
#include "moving_fixture.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/crypto/rescue_slots.hpp"
#include "vk/test/tpm_rig.hpp"

extern char** environ;

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenarioVariable = "VK_MOVING_SCENARIO";
constexpr std::string_view kMismatch =
    "Validation error: This picture, QR and phrase do not go together.";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A QR text with another format byte.
std::string with_format_byte(const std::string& qr, std::uint8_t format) {
  auto raw = codec::base64_decode_strict(qr).value();
  raw[0] = format;
  return codec::base64_encode(raw);
}

// A login backup sealed with the words' seed around a payload that carries the move material and
// `rescue_size` bytes of rescue slots (none for 0).
std::string backup_text(const std::string& words, const std::string& qr, std::size_t rescue_size) {
  const auto seed = crypto::decode_recovery_words(words).value();
  const auto raw = codec::base64_decode_strict(qr).value();
  auth::BackupPayloadV1 payload;
  auth::CarrierMoveMaterialV1 material;
  std::copy(raw.begin() + 1, raw.begin() + 33, material.position_key.begin());
  std::copy(raw.begin() + 33, raw.end(), material.qr_factor.begin());
  payload.carrier_move = material;
  if (rescue_size != 0) {
    auth::VaultRescueSlotsV1 slots;
    slots.slots.resize(rescue_size);
    EXPECT_EQ(crypto::fill_os_random(std::span(slots.slots.data(), slots.slots.size())), 0);
    payload.vault_rescues = std::move(slots);
  }
  auto encoded = auth::encode_backup_payload(payload);
  EXPECT_TRUE(encoded);
  auth::testing::set_backup_seal_cost(crypto::Argon2idParams{32, 8192, 1, 1});
  auto sealed = auth::seal_login_backup_with_master_phrase(encoded->bytes(), seed.seed);
  auth::testing::set_backup_seal_cost(std::nullopt);
  EXPECT_TRUE(sealed);
  if (!sealed) return {};
  EXPECT_TRUE(read_carrier_move_from_backup(*sealed, seed.seed));
  return codec::base64_encode(*sealed);
}

class CarrierMoveTest : public MovingFixture {
 protected:
  // Starts machine B: this program again, running only the named test, with the scenario folder.
  int run_machine_b(const std::string& test, const fs::path& scenario) {
    const std::string filter = "--gtest_filter=MachineB." + test;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with(kScenarioVariable)) continue;
      // This run's share of the cases is not machine B's: B runs the one case it is named.
      if (entry.starts_with("GTEST_TOTAL_SHARDS=") || entry.starts_with("GTEST_SHARD_INDEX=")) {
        continue;
      }
      env_text.emplace_back(*e);
    }
    env_text.push_back(std::string(kScenarioVariable) + "=" + scenario.string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = self;
    std::string arg1 = filter;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The interface's own path on a computer that has only set its PIN: set-up, the start page,
  // the adoption and the sign-in, with no other command between them. `counter_gone`: the chip's
  // counter is taken away after the set-up, so the sign-in itself must make it again.
  void first_sign_in_completes_the_move(bool counter_gone) {
    ASSERT_NO_FATAL_FAILURE(create_picture());
    const fs::path scenario = dir_.path() / "scenario";
    fs::create_directories(scenario);
    const Answer enrolled = program_->call("enroll_login_recovery_phrase", {{"locale", "en"}});
    ASSERT_TRUE(enrolled.ok) << enrolled.wire;
    fs::copy_file(photo_, scenario / "picture.png");
    write_text(scenario / "words", enrolled.value["phrase"].get<std::string>());
    write_text(scenario / "qr", enrolled.value["qrFactor"].get<std::string>());
    write_text(scenario / "net.json", read_text(standin_->config_file()));
    if (counter_gone) write_text(scenario / "counter-gone", "");
    stop_program();

    ASSERT_EQ(run_machine_b("SignsInRightAfterSetUp", scenario), 0);
    EXPECT_EQ(calls_of("rebind/complete"), 1u);
  }

  std::size_t calls_of(const std::string& path_part) {
    std::size_t n = 0;
    for (const auto& entry : standin_->request_log()) {
      if (entry.value("path", "").find(path_part) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(CarrierMoveTest, MachineBAdoptsThePictureAndSignsIn) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  const fs::path scenario = dir_.path() / "scenario";
  fs::create_directories(scenario);
  // A copy made before the phrase was enrolled: it has no move package.
  fs::copy_file(photo_, scenario / "early.png");

  const Answer enrolled = program_->call("enroll_login_recovery_phrase", {{"locale", "en"}});
  ASSERT_TRUE(enrolled.ok) << enrolled.wire;
  const std::string words = enrolled.value["phrase"];
  const std::string qr = enrolled.value["qrFactor"];
  fs::copy_file(photo_, scenario / "picture.png");
  vk::test::write_file(scenario / "ordinary.png", vk::test::photo_png(400, 400));
  write_text(scenario / "words", words);
  write_text(scenario / "qr", qr);
  write_text(scenario / "backup", backup_text(words, qr, auth::kVaultRescueSlotsBytes));
  write_text(scenario / "net.json", read_text(standin_->config_file()));
  write_text(scenario / "other-words", kOtherPhrase);
  stop_program();  // machine A is done with the picture

  // B's first rebind is refused, the next one is answered with a challenge for generation 0.
  const std::string challenge = "/api/v2/stegoseal/carriers/rebind/challenge";
  standin_->script({{"path", challenge}, {"force_status", "refused"}});
  standin_->script({{"path", challenge}, {"force_generation", "0"}});

  ASSERT_EQ(run_machine_b("AdoptsThePicture", scenario), 0);
  // Two refused or broken challenges, then two moves of two round trips each.
  EXPECT_EQ(calls_of("rebind/challenge"), 4u);
  EXPECT_EQ(calls_of("rebind/complete"), 2u);
}

TEST_F(CarrierMoveTest, FirstSignInOnANewComputerCompletesTheMove) {
  first_sign_in_completes_the_move(false);
}

TEST_F(CarrierMoveTest, FirstSignInMakesTheChipCounterWhenItIsGoneAfterSetUp) {
  first_sign_in_completes_the_move(true);
}

// ---- Machine B ---------------------------------------------------------------------------------

class MachineB : public MovingFixture {
 protected:
  void SetUp() override {
    const char* folder = std::getenv(kScenarioVariable);
    if (folder == nullptr) GTEST_SKIP() << "runs as the second machine of CarrierMoveTest";
    scenario_ = folder;
    // The stand-in of machine A, reached through this machine's own configuration folder.
    const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "vornakite-test";
    fs::create_directories(config);
    write_text(config / "net.json", read_text(scenario_ / "net.json"));
    options_.start_standin = false;
    MovingFixture::SetUp();
    if (!fs::exists(dir_.path() / "picture.png")) {
      fs::copy_file(scenario_ / "picture.png", dir_.path() / "picture.png");
    }
    picture_ = dir_.path() / "picture.png";
    // Nothing here makes the chip's counter by hand: the commands that need it make it.
    ASSERT_NO_FATAL_FAILURE(set_up_pin());
  }

  std::string text(const char* name) { return read_text(scenario_ / name); }
  Answer adopt(const fs::path& picture, const std::string& words, const std::string& qr) {
    return program_->call("adopt_login_carrier_here",
                          {{"carrierPath", picture.string()}, {"phrase", words}, {"qrCode", qr}});
  }
  bool adoption_pending() {
    bool out = false;
    (void)program_->state->pending_adopted_carrier.with([&](auto& p) { out = p.has_value(); });
    return out;
  }
  void expect_nothing_stored() {
    EXPECT_FALSE(adoption_pending());
    EXPECT_TRUE(stored_keys().empty());
  }
  void sign_in() {
    ASSERT_TRUE(program_->call("store_pin_for_derivation", {{"pin", kRigPin}}).ok);
    const Answer pin = program_->call("derive_key_with_stored_pin");
    ASSERT_TRUE(pin.ok) << pin.wire;
    const Answer prepared = program_->call(
        "prepare_login_stego_auth",
        {{"carrierPath", picture_.string()}, {"password", kRigPassword}});
    ASSERT_TRUE(prepared.ok) << prepared.wire;
    const Answer done = program_->call("finalize_login_stego_auth",
                                       {{"authAttemptId", prepared.value["authAttemptId"]}});
    ASSERT_TRUE(done.ok) << done.wire;
  }

  fs::path scenario_;
  fs::path picture_;
};

TEST_F(MachineB, AdoptsThePicture) {
  const std::string words = text("words");
  const std::string qr = text("qr");

  // Wrong inputs: one text, no server call (A counts the calls), nothing stored.
  const struct {
    fs::path picture;
    std::string words;
    std::string qr;
  } mismatches[] = {
      {picture_, text("other-words"), qr},
      {scenario_ / "ordinary.png", words, qr},
      {picture_, words, with_format_byte(qr, 2)},
      {picture_, words, "bm90IGEgYmFja3Vw"},
      {picture_, words.substr(0, words.rfind('-')), qr},
      {picture_, with_wrong_checksum(words), qr},
  };
  for (const auto& m : mismatches) {
    expect_failure(adopt(m.picture, m.words, m.qr), "VALIDATION_ERROR", kMismatch);
  }
  expect_failure(adopt(scenario_ / "early.png", words, qr), "VALIDATION_ERROR",
                 "Validation error: This login picture was set up before moving was possible. "
                 "Create a new one on this machine.");
  expect_nothing_stored();

  // Without the helper the server cannot be reached: nothing is stored.
  std::unique_ptr<NetHelperClient> helper;
  (void)program_->state->net_helper_client.with([&](auto& c) { helper = std::move(c); });
  expect_failure(adopt(picture_, words, qr), "REQUIRES_ONLINE",
                 "Online validation required to unlock");
  (void)program_->state->net_helper_client.with([&](auto& c) { c = std::move(helper); });
  expect_nothing_stored();

  // The stand-in refuses the first rebind and wraps the next challenge for generation 0.
  expect_failure(adopt(picture_, words, qr), "VALIDATION_ERROR", kMismatch);
  expect_failure(adopt(picture_, words, qr), "REQUIRES_ONLINE",
                 "Online validation required to unlock");
  expect_nothing_stored();

  // The QR text with blanks around it and a line break.
  const Answer moved = adopt(picture_, words, "  " + qr + "\n");
  ASSERT_TRUE(moved.ok) << moved.wire;
  EXPECT_TRUE(moved.value.is_null());
  const auto raw = codec::base64_decode_strict(qr).value();
  const Bytes position_key(raw.begin() + 1, raw.begin() + 33);
  EXPECT_EQ(stored_keys(), std::vector<Bytes>{position_key});
  EXPECT_EQ(cached_key(), position_key);
  (void)program_->state->pending_adopted_carrier.with([&](auto& p) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p->login_backup_seed_wrapped.size(), 44u);
    EXPECT_EQ(p->login_move_qr_factor_wrapped.size(), 60u);
    EXPECT_EQ(p->phrase_wrapped_capability.size(), 249u);
    EXPECT_FALSE(p->vault_rescue_slots_wrapped);
  });

  // Again from a login backup in place of the QR text: the rescue slots come along, wrapped.
  const Answer from_backup = adopt(picture_, words, text("backup"));
  ASSERT_TRUE(from_backup.ok) << from_backup.wire;
  (void)program_->state->pending_adopted_carrier.with([&](auto& p) {
    ASSERT_TRUE(p && p->vault_rescue_slots_wrapped);
    EXPECT_EQ(p->vault_rescue_slots_wrapped->size(), crypto::kWrappedRescueSlotSetSize);
  });

  // Signing in with the PIN and the master password finishes the move.
  const Bytes before = vk::test::read_file(picture_);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_NE(vk::test::read_file(picture_), before);
  EXPECT_FALSE(adoption_pending());
  const auto payload = held_payload();
  ASSERT_TRUE(payload.primary_trust_root_binding_id);
  EXPECT_EQ(std::string(payload.primary_trust_root_binding_id->view()),
            platform_trust_root_binding_id().value());
  ASSERT_TRUE(payload.login_backup_seed_wrapped);
  auto seed = unwrap_login_backup_seed(*program_->state, crypto::WordlistLanguage::English);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->seed, crypto::decode_recovery_words(words)->seed);
  EXPECT_EQ(program_->call("verify_login_recovery_phrase", {{"phrase", words}}).value, true);

  // A restart of B (same chip, same files): the picture opens with no adoption pending.
  stop_program();
  start_program();
  EXPECT_FALSE(adoption_pending());
  EXPECT_FALSE(cached_key());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_FALSE(adoption_pending());
}

TEST_F(MachineB, SignsInRightAfterSetUp) {
  if (fs::exists(scenario_ / "counter-gone")) {
    ASSERT_EQ(vk::test::TpmRig::shared().run_tool({"tpm2_nvundefine", "0x01500001", "-C", "o"}), 0);
    ASSERT_FALSE(hardware::read_hardware_counter()) << "the counter is still defined";
  }
  const Answer start = program_->call("resolve_route", {{"path", "/"}});
  ASSERT_TRUE(start.ok) << start.wire;
  EXPECT_EQ(start.value["reason"], "pending_login_stego_setup");
  const Answer moved = adopt(picture_, text("words"), text("qr"));
  ASSERT_TRUE(moved.ok) << moved.wire;

  const Answer prepared = program_->call(
      "prepare_login_stego_auth", {{"carrierPath", picture_.string()}, {"password", kRigPassword}});
  ASSERT_TRUE(prepared.ok) << prepared.wire;
  const Answer done = program_->call("finalize_login_stego_auth",
                                     {{"authAttemptId", prepared.value["authAttemptId"]}});
  ASSERT_TRUE(done.ok) << done.wire;
  const Answer dashboard = program_->call("resolve_route", {{"path", "/dashboard"}});
  ASSERT_TRUE(dashboard.ok) << dashboard.wire;
  EXPECT_EQ(dashboard.value["allowCurrent"], true) << dashboard.wire;

  // The move is complete: nothing pending, the picture bound to this computer and its chip.
  EXPECT_FALSE(adoption_pending());
  const auto payload = held_payload();
  ASSERT_TRUE(payload.primary_trust_root_binding_id);
  EXPECT_EQ(std::string(payload.primary_trust_root_binding_id->view()),
            platform_trust_root_binding_id().value());
  EXPECT_EQ(payload.hardware_counter_at_success, hardware::read_hardware_counter().value());
  EXPECT_EQ(payload.total_failed_attempts, 0u);
  EXPECT_FALSE(payload.lockout_until);
}

}  // namespace
}  // namespace vk::app::test
