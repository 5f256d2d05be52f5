// Verifying a backup file and restoring it into a login picture created in this run.
#include "backup_fixture.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/rescue_slots.hpp"

namespace vk::app::test {
namespace {

class BackupFileTest : public BackupSessionTest {
 protected:
  // Enrols, exports and saves a backup of the current vault; answers the words.
  std::string make_backup_file(const fs::path& target) {
    const std::string words = enrol();
    auto made = call("create_login_backup", {{"phrase", words}});
    EXPECT_TRUE(made.ok) << made.wire;
    auto saved = call("save_login_backup_file",
                      {{"bundleBase64", made.value["bundleBase64"]}, {"path", target.string()}});
    EXPECT_TRUE(saved.ok) << saved.wire;
    return words;
  }

  // A new picture of this run, unlocked and empty, with the same machine.
  void open_fresh_picture() {
    picture_ = dir_ / "fresh.png";
    open_session({});
    (void)state_->login_stego_v2_session.with([](auto& s) { s->newly_created = true; });
  }

  Answer verify(const fs::path& path, std::optional<std::string> phrase) {
    nlohmann::json args = {{"path", path.string()}};
    args["phrase"] = phrase ? nlohmann::json(*phrase) : nlohmann::json(nullptr);
    return call("verify_login_backup_file", args);
  }
};

TEST_F(BackupFileTest, VerificationStates) {
  const fs::path file = dir_ / "v.vornakite-backup";
  const std::string words = make_backup_file(file);
  const fs::path short_file = dir_ / "short.vornakite-backup";
  write_bytes(short_file, Bytes(109, 1));
  const fs::path version2 = dir_ / "v2.vornakite-backup";
  Bytes v2 = read_bytes(file);
  v2[0] = 2;
  write_bytes(version2, v2);

  struct Case {
    fs::path path;
    std::optional<std::string> phrase;
    std::string status;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {file, std::nullopt, "factor_missing", std::nullopt},
      {file, words, "ok", 3},
      {file, other_phrase(), "unreadable", std::nullopt},
      {file, "", "unreadable", std::nullopt},
      {short_file, words, "unreadable", std::nullopt},
      {version2, words, "unreadable", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = verify(c.path, c.phrase);
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.wire.substr(0, 10), R"({"status":)");
    EXPECT_EQ(a.value["status"], c.status) << c.path;
    if (c.count) {
      EXPECT_EQ(a.value["entryCount"], *c.count);
    } else {
      EXPECT_TRUE(a.value["entryCount"].is_null());
    }
    EXPECT_EQ(a.value["hasHardwareEnvelope"], false);
  }
  EXPECT_EQ(error_message(verify(dir_ / "gone.vornakite-backup", words)),
            validation("BACKUP_FILE_NOT_FOUND"));
  set_decoy(true);
  EXPECT_EQ(error_message(verify(file, words)), validation("Operation unavailable."));
}

TEST_F(BackupFileTest, BundleSealedUnderThePhraseKeyOpensThroughTheSecondRoute) {
  // A recovery passphrase, which the words route cannot decode.
  auto generated =
      vk::crypto::generate_recovery_passphrase_record(vk::crypto::WordlistLanguage::English);
  ASSERT_TRUE(generated);
  const std::string words(vk::crypto::recovery_passphrase_text(*generated).view());
  vk::auth::BackupPayloadV1 record;
  record.entries.push_back(vk::test::make_entry("only", "pw"));
  auto encoded = vk::auth::encode_backup_payload(record);
  ASSERT_TRUE(encoded);
  Bytes salt(32, 4), data_key(32, 5);
  auto kek = vk::auth::derive_backup_phrase_kek(words, salt, kLowBundleCost);
  ASSERT_TRUE(kek);
  auto bundle = vk::auth::seal_login_backup(encoded->bytes(), kLowBundleCost, salt, data_key, kek->bytes());
  ASSERT_TRUE(bundle);
  const fs::path file = dir_ / "phrase.vornakite-backup";
  write_bytes(file, *bundle);
  auto a = verify(file, words);
  EXPECT_EQ(a.value["status"], "ok") << a.wire;
  EXPECT_EQ(a.value["entryCount"], 1);
}

TEST_F(BackupFileTest, RestoreFillsAFreshPictureOnce) {
  const fs::path file = dir_ / "r.vornakite-backup";
  (void)state_->login_stego_payload.with([](auto& p) {
    p->auto_lock_minutes = 12;
    p->strict_host_matching = true;
  });
  vk::crypto::VaultRescueSlotSet slots{};
  slots.fill(0x44);
  ASSERT_TRUE(seal_vault_rescue_slots(*state_, slots));
  const std::string words = make_backup_file(file);

  open_fresh_picture();
  // Refusals that change nothing: wrong words, a file that is not there.
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", file.string()}, {"phrase", other_phrase()}})),
            validation("BACKUP_RESTORE_FAILED"));
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", (dir_ / "no.vornakite-backup").string()},
                                {"phrase", words}})),
            validation("BACKUP_FILE_NOT_FOUND"));
  const std::uint32_t before = payload().changes_since_backup;

  auto a = call("restore_login_backup_from_file", {{"path", file.string()}, {"phrase", words}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"restoredEntryCount":3})");
  EXPECT_EQ(vk::test::open_store_entries(*state_).size(), 3u);
  auto p = disk_payload();
  EXPECT_EQ(p.auto_lock_minutes, 12u);
  EXPECT_TRUE(p.strict_host_matching);
  EXPECT_EQ(p.changes_since_backup, before + 1);
  // The backup's rescue slots, wrapped for this machine.
  auto restored_slots = vault_rescue_slots_for_backup(*state_);
  ASSERT_TRUE(restored_slots && *restored_slots);
  EXPECT_TRUE(std::equal(slots.begin(), slots.end(), (*restored_slots)->begin(),
                         (*restored_slots)->end()));
  EXPECT_TRUE(p.vault_rescue_slots_wrapped);

  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", file.string()}, {"phrase", words}})),
            validation("BACKUP_RESTORE_REQUIRES_FRESH_CARRIER"));
}

TEST_F(BackupFileTest, RestoreRefusesPicturesThatAreNotFreshOrNotEmpty) {
  const fs::path file = dir_ / "r.vornakite-backup";
  const std::string words = make_backup_file(file);
  // An unlocked picture from an earlier run.
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", file.string()}, {"phrase", words}})),
            validation("BACKUP_RESTORE_REQUIRES_FRESH_CARRIER"));
  // A fresh picture to which an entry was added.
  picture_ = dir_ / "fresh.png";
  open_session(entries(1));
  (void)state_->login_stego_v2_session.with([](auto& s) { s->newly_created = true; });
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", file.string()}, {"phrase", words}})),
            validation("BACKUP_RESTORE_TARGET_NOT_EMPTY"));
  EXPECT_EQ(vk::test::open_store_entries(*state_).size(), 1u);
}

TEST_F(BackupFileTest, RestoreRefusesWhatThePayloadReaderWouldRefuse) {
  // 65 wallet accounts: the backup reader takes them, the login payload reader does not.
  const std::string words = other_phrase();
  vk::auth::BackupPayloadV1 record;
  for (int i = 0; i < 65; ++i) {
    vk::auth::WalletLinkAccountV1 account;
    account.id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    account.label = "w" + std::to_string(i);
    account.created_at = "2026-01-01T00:00:00Z";
    record.walletlink_accounts.push_back(account);
  }
  auto encoded = vk::auth::encode_backup_payload(record);
  ASSERT_TRUE(encoded);
  auto seed = vk::crypto::decode_recovery_words(words);
  ASSERT_TRUE(seed);
  auto bundle = vk::auth::seal_login_backup_with_master_phrase(encoded->bytes(), seed->seed);
  ASSERT_TRUE(bundle);
  const fs::path file = dir_ / "wallets.vornakite-backup";
  write_bytes(file, *bundle);

  open_fresh_picture();
  const Bytes picture_before = read_bytes(picture_);
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", file.string()}, {"phrase", words}})),
            validation("BACKUP_RESTORE_FAILED"));
  EXPECT_EQ(read_bytes(picture_), picture_before);
  EXPECT_TRUE(payload().walletlink_accounts.empty());
  // Still fresh: nothing was restored.
  bool fresh = false;
  (void)state_->login_stego_v2_session.with([&](auto& s) { fresh = s->newly_created; });
  EXPECT_TRUE(fresh);
}

}  // namespace
}  // namespace vk::app::test
