// The export of the vault into a login backup bundle, and what the bundle carries besides entries.
#include "backup_fixture.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/crypto/rescue_slots.hpp"

namespace vk::app::test {
namespace {

// Exercises create_login_backup from the typed words to the opened bundle, and the loaders that
// supply what a bundle carries besides entries. decode() turns the answer's base64 back into
// bytes, so a test can open the bundle with the words and compare the contents with the answer's
// counters. A successful export needs enrolled words first, and it copies the payload's change
// count into pending_backup_export_changes. Special cases are staged by editing the payload in
// memory.
Bytes decode(const Answer& a) {
  auto bytes = vk::codec::base64_decode_strict(a.value["bundleBase64"].get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// The phrase cannot be decoded either, so the enrolment message shows which of the two checks
// comes first.
TEST_F(BackupSessionTest, ExportWithoutEnrolledWordsIsRefusedBeforeDecoding) {
  auto a = call("create_login_backup", {{"phrase", "not even words"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), validation("Enroll a recovery phrase before creating a backup."));
  EXPECT_EQ(pending_export(), 0u);
}

TEST_F(BackupSessionTest, ExportRefusesWrongWordsAndLeavesThePendingCountAlone) {
  const std::string words = enrol();
  (void)state_->pending_backup_export_changes.with([](std::uint32_t& v) { v = 7; });
  const std::string eleven = words.substr(0, words.rfind('-'));
  struct Case {
    std::string phrase;
    std::string_view text;
  };
  // The first three fail to decode: eleven words, a broken checksum, thirteen words. The last
  // decodes well but yields another seed, so it gets the message without "format".
  const Case cases[] = {
      {eleven, "Invalid recovery phrase format."},
      {with_wrong_checksum(words), "Invalid recovery phrase format."},
      {words + "-Abandon", "Invalid recovery phrase format."},
      {other_phrase(), "Invalid recovery phrase."},
  };
  for (const auto& c : cases) {
    auto a = call("create_login_backup", {{"phrase", c.phrase}});
    EXPECT_FALSE(a.ok) << c.phrase;
    EXPECT_EQ(error_message(a), validation(c.text)) << c.phrase;
  }
  EXPECT_EQ(pending_export(), 7u);
}

TEST_F(BackupSessionTest, ExportSealsEntriesSettingsAndMoveMaterialUnderTheSeed) {
  const std::string words = enrol();
  (void)state_->login_stego_payload.with([](auto& p) {
    // Two recognisable values: 5 has to come back as the pending count, 17 from inside the opened
    // bundle.
    p->changes_since_backup = 5;
    p->auto_lock_minutes = 17;
  });
  auto a = call("create_login_backup", {{"phrase", words}});
  ASSERT_TRUE(a.ok) << a.wire;
  // The bundle must be the first key on the wire; the brace, the quoted name and the colon make 16
  // characters.
  EXPECT_EQ(a.wire.substr(0, 16), R"({"bundleBase64":)");
  const Bytes bundle = decode(a);
  // The size counts the decoded bytes, not the longer base64 text.
  EXPECT_EQ(a.value["sizeBytes"].get<std::size_t>(), bundle.size());
  EXPECT_FALSE(a.value["hasHardwareEnvelope"].get<bool>());
  EXPECT_EQ(a.value["entryCount"].get<std::size_t>(), 3u);
  EXPECT_EQ(pending_export(), 5u);

  auto seed = vk::crypto::decode_recovery_words(words);
  ASSERT_TRUE(seed);
  // The seed from the words is enough to open the bundle, in line with hasHardwareEnvelope being
  // false.
  auto opened = vk::auth::open_backup_payload_with_master_phrase(bundle, seed->seed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entries.size(), 3u);
  EXPECT_EQ(opened->auto_lock_minutes, 17u);
  ASSERT_TRUE(opened->carrier_move);  // enrolment stored a QR factor
  auto key = get_cached_login_stego_key(*state_);
  ASSERT_TRUE(key);
  // This form of std::equal takes its length from the cached key, so the bundle's key must be at
  // least as long.
  EXPECT_TRUE(std::equal(key->begin(), key->end(), opened->carrier_move->position_key.begin()));
  EXPECT_FALSE(opened->vault_rescues);  // no slots stored yet

  // A second export overwrites the count that was not taken.
  (void)state_->login_stego_payload.with([](auto& p) { p->changes_since_backup = 9; });
  ASSERT_TRUE(call("create_login_backup", {{"phrase", words}}).ok);
  EXPECT_EQ(pending_export(), 9u);
}

TEST_F(BackupSessionTest, EmptyVaultExportsSettingsOnly) {
  // Replaces the state and picture from SetUp, so enrolment has to come after it to land in the
  // new payload.
  open_session({});
  const std::string words = enrol();
  auto a = call("create_login_backup", {{"phrase", words}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["entryCount"].get<std::size_t>(), 0u);
}

TEST_F(BackupSessionTest, DecoySessionIsRefused) {
  // Enrolled before the switch, so that missing words cannot be the reason for the refusal.
  const std::string words = enrol();
  set_decoy(true);
  auto a = call("create_login_backup", {{"phrase", words}});
  EXPECT_EQ(error_message(a), validation("Operation unavailable."));
}

TEST_F(BackupSessionTest, AttachmentsFollowWhatThePayloadHolds) {
  // Nothing stored: neither attachment.
  auto material = load_carrier_move_material(*state_);
  // The outer result tells whether loading worked, the inner one whether something was stored.
  // Absence is a success with an empty value, not an error.
  ASSERT_TRUE(material);
  EXPECT_FALSE(*material);
  auto slots = vault_rescue_slots_for_backup(*state_);
  ASSERT_TRUE(slots);
  EXPECT_FALSE(*slots);

  // Stored slots come back unwrapped; a decoy session never sees them.
  vk::crypto::VaultRescueSlotSet set{};
  set.fill(0x33);
  ASSERT_TRUE(seal_vault_rescue_slots(*state_, set));
  slots = vault_rescue_slots_for_backup(*state_);
  ASSERT_TRUE(slots && *slots);
  EXPECT_TRUE(std::equal(set.begin(), set.end(), (*slots)->begin(), (*slots)->end()));
  set_decoy(true);
  slots = vault_rescue_slots_for_backup(*state_);
  ASSERT_TRUE(slots);
  EXPECT_FALSE(*slots);
  // The two loaders differ in a decoy session: the one for backups reports no slots, this one
  // succeeds with a set unlike the real one.
  auto decoy_load = load_vault_rescue_slots(*state_);
  ASSERT_TRUE(decoy_load);
  EXPECT_NE(*decoy_load, set);
  set_decoy(false);

  // A QR factor wrapped to another length, or under another machine's key, does not load.
  auto key = derive_rescue_slots_wrap_key(*state_);
  ASSERT_TRUE(key);
  // One byte short of 32 but sealed under the right key and associated data, so decryption
  // succeeds and the length check has to catch it.
  const Bytes short_qr(31, 1);
  auto wrapped = vk::crypto::chacha20poly1305_seal(key->bytes(), short_qr,
                                                   vk::crypto::as_bytes(kMoveQrFactorWrapAad));
  ASSERT_TRUE(wrapped);
  (void)state_->login_stego_payload.with(
      [&](auto& p) { p->login_move_qr_factor_wrapped = *wrapped; });
  material = load_carrier_move_material(*state_);
  ASSERT_FALSE(material);
  EXPECT_EQ(material.error().text(), "Stored QR factor is malformed");
  // Now the length is right and the key is wrong, so authentication fails during the unwrap,
  // before a length could matter.
  const Bytes foreign_key(32, 9);
  const Bytes qr(32, 1);
  wrapped = vk::crypto::chacha20poly1305_seal(foreign_key, qr,
                                              vk::crypto::as_bytes(kMoveQrFactorWrapAad));
  (void)state_->login_stego_payload.with(
      [&](auto& p) { p->login_move_qr_factor_wrapped = *wrapped; });
  material = load_carrier_move_material(*state_);
  ASSERT_FALSE(material);
  EXPECT_NE(material.error().text().find("QR factor unwrap failed: "), std::string::npos);

  // No login picture open.
  (void)state_->login_stego_payload.with([](auto& p) { p.reset(); });
  // A closed picture is an error, unlike the empty success above, so it cannot pass for "nothing
  // stored".
  material = load_carrier_move_material(*state_);
  ASSERT_FALSE(material);
  EXPECT_NE(material.error().text().find("Open your Login-Stego file first."), std::string::npos);
}

// The shipped Argon2id cost of the bundle (256 MiB, run twice: seal and self-check). Runs as a
// test of its own, never beside another memory-heavy one.
TEST_F(BackupSessionTest, RealCostBundleOpensWithTheWords) {
  const std::string words = enrol();
  // Lifts the low cost from SetUp; the SetUp of the next test lowers it again.
  vk::auth::testing::set_backup_seal_cost(std::nullopt);
  auto a = call("create_login_backup", {{"phrase", words}});
  ASSERT_TRUE(a.ok) << a.wire;
  const Bytes bundle = decode(a);
  auto parsed = vk::auth::parse_login_backup_bundle(bundle);
  ASSERT_TRUE(parsed);
  // 256 MiB in KiB: 256 x 1024 = 262144.
  EXPECT_EQ(parsed->params.memory_kib, 262144u);
  EXPECT_EQ(parsed->params.iterations, 8u);
  EXPECT_EQ(parsed->params.parallelism, 4u);
  auto payload = open_backup_payload_with_recovery_words(bundle, words);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->entries.size(), 3u);
}

}  // namespace
}  // namespace vk::app::test
