// The file-backup run and the commands around it, through the command table on a real login
// picture session: plain files and recovery pictures written and proven, the counter lowered by
// what each bundle covered, failures kept out of the payload, and the first backup file.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "backup_fixture.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/rescue_slots.hpp"
#include "vk/stego/picture.hpp"

namespace vk::app::test {
namespace {

vk::stego::Picture noise_picture(std::uint32_t side) {
  vk::stego::Picture picture;
  picture.width = side;
  picture.height = side;
  picture.format = vk::stego::PixelFormat::Rgba8;
  picture.pixels.resize(std::size_t{side} * side * 4);
  std::uint32_t seed = 7;
  for (auto& b : picture.pixels) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return picture;
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

class AutomaticBackupTest : public BackupSessionTest {
 protected:
  void SetUp() override {
    BackupSessionTest::SetUp();
    if (HasFatalFailure()) return;
    phrase_ = enrol();
    plain_dir_ = dir_ / "plain";
    picture_dir_ = dir_ / "pictures";
    fs::create_directories(plain_dir_);
    fs::create_directories(picture_dir_);
    cover_ = dir_ / "cover.png";
    auto png = vk::stego::encode_png(noise_picture(256));
    ASSERT_TRUE(png);
    write_bytes(cover_, *png);
  }

  Answer run(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run_awaited(state_, name, std::move(args));
  }

  void set_counter(std::uint32_t n) {
    ASSERT_TRUE(save_login_payload(*state_, [n](vk::auth::LoginStegoPayloadV1& p)
                                                -> std::expected<void, AppError> {
      p.changes_since_backup = n;
      return {};
    }));
  }

  // The locations written straight into the payload: a plain file and/or a recovery picture.
  void set_locations(bool plain, bool picture) {
    std::vector<vk::auth::BackupLocationV1> list;
    if (plain) {
      vk::auth::BackupLocationV1 l;
      l.carrierPath = plain_file().string();
      list.push_back(l);
    }
    if (picture) {
      vk::auth::BackupLocationV1 l;
      l.carrierPath = picture_file().string();
      l.coverPath = cover_.string();
      list.push_back(l);
    }
    ASSERT_TRUE(save_login_payload(*state_, [&](vk::auth::LoginStegoPayloadV1& p)
                                                -> std::expected<void, AppError> {
      p.backup_locations = list;
      p.backup_location.reset();
      return {};
    }));
  }

  fs::path plain_file() const { return plain_dir_ / "vault.vornakite-backup"; }
  fs::path picture_file() const { return picture_dir_ / "holiday.png"; }

  std::string phrase_;
  fs::path plain_dir_;
  fs::path picture_dir_;
  fs::path cover_;
};

TEST_F(AutomaticBackupTest, WithoutLocationsNothingIsSealedOrWritten) {
  const auto generation = payload().state_generation;
  auto a = run("refresh_automatic_backup", {{"locale", "en"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), validation("BACKUP_NOT_CONFIGURED"));
  auto f = run("refresh_file_backup");
  ASSERT_TRUE(f.ok) << f.wire;
  EXPECT_EQ(f.value, false);
  auto h = run("automatic_backup_health");
  ASSERT_TRUE(h.ok) << h.wire;
  EXPECT_EQ(h.wire, R"({"enabled":false,"syncKind":null,"healthy":true,"problem":null,"targets":[]})");
  EXPECT_EQ(payload().state_generation, generation);
}

TEST_F(AutomaticBackupTest, PlainAndPictureTargetsAreWrittenProvenAndRecorded) {
  set_locations(true, true);
  set_counter(4);
  auto a = run("refresh_automatic_backup", {{"locale", "en"}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["healthy"], true);
  EXPECT_EQ(a.value["problem"], nullptr);
  ASSERT_EQ(a.value["targets"].size(), 2u);
  for (const auto& t : a.value["targets"]) {
    EXPECT_EQ(t["written"], true) << t.dump();
    EXPECT_EQ(t["proven"], true) << t.dump();
    EXPECT_EQ(t["error"], nullptr) << t.dump();
  }
  EXPECT_EQ(a.value["targets"][0]["directory"], plain_dir_.string());
  EXPECT_EQ(file_mode(plain_file()), 0600u);

  const auto plain = read_bytes(plain_file());
  auto on_disk = disk_payload();
  EXPECT_EQ(on_disk.changes_since_backup, 0u);
  EXPECT_TRUE(on_disk.last_backup_marker);
  ASSERT_TRUE(on_disk.last_file_backup_digest);
  EXPECT_EQ(*on_disk.last_file_backup_digest, vk::crypto::blake3_hash(plain));
  // The plain file opens with the words and holds the vault.
  auto opened = open_backup_payload_with_recovery_words(plain, phrase_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entries.size(), 3u);

  // Read back without writing: both healthy.
  auto h = run("automatic_backup_health");
  ASSERT_TRUE(h.ok) << h.wire;
  EXPECT_EQ(h.value["healthy"], true);
  for (const auto& t : h.value["targets"]) {
    EXPECT_EQ(t["written"], true) << t.dump();
    EXPECT_EQ(t["proven"], false) << t.dump();
    EXPECT_EQ(t["error"], nullptr) << t.dump();
  }
}

TEST_F(AutomaticBackupTest, PictureOnlyRunLowersTheCounterButKeepsTheDigest) {
  set_locations(false, true);
  set_counter(2);
  std::array<std::uint8_t, 32> earlier{};
  earlier.fill(0xab);
  ASSERT_TRUE(save_login_payload(*state_, [&](vk::auth::LoginStegoPayloadV1& p)
                                              -> std::expected<void, AppError> {
    p.last_file_backup_digest = earlier;
    return {};
  }));
  auto a = run("refresh_automatic_backup");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["targets"][0]["proven"], true) << a.wire;
  auto on_disk = disk_payload();
  EXPECT_EQ(on_disk.changes_since_backup, 0u);
  EXPECT_EQ(on_disk.last_file_backup_digest, earlier);
  // The picture carries a recovery bundle file that opens with the words.
  auto text = extract_recovery_backup_png(*state_, picture_file().string());
  ASSERT_TRUE(text);
  auto bytes = vk::codec::base64_decode_strict(*text);
  ASSERT_TRUE(bytes);
  auto file = read_recovery_bundle_file(*bytes);
  ASSERT_TRUE(file);
  EXPECT_TRUE(open_backup_payload_with_recovery_words(file->bundle, phrase_));
}

TEST_F(AutomaticBackupTest, HealthCheckTellsStaleMissingAndEmptyTargetsApart) {
  set_locations(true, true);
  ASSERT_TRUE(run("refresh_automatic_backup").ok);
  const auto first = read_bytes(plain_file());
  ASSERT_TRUE(run("refresh_automatic_backup").ok);
  write_bytes(plain_file(), first);  // an older valid backup put back
  auto png = vk::stego::encode_png(noise_picture(64));
  ASSERT_TRUE(png);
  write_bytes(picture_file(), *png);  // a picture that carries no frame
  auto h = run("automatic_backup_health");
  ASSERT_TRUE(h.ok) << h.wire;
  EXPECT_EQ(h.value["healthy"], false);
  EXPECT_EQ(h.value["problem"], "BACKUP_CARRIER_UNREADABLE");
  EXPECT_EQ(h.value["targets"][0]["error"], "proof_failed");
  EXPECT_EQ(h.value["targets"][1]["error"], "proof_failed");

  fs::remove(plain_file());
  h = run("automatic_backup_health");
  ASSERT_TRUE(h.ok) << h.wire;
  EXPECT_EQ(h.value["targets"][0]["written"], false);
  EXPECT_EQ(h.value["targets"][0]["error"], "unreachable");
  EXPECT_EQ(h.value["problem"], "BACKUP_LOCATION_MISSING");
}

TEST_F(AutomaticBackupTest, AllTargetsUnreachableLeavesThePayloadAlone) {
  set_locations(true, true);
  set_counter(2);
  fs::remove_all(plain_dir_);
  fs::remove_all(picture_dir_);
  const auto generation = payload().state_generation;
  const auto login_bytes = read_bytes(picture_);
  auto a = run("refresh_automatic_backup");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["healthy"], false);
  EXPECT_EQ(a.value["problem"], "BACKUP_LOCATION_MISSING");
  for (const auto& t : a.value["targets"]) EXPECT_EQ(t["error"], "unreachable") << t.dump();
  EXPECT_EQ(payload().state_generation, generation);
  EXPECT_EQ(payload().changes_since_backup, 2u);
  EXPECT_EQ(read_bytes(picture_), login_bytes);  // no re-seal
}

TEST_F(AutomaticBackupTest, FailedFolderFlushOfTheBackupKeepsTheCounter) {
  set_locations(true, false);
  set_counter(3);
  auto services = carrier_services();
  const auto original = services;
  const fs::path folder = fs::canonical(plain_dir_);
  services.sync_folder = [original, folder](const fs::path& p) {
    return p == folder ? EIO : original.sync_folder(p);
  };
  install_carrier_services(services);
  auto a = run("refresh_automatic_backup");
  install_carrier_services(original);
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["targets"][0]["written"], false);
  EXPECT_EQ(a.value["targets"][0]["error"], "unreachable");
  EXPECT_EQ(disk_payload().changes_since_backup, 3u);
  EXPECT_FALSE(disk_payload().last_file_backup_digest);
}

TEST_F(AutomaticBackupTest, ChangeSavedWhileTheRunSealsStaysCounted) {
  set_locations(true, false);
  set_counter(5);
  // The change lands after the bundle was built (its folder flush comes after the seal) and
  // before the run records the proof.
  auto services = carrier_services();
  const auto original = services;
  const fs::path folder = fs::canonical(plain_dir_);
  auto state = state_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  services.sync_folder = [original, folder, state, once](const fs::path& p) {
    const int rc = original.sync_folder(p);
    if (p == folder && !once->exchange(true)) {
      (void)save_login_payload(*state, [](vk::auth::LoginStegoPayloadV1& payload)
                                           -> std::expected<void, AppError> {
        ++payload.changes_since_backup;
        return {};
      });
    }
    return rc;
  };
  install_carrier_services(services);
  auto a = run("refresh_file_backup");
  install_carrier_services(original);
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(disk_payload().changes_since_backup, 1u);
}

TEST_F(AutomaticBackupTest, TwoRunsTogetherBothAnswer) {
  set_locations(true, false);
  set_counter(1);
  auto first = std::async(std::launch::async, [&] { return run("refresh_automatic_backup"); });
  auto second = std::async(std::launch::async, [&] { return run("refresh_automatic_backup"); });
  for (auto* f : {&first, &second}) {
    auto a = f->get();
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.value["healthy"], true);
    EXPECT_EQ(a.value["targets"][0]["proven"], true);
  }
  // A run answers from inside its turn and gives the lock up a moment later.
  EXPECT_TRUE(eventually([&] { return state_->file_backup_lock.waiting() == 0; }));
  EXPECT_EQ(disk_payload().changes_since_backup, 0u);
  EXPECT_EQ(*disk_payload().last_file_backup_digest, vk::crypto::blake3_hash(read_bytes(plain_file())));
}

TEST_F(AutomaticBackupTest, LightRefreshServesPlainFilesOnly) {
  set_locations(false, true);
  auto a = run("refresh_file_backup");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value, false);
  EXPECT_FALSE(fs::exists(picture_file()));
  set_locations(true, true);
  a = run("refresh_file_backup");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value, true);
  EXPECT_TRUE(fs::exists(plain_file()));
  EXPECT_FALSE(fs::exists(picture_file()));
}

TEST_F(AutomaticBackupTest, RefusedInADecoySession) {
  set_locations(true, false);
  set_decoy(true);
  for (const char* name : {"refresh_automatic_backup", "refresh_file_backup",
                           "automatic_backup_health", "create_initial_file_backup"}) {
    nlohmann::json args = nlohmann::json::object();
    if (std::string_view(name) == "create_initial_file_backup") args["path"] = plain_file().string();
    auto a = run(name, args);
    EXPECT_FALSE(a.ok) << name;
  }
  EXPECT_FALSE(fs::exists(plain_file()));
}

TEST_F(AutomaticBackupTest, FirstBackupFileBecomesTheOnlyLocation) {
  set_locations(true, true);
  set_counter(5);
  const fs::path first = dir_ / "first.vornakite-backup";
  auto a = run("create_initial_file_backup", {{"path", first.string()}, {"locale", "EN"}});
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value, 3);
  EXPECT_EQ(file_mode(first), 0600u);
  const auto bytes = read_bytes(first);
  auto on_disk = disk_payload();
  const auto locations = vk::auth::collect_backup_locations(on_disk);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].carrierPath, first.string());
  EXPECT_TRUE(locations[0].coverPath.empty());
  EXPECT_EQ(on_disk.changes_since_backup, 0u);
  ASSERT_TRUE(on_disk.last_file_backup_digest);
  EXPECT_EQ(*on_disk.last_file_backup_digest, vk::crypto::blake3_hash(bytes));
  EXPECT_TRUE(open_backup_payload_with_recovery_words(bytes, phrase_));
}

// The first backup file's chosen name holding a link: refused as a path not to write, and
// neither the link nor what it names changes.
TEST_F(AutomaticBackupTest, FirstBackupNeverWritesThroughOrOverALinkAtTheChosenName) {
  const vk::test::TempDir elsewhere;
  const Bytes kept{7, 7, 7};
  write_bytes(elsewhere.path() / "kept.vornakite-backup", kept);
  const fs::path target = plain_dir_ / "first.vornakite-backup";
  const auto before = folder_names(plain_dir_);
  for (const auto& link : planted_links(elsewhere.path(), target.filename())) {
    SCOPED_TRACE(link.what);
    fs::create_symlink(link.target, target);
    auto a = run("create_initial_file_backup", {{"path", target.string()}});
    EXPECT_EQ(error_message(a), validation("BACKUP_PATH_INVALID"));
    ASSERT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(fs::read_symlink(target), link.target);
    EXPECT_EQ(read_bytes(elsewhere.path() / "kept.vornakite-backup"), kept);
    EXPECT_EQ(folder_names(elsewhere.path()), (std::vector<std::string>{"kept.vornakite-backup"}));
    fs::remove(target);
    EXPECT_EQ(folder_names(plain_dir_), before);
    EXPECT_TRUE(vk::auth::collect_backup_locations(disk_payload()).empty());
  }
}

TEST_F(AutomaticBackupTest, FirstBackupRefusals) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first.png", "BACKUP_EXTENSION_INVALID"},
      {"first", "BACKUP_EXTENSION_INVALID"},
  };
  for (const auto& c : cases) {
    auto a = run("create_initial_file_backup", {{"path", (dir_ / c.name).string()}});
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(error_message(a), validation(c.expected)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / c.name)) << c.name;
  }
  // A failed folder flush is a failed write: the file is not recorded, the counter stays.
  set_counter(2);
  auto services = carrier_services();
  const auto original = services;
  const fs::path folder = fs::canonical(plain_dir_);
  services.sync_folder = [original, folder](const fs::path& p) {
    return p == folder ? EIO : original.sync_folder(p);
  };
  install_carrier_services(services);
  auto a = run("create_initial_file_backup", {{"path", plain_file().string()}});
  install_carrier_services(original);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), "IO_ERROR");
  EXPECT_EQ(disk_payload().changes_since_backup, 2u);
  EXPECT_TRUE(vk::auth::collect_backup_locations(disk_payload()).empty());
}

TEST_F(AutomaticBackupTest, ProofsOfFreshBackupsCompleteTheMigration) {
  set_locations(true, true);
  ASSERT_TRUE(call("confirm_login_recovery_setup").ok);
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));
  ASSERT_TRUE(run("refresh_automatic_backup").ok);
  auto p = run("prove_backup_targets", {{"locale", "en"}});
  ASSERT_TRUE(p.ok) << p.wire;
  ASSERT_EQ(p.value.size(), 2u);
  EXPECT_EQ(p.value[0].dump(),
            nlohmann::ordered_json({{"directory", plain_dir_.string()},
                                    {"fileName", "vault.vornakite-backup"},
                                    {"proven", true},
                                    {"entryCount", 3},
                                    {"vaultRescueCount", 0},
                                    {"carrierMovePresent", true},  // the enrolment stored a QR factor
                                    {"error", nullptr}})
                .dump());
  EXPECT_EQ(p.value[1]["proven"], true) << p.wire;
  EXPECT_EQ(p.value[1]["fileName"], "holiday.png");
  // A deleted cover does not matter to a recovery picture that exists.
  fs::remove(cover_);
  auto again = run("prove_backup_targets");
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value[1]["proven"], true);

  auto done = call("complete_migration_140");
  ASSERT_TRUE(done.ok) << done.wire;
  EXPECT_TRUE(done.value.is_null());
  EXPECT_TRUE(disk_payload().migration_140_done);
}

TEST_F(AutomaticBackupTest, ProofsTellMissingForeignAndStaleTargetsApart) {
  // No location: an empty answer, and a proof that proves nothing.
  auto none = run("prove_backup_targets");
  ASSERT_TRUE(none.ok) << none.wire;
  EXPECT_EQ(none.wire, "[]");
  ASSERT_TRUE(state_->migration_proof.with([](auto& m) {
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->any_proven);
  }));

  set_locations(true, false);
  ASSERT_TRUE(run("refresh_automatic_backup").ok);
  // A change after the backup: the target no longer matches the vault.
  auto deleted = call("delete_entry", {{"id", "entry-0"}});
  ASSERT_TRUE(deleted.ok) << deleted.wire;
  auto stale = run("prove_backup_targets");
  ASSERT_TRUE(stale.ok) << stale.wire;
  EXPECT_EQ(stale.value[0]["proven"], false);
  EXPECT_EQ(stale.value[0]["error"], "content_mismatch");
  EXPECT_EQ(stale.value[0]["entryCount"], 3);
  ASSERT_TRUE(state_->migration_proof.with([](auto& m) { EXPECT_FALSE(m->any_proven); }));
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));

  // A bundle sealed under other words.
  auto foreign = vk::auth::seal_login_backup_with_master_phrase(
      std::vector<std::uint8_t>{0x90}, std::vector<std::uint8_t>(16, 0x5a));
  ASSERT_TRUE(foreign);
  write_bytes(plain_file(), *foreign);
  auto other = run("prove_backup_targets");
  ASSERT_TRUE(other.ok) << other.wire;
  EXPECT_EQ(other.value[0]["error"], "proof_failed");
  EXPECT_EQ(other.value[0]["entryCount"], 0);

  fs::remove(plain_file());
  auto gone = run("prove_backup_targets");
  ASSERT_TRUE(gone.ok) << gone.wire;
  EXPECT_EQ(gone.value[0]["error"], "unreachable");
}


// ---- The whole journey, on two machines --------------------------------------------------------

// Machine A enrols, shows the words again, makes its first backup file, adds a recovery picture,
// keeps both current and proves them; machine B (another chip, another home) restores the backup
// file onto its own fresh picture and opens a copy of the recovery picture.
class BackupJourney : public AutomaticBackupTest {
 protected:
  void TearDown() override {
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    AutomaticBackupTest::TearDown();
  }

  // Another machine: a new software chip and a home folder of its own, so its binding seed, its
  // at-rest key and its position keys all differ from machine A's.
  void become_machine_b(const fs::path& home) {
    saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    vk::test::TpmRig::shared().replace_chip();
    hardware::testing::set_transport_policy(
        hardware::testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    hardware::discard_cached_tpm_context();
    auto seed = hardware::get_hardware_binding_seed();
    ASSERT_TRUE(seed) << seed.error().debug();
    const Bytes seed_b(seed->data(), seed->data() + seed->size());
    ASSERT_NE(seed_b, seed_);
    seed_ = seed_b;
  }

  std::string saved_home_;
};

TEST_F(BackupJourney, MachineAKeepsItsBackupsProvenAndMachineBRestoresThem) {
  // ---- Machine A ----
  // The words again, only with the master password.
  auto reveal = call("reveal_enrolled_recovery_phrase", {{"locale", "en"}});
  EXPECT_TRUE(reveal.args_error) << reveal.wire;
  reveal = call("reveal_enrolled_recovery_phrase",
                {{"locale", "en"}, {"currentPassword", "not the password"}});
  EXPECT_EQ(error_message(reveal), validation("CURRENT_PASSWORD_INVALID"));
  reveal = call("reveal_enrolled_recovery_phrase",
                {{"locale", "en"}, {"currentPassword", std::string(kBackupMasterPassword)}});
  ASSERT_TRUE(reveal.ok) << reveal.wire;
  const std::string words = reveal.value["phrase"];
  EXPECT_EQ(words, phrase_);
  int capitalised = 0;
  for (std::size_t start = 0; start <= words.size();) {
    const auto end = std::min(words.find('-', start), words.size());
    capitalised += std::isupper(static_cast<unsigned char>(words[start])) ? 1 : 0;
    start = end + 1;
  }
  EXPECT_EQ(capitalised, 12);
  const std::string qr = reveal.value["qrFactor"];
  ASSERT_EQ(qr.size(), 88u);
  const auto qr_bytes = vk::codec::base64_decode_strict(qr);
  ASSERT_TRUE(qr_bytes);
  ASSERT_EQ(qr_bytes->size(), 65u);
  EXPECT_EQ((*qr_bytes)[0], 1);

  // A setting and rescue slots that must travel with the backup.
  ASSERT_TRUE(save_login_payload(*state_, [](vk::auth::LoginStegoPayloadV1& p)
                                              -> std::expected<void, AppError> {
    p.auto_lock_minutes = 12;
    p.strict_host_matching = true;
    return {};
  }));
  vk::crypto::VaultRescueSlotSet slots{};
  slots.fill(0x44);
  ASSERT_TRUE(seal_vault_rescue_slots(*state_, slots));
  set_counter(2);

  // The first backup file: private, the only location, the counter lowered.
  auto first = run("create_initial_file_backup", {{"path", plain_file().string()}, {"locale", "en"}});
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_EQ(first.value, 3);
  EXPECT_EQ(file_mode(plain_file()), 0600u);
  ASSERT_EQ(vk::auth::collect_backup_locations(disk_payload()).size(), 1u);
  EXPECT_EQ(disk_payload().changes_since_backup, 0u);

  // A recovery picture beside it; both kept current by one run after a change.
  set_locations(true, true);
  set_counter(1);
  auto refreshed = run("refresh_automatic_backup", {{"locale", "en"}});
  ASSERT_TRUE(refreshed.ok) << refreshed.wire;
  EXPECT_EQ(refreshed.value["healthy"], true);
  ASSERT_EQ(refreshed.value["targets"].size(), 2u);
  for (const auto& t : refreshed.value["targets"]) EXPECT_EQ(t["proven"], true) << t.dump();
  auto on_disk = disk_payload();
  EXPECT_EQ(on_disk.changes_since_backup, 0u);
  ASSERT_TRUE(on_disk.last_file_backup_digest);
  EXPECT_EQ(*on_disk.last_file_backup_digest, vk::crypto::blake3_hash(read_bytes(plain_file())));

  // Proofs, a change that makes them stale, fresh proofs that complete the migration.
  ASSERT_TRUE(call("confirm_login_recovery_setup").ok);
  auto proofs = run("prove_backup_targets", {{"locale", "en"}});
  ASSERT_TRUE(proofs.ok) << proofs.wire;
  ASSERT_EQ(proofs.value.size(), 2u);
  for (const auto& t : proofs.value) EXPECT_EQ(t["proven"], true) << t.dump();
  set_counter(1);
  EXPECT_EQ(error_message(call("complete_migration_140")), validation("MIGRATION_NOT_PROVEN"));
  ASSERT_TRUE(run("refresh_automatic_backup", {{"locale", "en"}}).ok);
  ASSERT_TRUE(run("prove_backup_targets", {{"locale", "en"}}).ok);
  auto done = call("complete_migration_140");
  ASSERT_TRUE(done.ok) << done.wire;
  EXPECT_TRUE(done.value.is_null());

  // What the user carries to the other machine.
  const Bytes backup_file = read_bytes(plain_file());
  const Bytes recovery_picture = read_bytes(picture_file());

  // ---- Machine B ----
  vk::test::TempDir machine_b;
  become_machine_b(machine_b.path() / "home");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path carried = machine_b.path() / "carried.vornakite-backup";
  write_bytes(carried, backup_file);
  picture_ = machine_b.path() / "fresh.png";
  open_session({});
  (void)state_->login_stego_v2_session.with([](auto& s) { s->newly_created = true; });

  auto restored = call("restore_login_backup_from_file", {{"path", carried.string()}, {"phrase", words}});
  ASSERT_TRUE(restored.ok) << restored.wire;
  EXPECT_EQ(restored.wire, R"({"restoredEntryCount":3})");
  EXPECT_EQ(vk::test::open_store_entries(*state_).size(), 3u);
  auto b_payload = disk_payload();
  EXPECT_EQ(b_payload.auto_lock_minutes, 12u);
  EXPECT_TRUE(b_payload.strict_host_matching);
  // The rescue slots open under machine B's own at-rest key.
  auto b_slots = vault_rescue_slots_for_backup(*state_);
  ASSERT_TRUE(b_slots && *b_slots);
  EXPECT_TRUE(std::equal(slots.begin(), slots.end(), (*b_slots)->begin(), (*b_slots)->end()));
  EXPECT_EQ(error_message(call("restore_login_backup_from_file",
                               {{"path", carried.string()}, {"phrase", words}})),
            validation("BACKUP_RESTORE_REQUIRES_FRESH_CARRIER"));

  // A recovery picture copied to another folder of machine B still gives up its bundle.
  fs::create_directories(machine_b.path() / "copies");
  const fs::path copied = machine_b.path() / "copies" / "copied.png";
  write_bytes(copied, recovery_picture);
  auto extracted = extract_recovery_backup_png(*state_, copied.string());
  ASSERT_TRUE(extracted) << extracted.error().text();
  auto wrapped = vk::codec::base64_decode_strict(*extracted);
  ASSERT_TRUE(wrapped);
  auto bundle = read_recovery_bundle_file(*wrapped);
  ASSERT_TRUE(bundle);
  auto opened = open_backup_payload_with_recovery_words(bundle->bundle, words);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entries.size(), 3u);
}

}  // namespace
}  // namespace vk::app::test
