// The PIN commands through the dispatcher against the real App Root Key backend, its record in
// the test's data folder and its key sealed by a software TPM.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/rigs/auth_fixture.hpp"
#include "tests/rigs/pin_check_child.hpp"
#include "vk/app/pin_attempt_record.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/chip_clock.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_chip.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::app::test {
namespace {

using vk::hardware::testing::kPinCheckStopStatus;

std::string child_env(const char* name) { return pin_check_child::env(name); }

class PinTpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip());
    vk::hardware::testing::set_pin_kdf_test_cost(64, 2);
    blob_ = vk::hardware::ark_blob_path().value();
    std::filesystem::remove(blob_);
    std::filesystem::remove(record_path());
  }
  void TearDown() override {
    std::filesystem::remove(record_path());  // sealed by a chip the next test no longer has
    vk::hardware::testing::set_pin_kdf_test_cost(0, 0);
    vk::hardware::discard_cached_tpm_context();
    vk::hardware::testing::set_transport_policy(nullptr);
  }

  std::unique_ptr<Program> start() {
    return std::make_unique<Program>(vk::hardware::make_tpm_ark_backend(blob_, clocks_.ark_clock()),
                                     clocks_);
  }
  static std::string reason(Program& p, const std::string& path) {
    const Answer a = p.call("resolve_route", {{"path", path}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value.value("reason", "");
  }
  static Answer unlock_with(Program& p, std::string_view pin) {
    EXPECT_TRUE(p.call("store_pin_for_derivation", {{"pin", pin}}).ok);
    return p.call("derive_key_with_stored_pin");
  }

  // A new chip and no files of the last one.
  void fresh_machine() {
    vk::test::TpmRig::shared().replace_chip();
    vk::hardware::discard_cached_tpm_context();
    std::filesystem::remove(blob_);
    std::filesystem::remove(record_path());
  }
  static std::filesystem::path record_path() { return pin_attempt_record_path().value(); }
  // Time passes, for the program's clocks and for the chip's own.
  void pass(std::chrono::nanoseconds d) {
    clocks_.pass(d);
    const auto advanced = vk::hardware::testing::advance_hardware_clock(
        std::chrono::duration_cast<std::chrono::milliseconds>(d));
    ASSERT_TRUE(advanced) << advanced.error().message();
  }
  // The chip's counter moved on by `n`, as on a chip whose earlier owners used counters.
  static void advance_chip_counter(int n) {
    ASSERT_TRUE(vk::hardware::ensure_hardware_counter());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(vk::hardware::advance_hardware_counter());
  }

  struct Lockout {
    std::uint64_t seconds = 0;
    std::uint32_t failures = 0;
    std::uint64_t counter = 0;  // the chip's counter as the answer reports it
  };
  static Lockout lockout_of(Program& p) {
    const Answer status = p.call("get_lockout_status");
    EXPECT_TRUE(status.ok) << status.wire;
    return {status.value.value("remainingSeconds", std::uint64_t{0}),
            status.value.value("failedAttempts", std::uint32_t{0}),
            status.value.value("hardwareCounter", std::uint64_t{0})};
  }
  // A new start finds no failure and no lockout, and `pin` opens the vault.
  void expect_a_clean_start_opens_with(std::string_view pin) {
    auto again = start();
    EXPECT_EQ(lockout_of(*again).failures, 0u);
    EXPECT_EQ(lockout_of(*again).seconds, 0u);
    const Answer opened = unlock_with(*again, pin);
    EXPECT_TRUE(opened.ok) << opened.wire;
  }
  // `n` wrong PINs that are all counted: each running lockout is waited out first.
  void enter_wrong_pins(Program& p, int n) {
    for (int i = 0; i < n; ++i) {
      if (const Lockout now = lockout_of(p); now.seconds > 0) {
        pass(std::chrono::seconds(now.seconds + 1));
      }
      const auto before = vk::hardware::read_hardware_counter().value();
      EXPECT_FALSE(unlock_with(p, "975310").ok);
      EXPECT_EQ(vk::hardware::read_hardware_counter().value(), before + 1) << i;
    }
  }
  // A PIN set up and `n` wrong PINs, a second after the last: the program is left running.
  std::unique_ptr<Program> after_wrong_pins(int n) {
    auto program = start();
    EXPECT_TRUE(program->call("setup_pin", {{"pin", "135790"}}).ok);
    EXPECT_TRUE(program->call("lock_app").ok);
    enter_wrong_pins(*program, n);
    pass(1s);
    return program;
  }
  // The right PIN during a lockout of `seconds`: refused, nothing counted; then it opens.
  void expect_lockout_then_open(Program& p, std::uint64_t seconds) {
    const auto counter = vk::hardware::read_hardware_counter().value();
    expect_failure(unlock_with(p, "135790"), "VALIDATION_ERROR",
                   "Validation error: Locked out for " + std::to_string(seconds) + " seconds");
    EXPECT_EQ(vk::hardware::read_hardware_counter().value(), counter);
    pass(std::chrono::seconds(seconds));
    const Answer opened = unlock_with(p, "135790");
    EXPECT_TRUE(opened.ok) << opened.wire;
  }

  // The record that a PIN set up in a second HOME on the same chip writes.
  std::vector<std::uint8_t> record_of_another_home() {
    const vk::test::TempDir other;
    const std::filesystem::path home = other.path();
    const std::string own_home = child_env("HOME");
    const std::string own_data = child_env("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    std::vector<std::uint8_t> record;
    {
      Program other(vk::hardware::make_tpm_ark_backend(vk::hardware::ark_blob_path().value(),
                                                       clocks_.ark_clock()),
                    clocks_);
      EXPECT_TRUE(other.call("setup_pin", {{"pin", "246813"}}).ok);
      record = vk::test::read_file(record_path());
    }
    setenv("HOME", own_home.c_str(), 1);
    setenv("XDG_DATA_HOME", own_data.c_str(), 1);
    return record;
  }

  ManualClocks clocks_;
  std::filesystem::path blob_;
};

// The record's bytes read back only under the key they were tagged with: another installation's
// key, a changed byte, a wrong length and the earlier untagged forms (which any program on the
// chip could have made) read as no record.
TEST(PinAttemptRecordTest, OnlyTheFormTaggedWithThisInstallationsKeyReads) {
  const std::vector<std::uint8_t> key(32, 0x11);
  const std::vector<std::uint8_t> other_key(32, 0x22);
  const PinAttemptRecord record{3, 9, 1'800'000'000, 7'000, 123'456, "test-boot-1", 2, 2};
  const std::vector<std::uint8_t> tagged = encode_pin_attempt_record(record, key);
  EXPECT_EQ(decode_pin_attempt_record(tagged, key), record);

  // The tagged form from before accepted PINs were counted still reads, with none of them: the
  // record of an installation that updates keeps its failures and its lockout.
  std::vector<std::uint8_t> without_accepted{'V', 'K', 'P', 'A', '3'};
  for (const std::uint64_t v : {record.baseline, record.counter, record.last_failure_unix,
                                record.last_failure_boot_ns, record.last_failure_chip_ms}) {
    for (int i = 0; i < 8; ++i) without_accepted.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  without_accepted.push_back(static_cast<std::uint8_t>(record.boot_id.size()));
  without_accepted.insert(without_accepted.end(), record.boot_id.begin(), record.boot_id.end());
  const auto old_tag = vk::crypto::blake3_keyed_hash(key, without_accepted);
  ASSERT_TRUE(old_tag);
  without_accepted.insert(without_accepted.end(), old_tag->begin(), old_tag->end());
  PinAttemptRecord as_before = record;
  as_before.accepted = 0;
  as_before.first_accepted = 0;
  EXPECT_EQ(decode_pin_attempt_record(without_accepted, key), as_before);

  std::vector<std::uint8_t> changed = tagged;
  changed[12] ^= 0x01;
  const std::vector<std::uint8_t> short_one(tagged.begin(), tagged.end() - 1);
  // The earlier forms: no tag, "VKPA2" with the chip's clock, "VKPA1" without it.
  std::vector<std::uint8_t> earlier(tagged.begin(), tagged.end() - 32);
  earlier[4] = '2';
  std::vector<std::uint8_t> earliest = earlier;
  earliest[4] = '1';
  earliest.erase(earliest.begin() + 5 + 32, earliest.begin() + 5 + 40);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> key;
  } refused[] = {
      {"another installation's key", tagged, other_key},
      {"one byte changed", changed, key},
      {"one byte short", short_one, key},
      {"earlier form", earlier, key},
      {"earliest form", earliest, key},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_pin_attempt_record(c.bytes, c.key));
  }
}

// Wrong PINs before any picture is open leave a lockout that a restart does not shorten.
TEST_F(PinTpmTest, ARestartKeepsThePinLockout) {
  for (const int n : {5, 6, 11, 16}) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    auto program = after_wrong_pins(n);
    const Lockout running = lockout_of(*program);
    EXPECT_GT(running.seconds, 0u);
    EXPECT_EQ(running.failures, static_cast<std::uint32_t>(n));

    program.reset();
    auto again = start();
    const Lockout restarted = lockout_of(*again);
    EXPECT_EQ(restarted.seconds, running.seconds);
    EXPECT_EQ(restarted.failures, running.failures);
    ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*again, restarted.seconds));
    // The accepted PIN ends the count, across the next restart too.
    again.reset();
    auto third = start();
    EXPECT_EQ(lockout_of(*third).failures, 0u);
    EXPECT_EQ(lockout_of(*third).seconds, 0u);
  }
}

// The record deleted, altered or put back from an older copy: never fewer failures than the
// chip's counter shows, never a shorter lockout.
TEST_F(PinTpmTest, ATamperedRecordNeverShortensTheLockout) {
  const struct {
    const char* name;
    bool older_copy;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"deleted", false, [](const auto& path) { std::filesystem::remove(path); }},
      {"one byte changed", false,
       [](const auto& path) {
         auto bytes = vk::test::read_file(path);
         ASSERT_FALSE(bytes.empty());
         bytes[bytes.size() / 2] ^= 0x01;
         vk::test::write_file(path, bytes);
       }},
      {"emptied", false, [](const auto& path) { vk::test::write_file(path, {}); }},
      {"older copy", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    auto program = after_wrong_pins(7);
    const auto older = vk::test::read_file(record_path());
    enter_wrong_pins(*program, 4);
    pass(1s);
    const Lockout running = lockout_of(*program);
    ASSERT_EQ(running.failures, 11u);
    program.reset();
    if (c.older_copy) {
      vk::test::write_file(record_path(), older);
    } else {
      c.change(record_path());
    }

    auto again = start();
    const Lockout restarted = lockout_of(*again);
    EXPECT_GE(restarted.failures, running.failures);
    EXPECT_GE(restarted.seconds, running.seconds);
    // The older copy still counts from the same accepted PIN; when the last failures happened
    // it cannot say, so their lockout runs in full from now.
    if (c.older_copy) {
      EXPECT_EQ(restarted.failures, 11u);
      EXPECT_EQ(restarted.seconds, 900u);
    }
    ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*again, restarted.seconds));
  }
}

// A lockout whose start no record holds (the record deleted, an older copy put back) runs in
// full from the first start that finds it, and from then on only: later starts, in the same boot
// or after a reboot, give what is left of it, so restarting often never keeps the PIN locked.
TEST_F(PinTpmTest, ALockoutWithoutARecordedStartIsNotRenewedByEveryStart) {
  const struct {
    const char* name;
    bool older_copy;
    bool reboot;
  } cases[] = {
      {"deleted, same boot", false, false},
      {"deleted, after a reboot", false, true},
      {"older copy, same boot", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    auto program = after_wrong_pins(7);
    const auto older = vk::test::read_file(record_path());
    enter_wrong_pins(*program, 4);
    program.reset();
    if (c.older_copy) {
      vk::test::write_file(record_path(), older);
    } else {
      std::filesystem::remove(record_path());
    }

    auto second = start();
    const Lockout full = lockout_of(*second);
    EXPECT_GE(full.failures, 11u);
    ASSERT_GE(full.seconds, 900u);
    second.reset();
    pass(600s);
    if (c.reboot) clocks_.reboot();
    auto third = start();
    const Lockout left = lockout_of(*third);
    EXPECT_EQ(left.failures, full.failures);
    EXPECT_EQ(left.seconds, full.seconds - 600);
    ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*third, left.seconds));
  }
}

// A wall clock moved during a lockout, with and without a restart, and across a reboot.
TEST_F(PinTpmTest, AMovedWallClockNeitherEndsNorStretchesTheLockout) {
  constexpr std::int64_t kDay = 86400;
  enum class Left {
    kSame,      // the same time left as before
    kFull,      // the schedule's full length
    kByTheChip  // the same, less the real time the chip's clock ran on while the test did
  };
  const struct {
    const char* name;
    std::int64_t wall_shift;
    bool reboot;
    Left left;
  } cases[] = {
      {"forward, same boot", 10 * kDay, false, Left::kSame},
      {"back, same boot", -10 * kDay, false, Left::kSame},
      {"unchanged, after a reboot", 0, true, Left::kSame},
      {"back, after a reboot", -kDay, true, Left::kFull},
      {"forward, after a reboot", 10 * kDay, true, Left::kByTheChip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    const auto began = std::chrono::steady_clock::now();
    auto program = after_wrong_pins(11);
    const Lockout running = lockout_of(*program);
    ASSERT_EQ(running.seconds, 899u);
    clocks_.wall_secs += c.wall_shift;
    if (!c.reboot) {
      EXPECT_EQ(lockout_of(*program).seconds, running.seconds);
    }
    program.reset();
    if (c.reboot) clocks_.reboot();
    auto again = start();
    const Lockout restarted = lockout_of(*again);
    const auto ran =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    switch (c.left) {
      case Left::kSame:
        EXPECT_EQ(restarted.seconds, running.seconds);
        break;
      case Left::kFull:
        EXPECT_EQ(restarted.seconds, 900u);
        break;
      case Left::kByTheChip:
        EXPECT_LE(restarted.seconds, running.seconds);
        EXPECT_GE(restarted.seconds + static_cast<std::uint64_t>(ran.count()), running.seconds);
        break;
    }
    EXPECT_EQ(restarted.failures, 11u);
    // The clock put right again: the App Root Key backend keeps a shorter lockout of its own on
    // the wall clock, which a clock set back would stretch.
    clocks_.wall_secs -= c.wall_shift;
    ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*again, restarted.seconds));
  }
}

// A new installation: no PIN yet, no failures, no lockout; none after the set-up either.
TEST_F(PinTpmTest, AFreshInstallationStartsWithoutALockout) {
  auto program = start();
  EXPECT_EQ(lockout_of(*program).failures, 0u);
  EXPECT_EQ(lockout_of(*program).seconds, 0u);
  ASSERT_TRUE(program->call("setup_pin", {{"pin", "135790"}}).ok);
  EXPECT_EQ(lockout_of(*program).seconds, 0u);
  program.reset();
  expect_a_clean_start_opens_with("135790");
}

// The set-up's record cannot be written (a folder stands where its file belongs): the set-up
// fails and sets no PIN. A PIN without its record would count every advance the chip's counter
// ever made, and on a used chip, where a new counter starts high, that is a lockout with no
// wrong PIN at all.
TEST_F(PinTpmTest, ASetUpWhoseAttemptRecordCannotBeWrittenSetsNoPin) {
  ASSERT_NO_FATAL_FAILURE(advance_chip_counter(20));
  std::filesystem::create_directories(record_path());
  auto program = start();
  expect_failure(program->call("setup_pin", {{"pin", "135790"}}), "INTERNAL_ERROR",
                 "An internal error occurred");
  EXPECT_FALSE(std::filesystem::exists(blob_));
  EXPECT_EQ(reason(*program, "/dashboard"), "pin_not_configured");

  // Once the record can be written the set-up goes through, and no start finds a failure.
  std::filesystem::remove(record_path());
  const Answer setup = program->call("setup_pin", {{"pin", "135790"}});
  ASSERT_TRUE(setup.ok) << setup.wire;
  program.reset();
  expect_a_clean_start_opens_with("135790");
}

// An accepted PIN whose record cannot be written (a file stands where the record's folder
// belongs) leaves the record of the PIN accepted before it: the next start counts the wrong PINs
// since that one, more than there are but never fewer, and not every advance of the counter.
TEST_F(PinTpmTest, AnAcceptedPinWhoseRecordCannotBeWrittenKeepsTheOlderRecord) {
  ASSERT_NO_FATAL_FAILURE(advance_chip_counter(20));
  auto program = after_wrong_pins(3);
  const std::filesystem::path folder = record_path().parent_path();
  const std::filesystem::path aside = folder.string() + ".aside";
  std::filesystem::rename(folder, aside);
  vk::test::write_file(folder, {});
  const Answer opened = unlock_with(*program, "135790");
  EXPECT_TRUE(opened.ok) << opened.wire;
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);

  program.reset();
  auto again = start();
  // The accepted PIN was counted before it was checked, and the success that takes that back
  // could not be written: one more than the three wrong ones.
  EXPECT_EQ(lockout_of(*again).failures, 4u);
  EXPECT_EQ(lockout_of(*again).seconds, 0u);
}

TEST_F(PinTpmTest, FirstRunSetUpUnlockChangeAndRestart) {
  auto program = start();
  Program& p = *program;
  const Answer first = p.call("resolve_route", {{"path", "/dashboard"}});
  EXPECT_EQ(first.wire,
            R"({"allowCurrent":false,"targetPath":"/setup","reason":"pin_not_configured"})");

  const Answer options = p.call("get_trust_root_options");
  ASSERT_TRUE(options.ok) << options.value.dump();
  EXPECT_EQ(options.value["options"][0]["available"], true);
  EXPECT_EQ(options.value["options"][0]["selected"], false);
  ASSERT_TRUE(p.call("set_primary_trust_root", {{"kind", " Platform_HSM "}}).ok);
  EXPECT_EQ(p.state->pending_primary_trust_root.with_even_if_poisoned(
                [](auto& v) { return v.value_or(""); }),
            "platform_hsm");
  EXPECT_EQ(p.call("get_trust_root_options").value["options"][0]["selected"], true);
  for (const auto& [kind, message] : std::vector<std::pair<std::string, std::string>>{
           {"EXTERNAL_USB_KEY",
            "Validation error: A USB key is an additional login-protection "
            "factor, not a primary trust root. Please choose TPM/Secure "
            "Enclave as the trust anchor."},
           {"", "Validation error: Unknown trust-root type."},
           {"tpm", "Validation error: Unknown trust-root type."}}) {
    expect_failure(p.call("set_primary_trust_root", {{"kind", kind}}), "VALIDATION_ERROR", message);
  }

  EXPECT_EQ(p.call("validate_new_pin_policy", {{"pin", "123456"}}).value["reason"],
            "Too simple \u2014 no sequences or repetitions");
  const Answer setup = p.call("setup_pin", {{"pin", "135790"}});
  ASSERT_TRUE(setup.ok) << setup.value.dump();
  EXPECT_TRUE(std::filesystem::exists(blob_));
  EXPECT_EQ(reason(p, "/"), "pending_login_stego_setup");
  EXPECT_EQ(
      p.call("get_app_state").wire,
      R"({"pinConfigured":true,"pinVerified":true,"vaultUnlocked":false,"isDecoySession":false})");
  expect_failure(p.call("setup_pin", {{"pin", "246813"}}), "INTERNAL_ERROR",
                 "An internal error occurred");

  EXPECT_TRUE(p.call("lock_app").value.is_null());
  EXPECT_EQ(reason(p, "/unlock"), "pin_not_verified");
  // After the lock the trust root needs the PIN again.
  expect_failure(p.call("set_primary_trust_root", {{"kind", "platform_hsm"}}), "VALIDATION_ERROR",
                 "Validation error: PIN verification required before this operation.");

  const Answer opened = unlock_with(p, "135790");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["hydraInitialized"], true);
  EXPECT_EQ(opened.value["success"], true);
  EXPECT_TRUE(opened.wire.starts_with(R"({"success":true,"durationMs":)")) << opened.wire;
  EXPECT_EQ(reason(p, "/"), "pin_verified_vault_locked");
  expect_failure(p.call("derive_key_with_stored_pin"), "VALIDATION_ERROR",
                 "Validation error: No PIN stored or PIN expired. Please re-enter your PIN.");

  // The login opens the vault (its flag stands for that here); the PIN change locks it again.
  (void)p.state->is_unlocked.with([](bool& v) { v = true; });
  ASSERT_TRUE(p.call("change_pin", {{"oldPin", "135790"}, {"newPin", "246813"}}).ok);
  EXPECT_EQ(reason(p, "/unlock"), "pin_not_verified");
  ASSERT_TRUE(p.call("get_lockout_status").ok);  // makes sure the chip's counter exists
  expect_failure(unlock_with(p, "135790"), "INTERNAL_ERROR", "An internal error occurred");
  ASSERT_TRUE(unlock_with(p, "246813").ok);

  // A restart on the same chip and home asks for the PIN, and the PIN opens.
  program.reset();
  auto again = start();
  EXPECT_EQ(reason(*again, "/dashboard"), "pin_not_verified");
  const Answer reopened = unlock_with(*again, "246813");
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
}

TEST_F(PinTpmTest, FiveWrongPinsThenTheBackendsLockoutHoldsEvenForTheRightPin) {
  auto program = start();
  Program& p = *program;
  ASSERT_TRUE(p.call("setup_pin", {{"pin", "135790"}}).ok);
  ASSERT_TRUE(p.call("lock_app").ok);
  const Answer before = p.call("get_lockout_status");
  ASSERT_TRUE(before.ok) << before.value.dump();
  const auto start_counter = vk::hardware::read_hardware_counter();
  ASSERT_TRUE(start_counter);
  EXPECT_EQ(before.value["hardwareCounter"], *start_counter);

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    expect_failure(unlock_with(p, "975310"), "INTERNAL_ERROR", "An internal error occurred");
  }
  pass(2s);
  expect_failure(unlock_with(p, "975310"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 298 seconds");
  const Answer status = p.call("get_lockout_status");
  EXPECT_EQ(status.value["isLocked"], true);
  EXPECT_EQ(status.value["failedAttempts"], 5);
  EXPECT_EQ(status.value["remainingSeconds"], 298);
  EXPECT_EQ(vk::hardware::read_hardware_counter().value(), *start_counter + 5);
  EXPECT_EQ(status.value["hardwareCounter"], *start_counter + 5);
  // The chip itself, read by the platform's own tool: the counter is 8 bytes, big-endian.
  const std::filesystem::path dump = blob_.parent_path() / "counter.bin";
  ASSERT_EQ(vk::test::TpmRig::shared().run_tool(
                {"tpm2_nvread", "0x01500001", "-C", "o", "-s", "8", "-o", dump.string()}),
            0);
  const auto raw = vk::test::read_file(dump);
  ASSERT_EQ(raw.size(), 8u);
  std::uint64_t on_chip = 0;
  for (const auto b : raw) on_chip = (on_chip << 8) | b;
  EXPECT_EQ(on_chip, *start_counter + 5);
  // The right PIN during the lockout: refused, nothing counted.
  expect_failure(unlock_with(p, "135790"), "VALIDATION_ERROR",
                 "Validation error: Locked out for 298 seconds");
  EXPECT_EQ(vk::hardware::read_hardware_counter().value(), *start_counter + 5);
  pass(298s);
  const Answer opened = unlock_with(p, "135790");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(p.call("get_lockout_status").value["failedAttempts"], 0);
}


// A PIN check ended at each of its steps in turn, as a kill or a power cut would end it: a fresh
// start on the same home finds one more failure and one more step of the chip's counter each
// time, and its first lockout answer already reports the counter as it stands after the start
// put the backend's count on the chip. Before the check counted first, an end after the
// backend's own record was written left the chip's counter and the attempt record as they were.
TEST_F(PinTpmTest, AGuessEndedAtAnyStepOfItsCheckIsCounted) {
  ASSERT_TRUE(start()->call("setup_pin", {{"pin", "135790"}}).ok);
  for (const std::string_view step : kPinCheckSteps) {
    SCOPED_TRACE(std::string(step));
    const Lockout before = lockout_of(*start());
    if (before.seconds > 0) pass(std::chrono::seconds(before.seconds + 1));
    const auto counter = vk::hardware::read_hardware_counter().value();
    ASSERT_EQ(check_pin_in_child(clocks_, "975310", step), kPinCheckStopStatus);
    const Lockout after = lockout_of(*start());
    EXPECT_EQ(after.failures, before.failures + 1);
    EXPECT_EQ(vk::hardware::read_hardware_counter().value(), counter + 1);
    EXPECT_EQ(after.counter, counter + 1);
  }
  // A check that runs to its end in a process of its own counts the same way.
  const auto counter = vk::hardware::read_hardware_counter().value();
  pass(std::chrono::seconds(lockout_of(*start()).seconds + 1));
  ASSERT_EQ(check_pin_in_child(clocks_, "975310", {}), 0);
  EXPECT_EQ(lockout_of(*start()).failures, std::size(kPinCheckSteps) + 1);
  EXPECT_EQ(vk::hardware::read_hardware_counter().value(), counter + 1);
  auto again = start();
  ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*again, lockout_of(*again).seconds));
}

// Twenty-two wrong guesses, each in a process of its own ended at a step of its check (the steps
// in turn), meet the lockouts of the same guesses in one program whose checks run to their end:
// the same failure count, chip counter and lockout after every guess.
TEST_F(PinTpmTest, GuessesEndedMidCheckMeetTheSameLockoutsAsGuessesThatEnd) {
  struct Seen {
    std::uint32_t failures = 0;
    std::uint64_t seconds = 0;
    std::uint64_t counter_steps = 0;
    bool operator==(const Seen&) const = default;
  };
  constexpr int kGuesses = 22;
  const auto run = [this](bool ended_mid_check) {
    std::vector<Seen> seen;
    fresh_machine();
    auto program = start();
    EXPECT_TRUE(program->call("setup_pin", {{"pin", "135790"}}).ok);
    EXPECT_TRUE(program->call("lock_app").ok);
    if (ended_mid_check) program.reset();
    const auto first = vk::hardware::read_hardware_counter().value();
    for (int i = 0; i < kGuesses; ++i) {
      Lockout now;
      if (ended_mid_check) {
        const auto step = kPinCheckSteps[static_cast<std::size_t>(i) % std::size(kPinCheckSteps)];
        EXPECT_EQ(check_pin_in_child(clocks_, "975310", step), kPinCheckStopStatus) << i;
        now = lockout_of(*start());
      } else {
        EXPECT_FALSE(unlock_with(*program, "975310").ok) << i;
        now = lockout_of(*program);
      }
      seen.push_back(
          {now.failures, now.seconds, vk::hardware::read_hardware_counter().value() - first});
      pass(std::chrono::seconds(now.seconds + 1));
    }
    return seen;
  };
  // The backend's own lockout from the fifth, the schedule's from the sixth.
  std::vector<Seen> expected;
  for (int n = 1; n <= kGuesses; ++n) {
    const std::uint64_t wait = n == 5 ? 300 : lockout_schedule_secs(static_cast<std::uint64_t>(n));
    expected.push_back({static_cast<std::uint32_t>(n), wait, static_cast<std::uint64_t>(n)});
  }
  const std::vector<Seen> ended = run(false);
  EXPECT_EQ(ended, expected);
  const std::vector<Seen> ended_mid_check = run(true);
  EXPECT_EQ(ended_mid_check, ended);
}

// Another home's record (a second HOME on the same chip, whose set-up wrote a record counting
// from the chip's counter as it then stood), an older record of this home from before its last
// accepted PIN, and a record of the earlier untagged form claiming no failures, each copied over
// this home's record: a restart counts no fewer failures and no shorter lockout than before, and
// the right PIN still opens once it has run. Before the record was bound to the installation, the
// other home's record read as no failures and no lockout.
TEST_F(PinTpmTest, AnotherHomesOrAnOlderOrAnUntaggedRecordCountsNoFailureOff) {
  const struct {
    const char* name;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& older)> record;
  } cases[] = {
      {"another home's",
       [this](const std::vector<std::uint8_t>&) { return record_of_another_home(); }},
      {"an older one of this home", [](const std::vector<std::uint8_t>& older) { return older; }},
      {"of the earlier untagged form",
       [](const std::vector<std::uint8_t>&) {
         const auto counter = vk::hardware::read_hardware_counter().value();
         std::vector<std::uint8_t> plain{'V', 'K', 'P', 'A', '2'};
         for (const std::uint64_t v : {counter, counter, std::uint64_t{1'800'000'000},
                                       std::uint64_t{0}, std::uint64_t{0}}) {
           for (int i = 0; i < 8; ++i) plain.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
         }
         plain.push_back(0);
         return vk::hardware::seal_with_hardware(plain).value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    auto program = after_wrong_pins(2);
    const auto older = vk::test::read_file(record_path());  // counts from the set-up
    ASSERT_TRUE(unlock_with(*program, "135790").ok);
    enter_wrong_pins(*program, 11);
    pass(1s);
    const Lockout running = lockout_of(*program);
    ASSERT_EQ(running.failures, 11u);
    program.reset();
    const std::vector<std::uint8_t> copied = c.record(older);
    vk::test::write_file(record_path(), copied);

    auto again = start();
    const Lockout restarted = lockout_of(*again);
    EXPECT_GE(restarted.failures, running.failures);
    EXPECT_GE(restarted.seconds, running.seconds);
    ASSERT_NO_FATAL_FAILURE(expect_lockout_then_open(*again, restarted.seconds));
  }
}

}  // namespace
}  // namespace vk::app::test
