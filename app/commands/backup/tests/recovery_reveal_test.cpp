// Showing the recovery words and the QR factor again, the status commands, and passphrases.
#include <regex>
#include <set>
#include <thread>

#include "backup_fixture.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/login_carrier.hpp"

namespace vk::app::test {
namespace {

// Tests the commands that show the recovery words and QR factor again, report backup and recovery
// status, complete the migration and generate passphrases. reveal_args leaves currentPassword out
// when none is given, which keeps a missing password apart from a wrong one. Session tests enrol
// where they need a phrase, then edit payload fields in memory; disk_payload() or the picture's
// bytes show what a command wrote. The passphrase test runs on a bare AppState without a login
// picture.
nlohmann::json reveal_args(std::optional<std::string> password, const char* locale = "en") {
  nlohmann::json args = {{"locale", locale}};
  if (password) args["currentPassword"] = *password;
  return args;
}

// Checks the layout of the QR text: a leading byte of 1, the 32-byte position key at offsets 1 to
// 32, then 32 more bytes that are not compared. That is 1 + 32 + 32 = 65 bytes, and padded base64
// turns them into 22 groups of 4, so 88 characters. Without a position key the comparison is
// skipped. A failed ASSERT leaves this helper but not the calling test.
void expect_qr_text(const std::string& text, const std::optional<Bytes>& position_key) {
  EXPECT_EQ(text.size(), 88u);
  auto raw = vk::codec::base64_decode_strict(text);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 65u);
  EXPECT_EQ((*raw)[0], 1);
  if (position_key) {
    EXPECT_EQ(Bytes(raw->begin() + 1, raw->begin() + 33), *position_key);
  }
}

TEST_F(BackupSessionTest, RevealAsksForTheMasterPassword) {
  const std::string words = enrol("en");
  auto a = call("reveal_enrolled_recovery_phrase", reveal_args(std::nullopt));
  EXPECT_FALSE(a.ok);
  // A missing password is an argument error, while the wrong one below gets a validation message.
  EXPECT_TRUE(a.args_error) << a.wire;
  a = call("reveal_enrolled_recovery_phrase", reveal_args("wrong password"));
  EXPECT_EQ(error_message(a), validation("CURRENT_PASSWORD_INVALID"));

  a = call("reveal_enrolled_recovery_phrase", reveal_args(std::string(kBackupMasterPassword)));
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_TRUE(a.secret);
  EXPECT_EQ(a.wire.substr(0, 10), R"({"phrase":)");
  EXPECT_EQ(a.value["phrase"], words);
  const std::string phrase = a.value["phrase"];
  // Eleven hyphens join twelve words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), '-'), 11);
  EXPECT_TRUE(std::regex_match(phrase, std::regex("([A-Z][a-z]+-){11}[A-Z][a-z]+")));
  auto key = get_cached_login_stego_key(*state_);
  ASSERT_TRUE(key);
  expect_qr_text(a.value["qrFactor"], Bytes(key->begin(), key->end()));

  // German words for any other locale; the QR factor stays the same.
  auto de = call("reveal_enrolled_recovery_phrase",
                 reveal_args(std::string(kBackupMasterPassword), "fr"));
  ASSERT_TRUE(de.ok);
  EXPECT_NE(de.value["phrase"], words);
  EXPECT_EQ(de.value["qrFactor"], a.value["qrFactor"]);
  auto seed_en = vk::crypto::decode_recovery_words(words);
  auto seed_de = vk::crypto::decode_recovery_words(de.value["phrase"].get<std::string>());
  ASSERT_TRUE(seed_en && seed_de);
  // The locale changes the spelling of the words, not the seed behind them.
  EXPECT_EQ(seed_en->seed, seed_de->seed);
}

TEST_F(BackupSessionTest, RevealRefusals) {
  // The password is right, so the refusal comes from the missing enrolment. In the decoy session
  // below, the same call gets the neutral text, which does not tell whether a phrase exists.
  auto a = call("reveal_enrolled_recovery_phrase", reveal_args(std::string(kBackupMasterPassword)));
  EXPECT_EQ(error_message(a), validation("No recovery phrase is set up for this login yet."));
  set_decoy(true);
  a = call("reveal_enrolled_recovery_phrase", reveal_args(std::string(kBackupMasterPassword)));
  EXPECT_EQ(error_message(a), validation("Operation unavailable."));
}

TEST_F(BackupSessionTest, FirstRevealWithoutFactorCreatesOneThatTwoRevealsShare) {
  enrol("en");
  // A login enrolled before the QR factor existed.
  (void)state_->login_stego_payload.with([](auto& p) { p->login_move_qr_factor_wrapped.reset(); });
  std::string first;
  std::string second;
  // Two reveals race to create the missing factor. If each made its own, the two answers would
  // differ and one of them would not match what is stored.
  std::thread other([&] {
    auto r = run_command(state_, "reveal_enrolled_recovery_phrase",
                         reveal_args(std::string(kBackupMasterPassword)));
    EXPECT_TRUE(r.ok) << r.wire;
    if (r.ok) second = r.value["qrFactor"];
  });
  auto a = call("reveal_enrolled_recovery_phrase", reveal_args(std::string(kBackupMasterPassword)));
  // Joined before the first ASSERT, because leaving the test with a joinable thread would call
  // std::terminate. The join also orders the write to second before the read below.
  other.join();
  ASSERT_TRUE(a.ok) << a.wire;
  first = a.value["qrFactor"];
  EXPECT_EQ(first, second);
  auto key = get_cached_login_stego_key(*state_);
  ASSERT_TRUE(key);
  expect_qr_text(first, Bytes(key->begin(), key->end()));
  // What is stored is what was shown, on disk too.
  auto material = load_carrier_move_material(*state_);
  ASSERT_TRUE(material && *material);
  // Encodes the stored pair again, so the key and the factor are both compared with the text
  // shown.
  EXPECT_EQ(std::string(encode_qr_factor((*material)->position_key, (*material)->qr_factor).view()),
            first);
  EXPECT_TRUE(disk_payload().login_move_qr_factor_wrapped);
}

TEST_F(BackupSessionTest, BackupAndRecoveryStatus) {
  auto s = call("backup_status");
  ASSERT_TRUE(s.ok) << s.wire;
  // The three entries come from SetUp. Comparing the whole text fixes the key order and the null
  // marker too.
  EXPECT_EQ(s.wire,
            R"({"recoveryPhraseEnrolled":false,"recoverySetupConfirmed":false,"entryCount":3,)"
            R"("changesSinceBackup":0,"lastBackupMarker":null,"migration140Done":false})");
  auto r = call("get_recovery_status");
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.wire,
            R"({"phraseConfigured":false,"mobileDevicePaired":false,)"
            R"("mobileConfirmationRequired":true,"canVerifyPhrase":false,"canStartRecovery":false})");

  enrol();
  (void)state_->login_stego_payload.with([](auto& p) {
    // Setting these two fields turns mobileDevicePaired to true; the enrolment above accounts for
    // phraseConfigured.
    p->recovery_mobile_pubkey = vk::auth::Bytes32{};
    p->recovery_mobile_hmac_key = vk::auth::Bytes32{};
  });
  r = call("get_recovery_status");
  EXPECT_EQ(r.wire,
            R"({"phraseConfigured":true,"mobileDevicePaired":true,)"
            R"("mobileConfirmationRequired":true,"canVerifyPhrase":true,"canStartRecovery":true})");
  EXPECT_EQ(call("backup_status").value["recoveryPhraseEnrolled"], true);

  // A decoy session learns nothing, and cannot read the backup bookkeeping.
  set_decoy(true);
  r = call("get_recovery_status");
  // Word for word the answer of a login with nothing set up, although a phrase and a device are
  // present in the payload.
  EXPECT_EQ(r.wire,
            R"({"phraseConfigured":false,"mobileDevicePaired":false,)"
            R"("mobileConfirmationRequired":true,"canVerifyPhrase":false,"canStartRecovery":false})");
  EXPECT_EQ(error_message(call("backup_status")), validation("Operation unavailable."));
}

TEST_F(BackupSessionTest, MigrationNeedsAFreshProof) {
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));
  (void)state_->login_stego_payload.with([](auto& p) {
    // Together with the enrolment-independent proof below, these fields let the command succeed
    // later, so the refusals in between come from a stale proof and not from missing setup.
    p->login_recovery_setup_confirmed = true;
    p->backup_locations = {vk::auth::BackupLocationV1{"", "/b/x.vornakite-backup",
                                                      vk::auth::BackupSyncKindV1::deviceOnly}};
    p->last_backup_marker = 77;
  });
  // Records a proof that matches the payload at this moment. The command compares it with the
  // payload again, so a later change to the marker or the change count makes it stale.
  const auto prove = [&] {
    auto p = payload();
    MigrationProof proof;
    proof.marker_at_proof = p.last_backup_marker;
    proof.changes_at_proof = p.changes_since_backup;
    proof.any_proven = true;
    proof.recovery_hash_at_proof = p.recovery_hash;
    (void)state_->migration_proof.with([&](auto& m) { m = proof; });
  };
  prove();
  // One more change after the proof.
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 1; });
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 0; });
  // Another export since the proof.
  (void)state_->login_stego_payload.with([](auto& p) { p->last_backup_marker = 78; });
  // The change count is back at 0, so the one difference left is marker 78 against the 77 in the
  // proof.
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));
  // Proves again with marker 78, and the same command now goes through.
  prove();
  auto a = call("complete_migration_140");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(disk_payload().migration_140_done);
  // Done already: answered without writing the picture.
  const Bytes picture = read_bytes(picture_);
  (void)state_->migration_proof.with([](auto& m) { m.reset(); });
  // The proof has been cleared, so this success rests on the done flag; equal picture bytes show
  // that nothing was sealed again.
  EXPECT_TRUE(call("complete_migration_140").ok);
  EXPECT_EQ(read_bytes(picture_), picture);
}

TEST(RecoveryPassphrase, FourCapitalisedWordsAndOneDigitBlock) {
  auto state = std::make_shared<AppState>();
  // Gathers the places where the digit block turned up; the last check wants all five. If the
  // place is drawn evenly, 200 rounds miss a given one with a chance of 0.8^200, about 4 in 10^20.
  std::set<std::size_t> positions;
  for (int i = 0; i < 200; ++i) {
    // Even rounds pass the locale in capitals and expect English words; odd rounds leave it out
    // and expect German ones.
    const char* locale = i % 2 == 0 ? "EN" : nullptr;
    nlohmann::json args = nlohmann::json::object();
    if (locale) args["locale"] = locale;
    auto a = run_command(state, "generate_recovery_passphrase", args);
    ASSERT_TRUE(a.ok) << a.wire;
    const std::string text = a.value;
    // Six digits and four hyphens take 10 characters, which leaves 12 to 32 for four words, or 3
    // to 8 letters a word on average.
    EXPECT_GE(text.size(), 22u);
    EXPECT_LE(text.size(), 42u);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop stores the parts that end at a hyphen; the last part has none after it and is added
    // below.
    for (std::size_t cut; (cut = text.find('-', start)) != std::string::npos; start = cut + 1) {
      parts.push_back(text.substr(start, cut - start));
    }
    parts.push_back(text.substr(start));
    ASSERT_EQ(parts.size(), 5u) << text;
    int digit_blocks = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (std::regex_match(parts[p], std::regex("[0-9]{6}"))) {
        ++digit_blocks;
        positions.insert(p);
        continue;
      }
      ASSERT_TRUE(std::regex_match(parts[p], std::regex("[A-Z][a-z]+"))) << text;
      std::string lower = parts[p];
      // The lookup gets the word in lower case. The pattern above allows a capital in first place
      // only, so changing one letter is enough.
      lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
      const auto language =
          locale ? vk::crypto::WordlistLanguage::English : vk::crypto::WordlistLanguage::German;
      EXPECT_TRUE(vk::crypto::find_recovery_word(language, lower)) << text;
    }
    EXPECT_EQ(digit_blocks, 1) << text;
  }
  EXPECT_EQ(positions.size(), 5u);
}

}  // namespace
}  // namespace vk::app::test
