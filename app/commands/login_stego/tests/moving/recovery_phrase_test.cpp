// The recovery phrase of an open login picture through the dispatcher: enrolment, rotation,
// confirmation, verification, the unlock with the words, and the key chain they share. A login
// picture is created on a software TPM with the real network helper and the stand-in maker server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "tests/rigs/auth_fixture.hpp"
#include "login_stego/carrier_adoption.hpp"
#include "login_stego/login_creation.hpp"
#include "services/recovery/recovery.hpp"
#include "moving_fixture.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/position_keys.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the span into a Bytes vector first, because the shared helper takes the vector type used
// throughout these tests.
std::string hex(std::span<const std::uint8_t> bytes) { return vk::test::to_hex(Bytes(bytes.begin(), bytes.end())); }

// ---- Pure services -----------------------------------------------------------------------------

TEST(RecoveryServices, LocaleChoosesTheWordList) {
  // The accepted forms show that letter case does not matter and that the full name works as well
  // as the code. The input is not trimmed, so " en" with its leading space falls to the other
  // list, as do an empty and an absent locale.
  const struct {
    std::optional<std::string> locale;
    bool english;
  } cases[] = {{"EN", true},  {"en", true},  {"English", true}, {"de", false},
               {"fr", false}, {"", false},   {" en", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    // The fallback text keeps an absent locale apart from an empty one in the failure output.
    EXPECT_EQ(is_english_recovery_locale(c.locale), c.english) << c.locale.value_or("<none>");
  }
}

// Pins the derivation byte for byte. Any change to it would still let fresh wraps open, but wraps
// made earlier from the same words would stop opening, so the expected value must not simply be
// updated when this fails.
TEST(RecoveryServices, KeyChainIsPinnedForAFixedSeed) {
  std::array<std::uint8_t, 16> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto kek = derive_recovery_kek(seed);
  ASSERT_TRUE(kek);
  EXPECT_EQ(hex(kek->bytes()), "844c9a24c0ec913a928c8d42d66eccc2f59822ceb4b6bcefb89675472a7ed179");

  // The wrap is made from the seed record and opened with the key derived directly from the seed,
  // which proves that both functions walk the same chain.
  crypto::BackupMasterSeed record;
  record.seed = seed;
  Bytes secret(32);
  // Bytes a0 to bf are all different, so a shifted or reordered secret cannot compare equal.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto wrap = wrap_recovery_kek(record, secret);
  ASSERT_TRUE(wrap);
  // A wrap adds 28 bytes to what it holds: 32 + 28 = 60. The same surplus gives 44 for a 16-byte
  // seed in the enrolment test below.
  EXPECT_EQ(wrap->size(), 60u);
  auto opened = crypto::unwrap_fido2_seal_secret(*wrap, kek->bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), secret);

  // One byte short of the required 32: the length is refused with an error instead of being padded
  // or wrapped as it is.
  auto short_secret = wrap_recovery_kek(record, Bytes(31, 1));
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().code(), "CRYPTO_ERROR");
  // A search limited to position 0 tests for a prefix, so the detail after the colon may vary.
  EXPECT_EQ(short_secret.error().text().rfind("recovery wrap failed: ", 0), 0u)
      << short_secret.error().text();
}

// The text carries a leading byte of 1, then the 32-byte key, then the 32-byte factor, 65 bytes in
// all. Base64 turns these into 22 groups of four characters, the last one padded, hence 88.
// Filling the halves with 7 and 9 reveals a swap.
TEST(RecoveryServices, QrFactorTextAndPhraseHash) {
  std::array<std::uint8_t, 32> key{}, factor{};
  key.fill(7);
  factor.fill(9);
  const auto text = encode_qr_factor(key, factor);
  EXPECT_EQ(text.size(), 88u);
  auto raw = codec::base64_decode_strict(text.view());
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 65u);
  EXPECT_EQ((*raw)[0], 1);
  EXPECT_EQ(Bytes(raw->begin() + 1, raw->begin() + 33), Bytes(32, 7));
  EXPECT_EQ(Bytes(raw->begin() + 33, raw->end()), Bytes(32, 9));

  // Both refusals come back as error values with fixed texts, so malformed input must not throw or
  // crash.
  const auto bad = compute_recovery_phrase_hash("not a phrase");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid recovery phrase format.");
  EXPECT_EQ(unwrap_recovery_bundle(Bytes{1, 2, 3}).error().text(), "BACKUP_BUNDLE_INVALID");
}

// ---- On an open login picture ------------------------------------------------------------------

class RecoveryPhraseTest : public MovingFixture {};

// Checks one enrolment from every side: the answer, the payload held by the session, and the
// package embedded in the picture must all agree on the same seed and QR factor.
TEST_F(RecoveryPhraseTest, EnrolmentWritesTheWrapsAndThePackage) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  // Asked before anything is enrolled, verification answers false.
  EXPECT_EQ(p.call("verify_login_recovery_phrase", {{"phrase", kOtherPhrase}}).value, false);

  const Answer enrolled = p.call("enroll_login_recovery_phrase", {{"locale", "en"}});
  ASSERT_TRUE(enrolled.ok) << enrolled.wire;
  const std::string words = enrolled.value["phrase"];
  const std::string qr = enrolled.value["qrFactor"];
  // Twelve words joined by hyphens leave eleven separators.
  EXPECT_EQ(std::count(words.begin(), words.end(), '-'), 11);
  EXPECT_EQ(qr.size(), 88u);

  const auto payload = held_payload();
  ASSERT_TRUE(payload.login_backup_seed_wrapped);
  // The wrapped value is the 16-byte seed plus 28 bytes of overhead, and the QR factor below is 32
  // + 28 = 60.
  EXPECT_EQ(payload.login_backup_seed_wrapped->size(), 44u);
  ASSERT_TRUE(payload.login_move_qr_factor_wrapped);
  EXPECT_EQ(payload.login_move_qr_factor_wrapped->size(), 60u);
  // Enrolment alone does not count as confirmed; that takes the separate confirm command.
  EXPECT_FALSE(payload.login_recovery_setup_confirmed);
  EXPECT_EQ(payload.state_generation, 1u);
  auto decoded = crypto::decode_recovery_words(words);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->language, crypto::WordlistLanguage::English);
  // The payload's own copy of the seed must equal the one spelled by the words. Otherwise the
  // phrase shown to the user would not be the one later operations work with.
  auto unwrapped = unwrap_login_backup_seed(*p.state, crypto::WordlistLanguage::English);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->seed, decoded->seed);

  // The picture carries the package, which opens with the words and the QR text.
  const auto header = picture_header(qr);
  ASSERT_TRUE(header.phrase_capability);
  EXPECT_EQ(header.phrase_capability->size(), 249u);
  EXPECT_TRUE(package_opens(*header.phrase_capability, header.envelope_id, words, qr));

  const struct {
    std::string phrase;
    bool matches;
  } cases[] = {{words, true},
               {words.substr(0, words.rfind('-')), false},  // eleven words
               {kOtherPhrase, false},
               {with_wrong_checksum(words), false},
               {"", false}};
  for (const auto& c : cases) {
    // Both command names have to give the same answer for every phrase.
    for (const char* name : {"verify_login_recovery_phrase", "verify_recovery_hash"}) {
      const Answer a = p.call(name, {{"phrase", c.phrase}});
      // A wrong, short or empty phrase is a successful call whose value is false, so callers must
      // look at the value and not only at ok.
      ASSERT_TRUE(a.ok) << a.wire;
      EXPECT_EQ(a.value, c.matches) << name << " " << c.phrase;
    }
  }

  // A second enrolment must be refused before the picture is touched, since replacing the words
  // would silently make the first phrase useless. Rotation is the command for that.
  const Bytes before = vk::test::read_file(photo_);
  expect_failure(p.call("enroll_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: A recovery phrase is already enrolled for this carrier.");
  EXPECT_EQ(vk::test::read_file(photo_), before);
}

TEST_F(RecoveryPhraseTest, GermanWordsWithoutEnglishLocale) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  // The leading space keeps this locale from matching English, so the choice made by the locale
  // function is seen here to reach the generated words.
  const Answer enrolled = program_->call("enroll_login_recovery_phrase", {{"locale", " en"}});
  ASSERT_TRUE(enrolled.ok) << enrolled.wire;
  auto decoded = crypto::decode_recovery_words(enrolled.value["phrase"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->language, crypto::WordlistLanguage::German);
}

// Whichever thread wins, the check for an existing enrolment and the write must act as one step.
// If both passed the check, one caller would hold words that the picture no longer accepts.
TEST_F(RecoveryPhraseTest, TwoEnrolmentsTogetherLeaveOneRefusal) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Answer a, b;
  std::thread first([&] { a = program_->call("enroll_login_recovery_phrase", {{"locale", "en"}}); });
  std::thread second([&] { b = program_->call("enroll_login_recovery_phrase", {{"locale", "en"}}); });
  // Each answer is written by one thread only and read after both joins, so the test itself needs
  // no lock.
  first.join();
  second.join();
  // Two unequal flags mean exactly one success; two successes and two failures both stop the test
  // here.
  ASSERT_NE(a.ok, b.ok) << a.wire << " " << b.wire;
  const Answer& winner = a.ok ? a : b;
  const Answer& loser = a.ok ? b : a;
  expect_failure(loser, "VALIDATION_ERROR",
                 "Validation error: A recovery phrase is already enrolled for this carrier.");
  // The refused call must not have left anything behind, so the package in the picture is opened
  // with the winner's words and QR text.
  const std::string words = winner.value["phrase"];
  const std::string qr = winner.value["qrFactor"];
  const auto header = picture_header(qr);
  ASSERT_TRUE(header.phrase_capability);
  EXPECT_TRUE(package_opens(*header.phrase_capability, header.envelope_id, words, qr));
  EXPECT_EQ(program_->call("verify_login_recovery_phrase", {{"phrase", words}}).value, true);
}

TEST_F(RecoveryPhraseTest, RotationReplacesTheWords) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  // Rotation needs an existing enrolment and does not create a first one.
  expect_failure(p.call("rotate_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: NO_RECOVERY_ENROLLED");
  const Answer enrolled = p.call("enroll_login_recovery_phrase", {{"locale", "en"}});
  ASSERT_TRUE(enrolled.ok) << enrolled.wire;
  // The flag is set first so that its reset by the rotation can be seen.
  ASSERT_TRUE(p.call("confirm_login_recovery_setup").ok);
  EXPECT_TRUE(held_payload().login_recovery_setup_confirmed);
  // Read before the rotation rewrites the picture, to have the old package for comparison.
  const auto old_header = picture_header(enrolled.value["qrFactor"]);

  const Answer rotated = p.call("rotate_login_recovery_phrase", {{"locale", "de"}});
  ASSERT_TRUE(rotated.ok) << rotated.wire;
  const std::string words = rotated.value["phrase"];
  const std::string qr = rotated.value["qrFactor"];
  EXPECT_EQ(p.call("verify_login_recovery_phrase", {{"phrase", enrolled.value["phrase"]}}).value,
            false);
  EXPECT_EQ(p.call("verify_login_recovery_phrase", {{"phrase", words}}).value, true);
  auto payload = held_payload();
  // The count stands at 1 after an enrolment, a confirmation and a rotation, so not every command
  // that changes the payload adds to it.
  EXPECT_EQ(payload.changes_since_backup, 1u);
  // New words have not been confirmed by anyone yet, so the earlier confirmation must not carry
  // over.
  EXPECT_FALSE(payload.login_recovery_setup_confirmed);
  EXPECT_FALSE(payload.recovery_wrapped_seal_secret);  // not sealed: left absent
  const auto header = picture_header(qr);
  ASSERT_TRUE(header.phrase_capability);
  EXPECT_NE(*header.phrase_capability, *old_header.phrase_capability);
  EXPECT_TRUE(package_opens(*header.phrase_capability, header.envelope_id, words, qr));
  ASSERT_TRUE(p.call("confirm_login_recovery_setup").ok);
  EXPECT_TRUE(held_payload().login_recovery_setup_confirmed);

  // The counter of changes saturates.
  set_payload([](auto& pl) { pl.changes_since_backup = std::numeric_limits<std::uint32_t>::max(); });
  // One more than 4294967295 would wrap to 0 and read as no changes since the backup. The rotation
  // therefore leaves the maximum in place and still succeeds.
  ASSERT_TRUE(p.call("rotate_login_recovery_phrase").ok);
  EXPECT_EQ(held_payload().changes_since_backup, std::numeric_limits<std::uint32_t>::max());
}

// The confirm command does not look for an enrolled phrase: it sets the flag and leaves the
// wrapped seed absent.
TEST_F(RecoveryPhraseTest, ConfirmationWithoutEnrolmentSetsTheFlag) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  ASSERT_TRUE(program_->call("confirm_login_recovery_setup").ok);
  EXPECT_TRUE(held_payload().login_recovery_setup_confirmed);
  EXPECT_FALSE(held_payload().login_backup_seed_wrapped);
}

// Once the payload is sealed, rotation has to wrap the seal secret again under the new words. With
// no secret in the session that cannot be done, so it stops before writing; going on would leave
// the new phrase unable to open the sealed entries.
TEST_F(RecoveryPhraseTest, SealedRotationNeedsTheSealSecret) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  ASSERT_TRUE(p.call("enroll_login_recovery_phrase").ok);
  set_payload([](auto& pl) { pl.login_stego_sealed = true; });
  // Both snapshots are taken after the test sets the sealed flag, so that edit does not show up as
  // a difference.
  const Bytes before = vk::test::read_file(photo_);
  const auto payload_before = held_payload();
  expect_failure(p.call("rotate_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: SEAL_SECRET_NOT_IN_SESSION");
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_TRUE(held_payload() == payload_before);
}

// A rotation touches the picture, the held payload, the session's package and the key store. When
// the embedding fails, all four must still show the old state, or the session and the file would
// disagree about which phrase is valid.
TEST_F(RecoveryPhraseTest, FailedWriteLeavesEverythingAsItWas) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  const Answer enrolled = p.call("enroll_login_recovery_phrase", {{"locale", "en"}});
  ASSERT_TRUE(enrolled.ok);
  const Bytes before = vk::test::read_file(photo_);
  const auto payload_before = held_payload();
  const auto package_before = session_package();
  const auto keys_before = stored_keys();
  fail_embedding(true);
  const Answer rotated = p.call("rotate_login_recovery_phrase");
  // The fault is switched off straight after the call, as it would also break later commands that
  // write the picture.
  fail_embedding(false);
  EXPECT_FALSE(rotated.ok);
  EXPECT_EQ(rotated.code(), "INTERNAL_ERROR");
  EXPECT_EQ(vk::test::read_file(photo_), before);
  EXPECT_TRUE(held_payload() == payload_before);
  EXPECT_EQ(session_package(), package_before);
  EXPECT_EQ(stored_keys(), keys_before);
  // The user has not been given new words, so the old ones must go on working.
  EXPECT_EQ(p.call("verify_login_recovery_phrase", {{"phrase", enrolled.value["phrase"]}}).value,
            true);

  // A failed first enrolment can be tried again.
  fail_embedding(true);
  EXPECT_FALSE(p.call("confirm_login_recovery_setup").ok);
  fail_embedding(false);
  EXPECT_EQ(vk::test::read_file(photo_), before);
}

// The open session still holds its picture key while the store has lost it. Enrolment then makes a
// new key, which may enter the store and the cache only once the picture has been written with it.
// Taken over earlier, a failed write would leave a picture that the remembered key does not open.
TEST_F(RecoveryPhraseTest, PictureKeyNotInTheStoreIsReplacedOnlyByAWrite) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  const auto old_key = cached_key();
  ASSERT_TRUE(old_key);
  forget_stored_keys();

  fail_embedding(true);
  EXPECT_FALSE(p.call("enroll_login_recovery_phrase").ok);
  fail_embedding(false);
  // The failed attempt leaves no trace: the store stays empty, the cache keeps the old key and no
  // seed is recorded.
  EXPECT_TRUE(stored_keys().empty());
  EXPECT_EQ(cached_key(), old_key);
  EXPECT_FALSE(held_payload().login_backup_seed_wrapped);
  ASSERT_TRUE(p.call("confirm_login_recovery_setup").ok);  // the next save still works

  const Answer enrolled = p.call("enroll_login_recovery_phrase");
  ASSERT_TRUE(enrolled.ok) << enrolled.wire;
  const std::string qr = enrolled.value["qrFactor"];
  // The QR text holds the key in bytes 1 to 32, after the leading byte, so the new key can be read
  // from the answer itself.
  const auto raw = codec::base64_decode_strict(qr).value();
  const Bytes new_key(raw.begin() + 1, raw.begin() + 33);
  EXPECT_NE(new_key, *old_key);
  // Comparing the whole list also shows that no second key was stored beside the new one.
  EXPECT_EQ(stored_keys(), std::vector<Bytes>{new_key});
  EXPECT_EQ(cached_key(), new_key);
  const auto header = picture_header(qr);  // the picture opens with the new key
  EXPECT_TRUE(header.phrase_capability);
  // A further save has to work with the replaced key as well.
  ASSERT_TRUE(p.call("confirm_login_recovery_setup").ok);
}

TEST_F(RecoveryPhraseTest, DecoySessionAndLockedVault) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  const Answer enrolled = p.call("enroll_login_recovery_phrase");
  ASSERT_TRUE(enrolled.ok);
  (void)p.state->is_decoy_session.with([](bool& v) { v = true; });
  // In a decoy session even the right words answer false, exactly like wrong ones, so the reply
  // does not give the session's nature away.
  EXPECT_EQ(p.call("verify_login_recovery_phrase", {{"phrase", enrolled.value["phrase"]}}).value,
            false);
  // The refusal is worded generally and does not mention the decoy.
  expect_failure(p.call("enroll_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: Operation unavailable.");
  expect_failure(p.call("rotate_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: Operation unavailable.");
  (void)p.state->is_decoy_session.with([](bool& v) { v = false; });
  (void)p.state->is_unlocked.with([](bool& v) { v = false; });
  // The decoy flag was cleared beforehand, so this refusal comes from the locked state alone.
  expect_failure(p.call("enroll_login_recovery_phrase"), "VALIDATION_ERROR",
                 "Validation error: Not authenticated. Please log in first.");
}

// ---- Unlock with the phrase --------------------------------------------------------------------

TEST_F(RecoveryPhraseTest, UnlockWithThePhraseOpensTheSealSecret) {
  ASSERT_NO_FATAL_FAILURE(create_picture());
  Program& p = *program_;
  const Answer enrolled = p.call("enroll_login_recovery_phrase");
  ASSERT_TRUE(enrolled.ok);
  const std::string old_words = enrolled.value["phrase"];
  // On an unsealed payload even the right words open nothing.
  EXPECT_EQ(p.call("unlock_login_with_recovery_phrase", {{"phrase", old_words}}).value, false);

  // Seal the entries under a secret and rotate: the new words wrap it with the shared chain.
  Bytes secret(32);
  // A return value of 0 means the buffer was filled.
  ASSERT_EQ(crypto::fill_os_random(secret), 0);
  // The session must hold the secret before the payload is marked as sealed and rotated; without
  // it the rotation ends with SEAL_SECRET_NOT_IN_SESSION.
  set_seal_secret(secret);
  ASSERT_TRUE(p.call("confirm_login_recovery_setup").ok);
  set_payload([](auto& pl) { pl.login_stego_sealed = true; });
  const Answer rotated = p.call("rotate_login_recovery_phrase");
  ASSERT_TRUE(rotated.ok) << rotated.wire;
  const std::string words = rotated.value["phrase"];
  const auto wrap = held_payload().recovery_wrapped_seal_secret;
  ASSERT_TRUE(wrap);
  // Repeats by hand the path of the unlock command: words to seed, seed to key, key to secret. If
  // only the command changed, this part would still pass and the calls below would fail.
  auto seed = crypto::decode_recovery_words(words).value();
  auto kek = derive_recovery_kek(seed.seed).value();
  auto opened = crypto::unwrap_fido2_seal_secret(*wrap, kek.bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), secret);

  // As during a sign-in: neither the secret nor the factor is held.
  clear_seal_state();
  // The words from before the rotation count as wrong now. Every failed try must leave both the
  // secret and the confirmed factor unset, since either one left behind would be a partial
  // sign-in.
  for (const std::string& wrong : {old_words, std::string(kOtherPhrase), std::string("")}) {
    const Answer a = p.call("unlock_login_with_recovery_phrase", {{"phrase", wrong}});
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.value, false);
    EXPECT_FALSE(held_seal_secret());
    EXPECT_FALSE(factor_confirmed());
  }
  // The second round runs with the secret already held and must give the same result, so repeating
  // the call does no harm.
  for (int i = 0; i < 2; ++i) {
    const Answer a = p.call("unlock_login_with_recovery_phrase", {{"phrase", words}});
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.value, true);
    EXPECT_EQ(held_seal_secret(), secret);
    EXPECT_TRUE(factor_confirmed());
  }

  // Cleared again so that a secret left from the successful rounds cannot hide what the decoy
  // session does.
  clear_seal_state();
  (void)p.state->is_decoy_session.with([](bool& v) { v = true; });
  EXPECT_EQ(p.call("unlock_login_with_recovery_phrase", {{"phrase", words}}).value, false);
  EXPECT_FALSE(held_seal_secret());
  (void)p.state->is_decoy_session.with([](bool& v) { v = false; });

  start_lockout();
  // The right words are used on purpose: only the running lockout can be the reason for the
  // refusal, and unlike a wrong phrase it comes back as an error.
  const Answer locked = p.call("unlock_login_with_recovery_phrase", {{"phrase", words}});
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.code(), "VALIDATION_ERROR");
  // Only the start of the message is compared, because the remaining time that follows it varies.
  EXPECT_NE(locked.message().find("Locked for "), std::string::npos) << locked.wire;
  EXPECT_FALSE(held_seal_secret());
}

}  // namespace
}  // namespace vk::app::test

namespace vk::app::test {
namespace {

// A login backup sealed with a seed around a payload with the move material and rescue slots.
TEST(RecoveryServices, LoginBackupGivesTheMoveMaterialAndTheRescueSlots) {
  crypto::BackupMasterSeed seed;
  seed.seed.fill(0x21);
  auth::BackupPayloadV1 payload;
  auth::CarrierMoveMaterialV1 material;
  // Key and factor get different fill values, so a reader that mixed them up would fail the
  // comparison below.
  material.position_key.fill(3);
  material.qr_factor.fill(4);
  payload.carrier_move = material;
  auth::VaultRescueSlotsV1 slots;
  slots.slots.assign(auth::kVaultRescueSlotsBytes, 0x77);
  payload.vault_rescues = slots;
  auto encoded = auth::encode_backup_payload(payload);
  ASSERT_TRUE(encoded);
  // The cheap cost applies only while sealing and is reset at once, because the setting outlives
  // this call and would reach other tests. Opening works after the reset, so it does not depend on
  // the override.
  auth::testing::set_backup_seal_cost(crypto::Argon2idParams{32, 8192, 1, 1});
  auto sealed = auth::seal_login_backup_with_master_phrase(encoded->bytes(), seed.seed);
  auth::testing::set_backup_seal_cost(std::nullopt);
  ASSERT_TRUE(sealed);
  // Opening the whole payload first separates a broken backup from a fault in the two narrower
  // readers, and prints the diagnostic.
  auto opened = auth::open_backup_payload_with_master_phrase(*sealed, seed.seed);
  ASSERT_TRUE(opened) << opened.error().diagnostic();

  auto read = read_carrier_move_from_backup(*sealed, seed.seed);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == material);
  auto rescue = read_vault_rescue_slots_from_backup(*sealed, seed.seed);
  ASSERT_TRUE(rescue);
  EXPECT_EQ(rescue->slots.size(), auth::kVaultRescueSlotsBytes);

  // A different seed must make both readers fail instead of returning wrong material, and three
  // stray bytes must be refused as a backup too.
  crypto::BackupMasterSeed other;
  other.seed.fill(0x22);
  EXPECT_FALSE(read_carrier_move_from_backup(*sealed, other.seed));
  EXPECT_FALSE(read_vault_rescue_slots_from_backup(*sealed, other.seed));
  EXPECT_FALSE(read_carrier_move_from_backup(Bytes{1, 2, 3}, seed.seed));

  std::array<std::uint8_t, 32> factor{};
  auto wraps = wrap_adoption_material(seed.seed, factor, rescue);
  if (wraps) {  // needs this machine's binding seed (the rig), absent in this plain test
    // The sizes match those written by a normal enrolment, 16 + 28 and 32 + 28, so adopted and
    // enrolled pictures carry wraps of the same length.
    EXPECT_EQ(wraps->login_backup_seed_wrapped.size(), 44u);
    EXPECT_EQ(wraps->login_move_qr_factor_wrapped.size(), 60u);
  }
}

}  // namespace
}  // namespace vk::app::test
