#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "vk/crypto/argon2id_memory.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> pin(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes bytes_of(const SecretBuffer& b) {
  return Bytes(b.bytes().begin(), b.bytes().end());
}

TEST(PinRules, BoundsDigitsAndSimplePatterns) {
  const struct {
    const char* pin;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {"12345", "PIN policy: PIN must be at least 6 digits"},
      {"", "PIN policy: PIN must be at least 6 digits"},
      {"123456789", "PIN policy: PIN must be at most 8 digits"},
      {"12a456", "PIN policy: PIN must contain only digits"},
      {"111111", "PIN policy: PIN is too simple (avoid sequences or repeated digits)"},
      {"123456", "PIN policy: PIN is too simple (avoid sequences or repeated digits)"},
      {"3456789", "PIN policy: PIN is too simple (avoid sequences or repeated digits)"},
      {"654321", "PIN policy: PIN is too simple (avoid sequences or repeated digits)"},
      {"102030", nullptr},
      {"00000001", nullptr},
      {"890123", nullptr},  // no wrap from 9 to 0
  };
  for (const auto& c : cases) {
    const auto result = validate_pin(pin(c.pin));
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << c.pin;
    } else {
      ASSERT_FALSE(result) << c.pin;
      EXPECT_EQ(result.error().message(), c.expected) << c.pin;
    }
  }
}

TEST(PinCalibration, AimsAtEightSecondsWithinBounds) {
  // Each case: the time one pass takes (ms), and the pass counts timed and answered.
  const struct {
    double ms_per_pass;
    std::vector<std::uint32_t> timed;
    std::uint32_t answer;
  } cases[] = {
      {125.0, {8, 32, 64}, 64},  // 1 s, 4 s, then 8 s reached: stop there
      {1000.0, {8}, 8},          // 8 s already at the first count
      {0.01, {8, 32, 96}, 96},   // very fast machine: capped at 96, last step untimed
      {50.0, {8, 32, 96}, 96},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> timed;
    const auto answer = calibrate_pin_iterations([&](std::uint32_t passes) {
      timed.push_back(passes);
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(passes * c.ms_per_pass));
    });
    EXPECT_EQ(timed, c.timed) << c.ms_per_pass;
    EXPECT_EQ(answer, c.answer) << c.ms_per_pass;
  }
  // The factor never drops below 1.2: 7.9 s for 8 passes still moves to 10.
  EXPECT_EQ(calibrate_pin_iterations([](std::uint32_t passes) -> std::optional<std::uint64_t> {
              return passes == 8 ? 7900 : 9000;
            }),
            10u);
  // A failing derivation answers 8 wherever it happens.
  int calls = 0;
  EXPECT_EQ(calibrate_pin_iterations([&](std::uint32_t) -> std::optional<std::uint64_t> {
              return ++calls == 2 ? std::nullopt : std::optional<std::uint64_t>(100);
            }),
            8u);
}

TEST(PinCalibration, NextCountIsTheExactCeilingWithinTheClamps) {
  const struct {
    std::uint32_t count;
    std::uint64_t ms;
    std::uint32_t next;
  } cases[] = {
      {11, 3520, 25},  // 11 × 8000 / 3520 is exactly 25: no pass is added for rounding
      {22, 3520, 50},
      {39, 6240, 50},  // exactly 50
      {39, 6239, 51},  // a millisecond less and the ceiling moves up
      {8, 1000, 32},   // factor 8 cut to 4
      {8, 2000, 32},   // factor exactly 4
      {8, 7999, 10},   // factor just over 1 raised to 1.2: ceil(9.6)
      {10, 6667, 12},  // factor 1.19994… raised to 1.2: exactly 12
      {10, 6666, 13},  // factor 1.2001…: ceil(12.001…)
      {90, 4000, 96},  // capped at 96
      {8, 0, 32},      // no measurable time counts as 1 ms
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_pin_iteration_count(c.count, c.ms), c.next) << c.count << " at " << c.ms;
  }
}

// The shipped cost (256 MiB, 4 lanes), checked against the reference command-line tool:
//   printf VORNAKITE_PIN_V1102030 | argon2 vornakite-salt16 -id -t 8 -m 18 -p 4 -l 32 -r
TEST(PinKey, RealParametersMatchTheReferenceImplementation) {
#if defined(VORNAKITE_TEST_HOOKS)
  testing::set_pin_kdf_test_cost(0, 0);
#endif
  const std::string salt = "vornakite-salt16";
  auto key = derive_pin_key(pin("102030"), pin(salt), 8);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(vk::test::to_hex(bytes_of(*key)),
            "0006b030d8ee1deac7ae8aa2b0794ddb41be6d18c7ce83e2a626fedf0f98d214");
  // As the PIN check and its calibration run it, on memory faulted in ahead: the same key.
  auto prepared = derive_pin_key(pin("102030"), pin(salt), 8,
                                 vk::crypto::prepare_argon2id_memory(pin_key_params(8)));
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(bytes_of(*prepared), bytes_of(*key));
  auto zero = derive_pin_key(pin("102030"), pin(salt), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ArkErrorKind::Internal);
}

#if defined(VORNAKITE_TEST_HOOKS)
// Stands in for the TPM: "sealing" reverses the bytes, so tests can build any plaintext.
class ReversingSealer final : public SealingBackend {
 public:
  [[nodiscard]] TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  [[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_with_tpm_context(
      std::span<const std::uint8_t> data) override {
    return std::vector<std::uint8_t>(data.rbegin(), data.rend());
  }
  [[nodiscard]] HwResult<SecretBuffer> unseal_with_tpm_context(
      std::span<const std::uint8_t> blob) override {
    const Bytes plain(blob.rbegin(), blob.rend());
    return vk::memory::copy_secret_from_slice(plain);
  }
};

class ArkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_pin_kdf_test_cost(64, 2);
    testing::install_seal_backend_override(std::make_shared<ReversingSealer>());
  }
  void TearDown() override {
    reset_hardware_globals();
    testing::set_pin_kdf_test_cost(0, 0);
  }

  std::unique_ptr<ArkBackend> open() {
    return make_tpm_ark_backend(path_, [this] { return *now_; });
  }
  // Writes a record as the file and starts a backend on it, as a restart of the program would.
  std::unique_ptr<ArkBackend> reopen_with(const ArkBlob& blob) {
    EXPECT_TRUE(write_ark_blob_atomically(path_, blob));
    return open();
  }
  ArkBlob on_disk() { return load_ark_blob(path_).blob.value(); }

  vk::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "vornakite" / "ark.blob";
  std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(1'000'000);
};

// The PIN check maps its derivation's memory while it counts the attempt; whatever the answer,
// none of it is left once the check is over, and no thread still faults it in.
TEST_F(ArkBackendTest, PinCheckLeavesNoDerivationMemoryBehind) {
  auto backend = open();
  ASSERT_TRUE(backend->initialize(pin("135790")));
  for (const char* typed : {"135790", "246802"}) {
    SCOPED_TRACE(typed);
    (void)backend->unlock(pin(typed));
    EXPECT_EQ(vk::crypto::testing::argon2_mapped_bytes(), 0u);
    EXPECT_EQ(vk::crypto::testing::argon2_running_threads(), 0u);
  }
  // The calibration's timed derivation runs on memory faulted in before its clock starts, as the
  // check's does, and leaves nothing behind either.
  const auto ms = time_pin_derivation(pin("135790"), pin("vornakite-salt16"), 2);
  EXPECT_TRUE(ms.has_value());
  EXPECT_EQ(vk::crypto::testing::argon2_mapped_bytes(), 0u);
  EXPECT_EQ(vk::crypto::testing::argon2_running_threads(), 0u);
}

TEST_F(ArkBackendTest, LockoutStartsAtTheFifthWrongPinAndEndsAfterItsDuration) {
  auto ark = open();
  auto created = ark->initialize(pin("102030"));
  ASSERT_TRUE(created) << created.error().message();
  const Bytes key = bytes_of(*ark->session_ark().value());
  ark->lock();

  for (int i = 1; i <= 5; ++i) {
    *now_ += 1;
    auto wrong = ark->unlock(pin("999000"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Invalid PIN") << i;
    EXPECT_EQ(on_disk().failed_attempts, i);
  }
  const std::uint64_t fifth = *now_;
  *now_ += 100;
  auto locked = ark->unlock(pin("102030"));  // even the right PIN, not counted
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Locked out for 200 seconds");
  EXPECT_EQ(on_disk().failed_attempts, 5);
  EXPECT_EQ(on_disk().last_failed_at, fifth);

  *now_ = fifth + 300;
  auto opened = ark->unlock(pin("102030"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(bytes_of(*opened), key);
  EXPECT_EQ(on_disk().failed_attempts, 0);
  EXPECT_EQ(on_disk().last_failed_at, 0u);

  // Once at the threshold, every further wrong PIN starts a new lockout at once.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(ark->unlock(pin("999000")));
  *now_ += 301;
  EXPECT_EQ(ark->unlock(pin("999000")).error().message(), "Invalid PIN");
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "Locked out for 300 seconds");
}

TEST_F(ArkBackendTest, LockoutPolicyEdges) {
  auto ark = open();
  ASSERT_TRUE(ark->initialize(pin("102030")));
  const ArkBlob base = *ark->current_blob().value();

  // Threshold 0: never locked out.
  ArkBlob no_lockout = base;
  no_lockout.policy.lockout_threshold = 0;
  ark = reopen_with(no_lockout);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(ark->unlock(pin("999000")).error().kind, ArkErrorKind::InvalidPin);
  EXPECT_TRUE(ark->unlock(pin("102030")));

  // Duration 0: refused only while the clock stands before the last failure.
  ArkBlob no_duration = base;
  no_duration.policy.lockout_duration_secs = 0;
  no_duration.failed_attempts = 9;
  no_duration.last_failed_at = *now_ + 50;
  ark = reopen_with(no_duration);
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "Locked out for 50 seconds");
  *now_ += 50;
  EXPECT_TRUE(ark->unlock(pin("102030")));

  // A clock before the last failure counts the rest from the clock's own value.
  ArkBlob future = base;
  future.failed_attempts = 5;
  future.last_failed_at = *now_ + 1000;
  ark = reopen_with(future);
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "Locked out for 1300 seconds");

  // A hand-altered record whose lockout end passes 2^64 saturates instead of wrapping.
  ArkBlob overflow = base;
  overflow.failed_attempts = 5;
  overflow.last_failed_at = std::numeric_limits<std::uint64_t>::max() - 10;
  ark = reopen_with(overflow);
  auto refused = ark->unlock(pin("102030"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().remaining_secs, std::numeric_limits<std::uint64_t>::max() - *now_);

  // The count stays at 255.
  ArkBlob saturated = base;
  saturated.policy.lockout_threshold = 0;
  saturated.failed_attempts = 255;
  ark = reopen_with(saturated);
  EXPECT_EQ(ark->unlock(pin("999000")).error().kind, ArkErrorKind::InvalidPin);
  EXPECT_EQ(on_disk().failed_attempts, 255);

  // A pass count of 0 is an internal failure, not a wrong PIN.
  ArkBlob no_passes = base;
  no_passes.pin_argon2_iterations = 0;
  ark = reopen_with(no_passes);
  EXPECT_EQ(ark->unlock(pin("999000")).error().kind, ArkErrorKind::Internal);
  EXPECT_EQ(on_disk().failed_attempts, 0);
}

// The attempt is in the record on disk before its PIN is examined, where a check that never ends
// leaves it: the step that counts elsewhere finds it written. A wrong PIN keeps the count, a right
// one clears it, and a refusal of that step ends the call with the PIN unchecked and the count
// taken back.
TEST_F(ArkBackendTest, AnAttemptIsCountedOnDiskBeforeItsPinIsExamined) {
  auto ark = open();
  ASSERT_TRUE(ark->initialize(pin("102030")));
  ark->lock();
  const struct {
    const char* pin;
    bool counted_elsewhere;
    std::optional<ArkErrorKind> refusal;  // none: unlocked
    int count_seen;                       // on disk when the step that counts elsewhere runs
    int count_after;
  } cases[] = {
      {"999000", true, ArkErrorKind::InvalidPin, 1, 1},
      {"999000", true, ArkErrorKind::InvalidPin, 2, 2},
      {"102030", false, ArkErrorKind::Unavailable, 3, 2},
      {"999000", false, ArkErrorKind::Unavailable, 3, 2},
      {"102030", true, std::nullopt, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pin) + (c.counted_elsewhere ? "" : ", not counted elsewhere"));
    int seen = -1;
    auto answer = ark->unlock_counted(pin(c.pin), [&]() -> ArkResult<void> {
      seen = on_disk().failed_attempts;
      EXPECT_EQ(on_disk().last_failed_at, *now_);
      if (!c.counted_elsewhere) return std::unexpected(ArkBackendError{ArkErrorKind::Unavailable});
      return {};
    });
    EXPECT_EQ(seen, c.count_seen);
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, *c.refusal);
    } else {
      EXPECT_TRUE(answer) << answer.error().message();
    }
    EXPECT_EQ(on_disk().failed_attempts, c.count_after);
    EXPECT_EQ(ark->current_blob().value()->failed_attempts, c.count_after);
  }
}

// The record key: the same from every start on the same record, another for another installation
// (a second record on the same chip), never the App Root Key itself, none before a PIN is set up.
TEST_F(ArkBackendTest, TheAttemptRecordKeyBelongsToItsInstallation) {
  auto ark = open();
  EXPECT_EQ(ark->attempt_record_key().error().kind, ArkErrorKind::NotInitialized);
  ASSERT_TRUE(ark->initialize(pin("102030")));
  const Bytes root = bytes_of(*ark->session_ark().value());
  const Bytes key = bytes_of(ark->attempt_record_key().value());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, root);
  EXPECT_EQ(bytes_of(open()->attempt_record_key().value()), key);

  vk::test::TempDir other_dir;
  auto other = make_tpm_ark_backend(other_dir / "vornakite" / "ark.blob", [this] { return *now_; });
  ASSERT_TRUE(other->initialize(pin("102030")));
  EXPECT_NE(bytes_of(other->attempt_record_key().value()), key);
  EXPECT_EQ(make_none_ark_backend()->attempt_record_key().error().kind, ArkErrorKind::Unavailable);
}

TEST_F(ArkBackendTest, OpenedKeyThatIsShortOrForeignIsNotCountedAsAWrongPin) {
  auto ark = open();
  ASSERT_TRUE(ark->initialize(pin("102030")));
  const ArkBlob base = *ark->current_blob().value();

  ArkBlob short_plain = base;
  short_plain.wrapped_ark = Bytes(48, 7);  // "opens" to 48 bytes
  ark = reopen_with(short_plain);
  auto corrupt = ark->unlock(pin("102030"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, ArkErrorKind::CorruptKey);
  EXPECT_EQ(corrupt.error().message(), "ARK operation failed");
  EXPECT_EQ(on_disk().failed_attempts, 0);
  EXPECT_EQ(ark->current_blob().value()->failed_attempts, 0);

  ArkBlob foreign = base;
  foreign.wrapped_ark = Bytes(64, 9);  // first half is not this PIN's key
  ark = reopen_with(foreign);
  EXPECT_EQ(ark->unlock(pin("102030")).error().kind, ArkErrorKind::InvalidPin);
  EXPECT_EQ(on_disk().failed_attempts, 0);
  EXPECT_FALSE(ark->session_ark());
}

TEST_F(ArkBackendTest, SessionCopyPinChangeAndRotation) {
  auto ark = open();
  EXPECT_FALSE(ark->is_initialized());
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "ARK not initialized");
  ASSERT_TRUE(ark->initialize(pin("102030")));
  EXPECT_EQ(ark->initialize(pin("1")).error().message(), "ARK already initialized");

  auto key = ark->unlock(pin("102030"));
  ASSERT_TRUE(key);
  EXPECT_EQ(bytes_of(*ark->session_ark().value()), bytes_of(*key));
  ark->lock();
  EXPECT_EQ(ark->session_ark().error().kind, ArkErrorKind::NotUnlocked);

  // A new PIN that breaks the rules is refused before the old one is even checked.
  EXPECT_EQ(ark->change_ark_pin(pin("999000"), pin("111111")).error().kind,
            ArkErrorKind::PinPolicy);
  EXPECT_EQ(on_disk().failed_attempts, 0);
  ASSERT_TRUE(ark->change_ark_pin(pin("102030"), pin("246813")));
  EXPECT_EQ(ark->unlock(pin("102030")).error().kind, ArkErrorKind::InvalidPin);
  auto after_change = ark->unlock(pin("246813"));
  ASSERT_TRUE(after_change);
  EXPECT_EQ(bytes_of(*after_change), bytes_of(*key));
  EXPECT_EQ(on_disk().failed_attempts, 0);

  const ArkBlob before = on_disk();
  auto rotated = ark->rotate_ark(pin("246813"));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->rotation_counter, before.rotation_counter + 1);
  EXPECT_EQ(rotated->pin_verifier, before.pin_verifier);
  EXPECT_NE(rotated->wrapped_ark, before.wrapped_ark);
  auto new_key = ark->unlock(pin("246813"));
  ASSERT_TRUE(new_key);
  EXPECT_NE(bytes_of(*new_key), bytes_of(*key));

  *now_ += 77;
  ASSERT_TRUE(ark->touch_validated());
  EXPECT_EQ(on_disk().last_validated, *now_);

  // Importing over a held record changes nothing.
  const Bytes file_before = vk::test::read_file(path_);
  ArkBlob other = before;
  other.rotation_counter = 99;
  EXPECT_TRUE(ark->import_blob(other));
  EXPECT_EQ(vk::test::read_file(path_), file_before);
  EXPECT_NE(ark->current_blob().value()->rotation_counter, 99u);
}

TEST_F(ArkBackendTest, ExistingRecordThatCannotBeReadIsReportedNeverReplaced) {
  std::filesystem::create_directories(path_.parent_path());
  ArkBlob sample;
  sample.pin_argon2_iterations = 8;
  const Bytes whole = encode_ark_blob(sample).value();
  const struct {
    const char* what;
    Bytes content;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(whole.begin(), whole.end() - 3)},
      {"not a record", Bytes{0x01, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    vk::test::write_file(path_, c.content);
    auto ark = open();
    EXPECT_FALSE(ark->is_initialized()) << c.what;
    for (const auto& failure :
         {ark->initialize(pin("102030")).error(), ark->unlock(pin("102030")).error(),
          ark->import_blob(sample).error(), ark->current_blob().error()}) {
      EXPECT_EQ(failure.kind, ArkErrorKind::Decode) << c.what;
      EXPECT_TRUE(failure.message().starts_with("ARK key store damaged: ")) << failure.message();
    }
    EXPECT_EQ(vk::test::read_file(path_), c.content) << c.what;
  }
  // Something that exists but cannot be read at all.
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_);
  auto ark = open();
  EXPECT_EQ(ark->initialize(pin("102030")).error().kind, ArkErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // With a trailing extra byte the record is still read (bytes after it are ignored).
  std::filesystem::remove(path_);
  Bytes longer = whole;
  longer.push_back(0xc0);
  vk::test::write_file(path_, longer);
  EXPECT_TRUE(open()->is_initialized());
}

TEST_F(ArkBackendTest, WithoutAnAbsoluteDataFolderNothingIsStored) {
  auto ark = make_tpm_ark_backend(std::nullopt, [this] { return *now_; });
  auto created = ark->initialize(pin("102030"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ArkErrorKind::Internal);
  EXPECT_NE(created.error().text.find("no absolute data folder"), std::string::npos);
  EXPECT_EQ(created.error().message(), "ARK operation failed");
}

#endif  // VORNAKITE_TEST_HOOKS

TEST(NoneArkBackend, RefusesEveryKeyOperation) {
  auto ark = make_none_ark_backend();
  EXPECT_FALSE(ark->is_initialized());
  EXPECT_FALSE(ark->waives_pin_format());
  EXPECT_FALSE(ark->is_hardware_backed());
  EXPECT_EQ(ark->provider_name(), "None");
  ark->lock();
  const auto unavailable = [](const ArkBackendError& e) {
    EXPECT_EQ(e.kind, ArkErrorKind::Unavailable);
    EXPECT_EQ(e.message(), "Hardware security unavailable");
  };
  unavailable(ark->initialize(pin("102030")).error());
  unavailable(ark->unlock(pin("102030")).error());
  unavailable(ark->session_ark().error());
  unavailable(ark->change_ark_pin(pin("102030"), pin("246813")).error());
  unavailable(ark->rotate_ark(pin("102030")).error());
  unavailable(ark->current_blob().error());
  unavailable(ark->touch_validated().error());
  unavailable(ark->import_blob(ArkBlob{}).error());
}

}  // namespace
}  // namespace vk::hardware
