// The backup location commands through the dispatcher on a real login picture: what they answer,
// what the re-sealed picture holds, and every refusal.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "backup/location_commands.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using test::error_message;
using test::run_command;

// Drives the add, list and remove commands for backup folders against a one-entry login picture in
// a temporary directory. SetUp writes the picture and then opens a session on it with the same
// entry, so memory and disk start out equal. Tests change the shared state_ through the commands,
// while disk() reads the picture afresh, so a change that stayed in memory shows up as a mismatch.
// Decoy, locked and legacy sessions are reached by editing state_ directly.
class BackupLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    // The picture gets a folder of its own, so that its siblings can serve as backup folders while
    // the login folder itself is refused.
    fs::create_directories(dir_.path() / "login");
    picture_ = dir_.path() / "login" / "login.png";
    vk::test::create_login_picture(picture_, {vk::test::make_entry("e1", "pw")}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {vk::test::make_entry("e1", "pw")}, {});
  }
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  fs::path folder(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p;
  }
  test::Answer add(const std::string& directory) {
    return run_command(state_, "add_backup_location", {{"directory", directory}});
  }
  test::Answer remove(const std::string& directory) {
    return run_command(state_, "remove_backup_location", {{"directory", directory}});
  }
  // A failed read is recorded and answered with an empty payload, so the caller's comparisons go
  // on without touching a missing value.
  vk::auth::LoginStegoPayloadV1 disk() {
    auto d = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(d->payload) : vk::auth::LoginStegoPayloadV1{};
  }

  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(BackupLocationsTest, AddListRemoveReSealThePicture) {
  const fs::path a = folder("a");
  // The trailing slash has to disappear: the expected answer names the directory without it.
  auto added = add(a.string() + "/");
  ASSERT_TRUE(added.ok) << added.wire;
  // The wire text is compared whole, so this fixes the key order as well as the values.
  const std::string view = R"({"directory":")" + a.string() + R"(","carrierPath":")" +
                           (a / "VornaKite-Backup.vornakite-backup").string() +
                           R"(","coverPath":"","syncKind":"deviceOnly"})";
  EXPECT_EQ(added.wire, view);
  auto on_disk = disk();
  ASSERT_EQ(on_disk.backup_locations.size(), 1u);
  EXPECT_TRUE(on_disk.backup_enabled);
  EXPECT_EQ(on_disk.backup_mode, vk::auth::BackupModeV1::localOnly);
  const auto generation = on_disk.state_generation;

  // The same folder through a link and another spelling: nothing added, still re-sealed.
  fs::create_directory_symlink(a, dir_.path() / "link-to-a");
  auto again = add((dir_.path() / "link-to-a").string());
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.wire, view);
  EXPECT_EQ(disk().backup_locations.size(), 1u);
  // The list size alone cannot tell a second write from none; the higher generation can.
  EXPECT_GT(disk().state_generation, generation);

  auto listed = run_command(state_, "list_backup_locations", nlohmann::json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.wire, "[" + view + "]");

  // A cloud folder switches the mode.
  const fs::path cloud = folder("Dropbox/vault");
  // This is an ordinary local folder below one named Dropbox, so the sync kind has to come from
  // its path.
  auto synced = add(cloud.string());
  ASSERT_TRUE(synced.ok) << synced.wire;
  EXPECT_NE(synced.wire.find(R"("syncKind":"cloudSynced")"), std::string::npos);
  EXPECT_EQ(disk().backup_mode, vk::auth::BackupModeV1::cloud);

  // Removing a folder that is gone from disk matches by its text; the last removal disables.
  fs::remove_all(cloud);
  auto gone = remove(cloud.string());
  ASSERT_TRUE(gone.ok) << gone.wire;
  EXPECT_EQ(gone.wire, "null");
  EXPECT_EQ(disk().backup_locations.size(), 1u);
  // Removing a folder that is not listed is no error: it succeeds and the one location stays.
  EXPECT_TRUE(remove((dir_.path() / "unknown").string()).ok);
  EXPECT_EQ(disk().backup_locations.size(), 1u);
  EXPECT_TRUE(remove(a.string()).ok);
  EXPECT_TRUE(disk().backup_locations.empty());
  EXPECT_FALSE(disk().backup_enabled);
}

TEST_F(BackupLocationsTest, FourFoldersAtMostAndTheLegacyOneCounts) {
  (void)state_->login_stego_payload.with([&](auto& p) {
    // The legacy location sits in the single field backup_location and is set in memory only. The
    // disk checks at the end therefore prove that add moved it into the list: 1 legacy + 3 new =
    // 4, with the single field empty.
    vk::auth::BackupLocationV1 legacy;
    legacy.carrierPath = (folder("legacy") / "Mine.vornakite-backup").string();
    p->backup_location = legacy;
  });
  for (const char* name : {"b1", "b2", "b3"}) {
    auto added = add(folder(name).string());
    ASSERT_TRUE(added.ok) << name << added.wire;
    // Plain locations share the file name of the first one.
    EXPECT_NE(added.wire.find("Mine.vornakite-backup"), std::string::npos) << name;
  }
  // b4 is the fourth new folder but the fifth location, so the limit of four refuses it.
  auto fifth = add(folder("b4").string());
  ASSERT_FALSE(fifth.ok);
  EXPECT_EQ(error_message(fifth), "Validation error: BACKUP_TOO_MANY_LOCATIONS");
  EXPECT_EQ(disk().backup_locations.size(), 4u);
  EXPECT_FALSE(disk().backup_location);
  // An existing one still succeeds with four listed.
  EXPECT_TRUE(add(folder("b2").string()).ok);
}

TEST_F(BackupLocationsTest, RefusedFolders) {
  folder("Pictures/DCIM/x");
  vk::test::write_file(dir_.path() / "file", {1});
  struct Case {
    std::string directory;
    std::string message;
  };
  // The order of the checks matters here. Lib.photoslibrary is not created, and on a
  // case-sensitive file system neither LOGIN nor Pictures/dcim/x exists, yet they expect their
  // specific refusal and not BACKUP_PATH_INVALID. Those checks must thus ignore letter case and
  // come before the test for an existing folder.
  const std::vector<Case> cases = {
      {(dir_.path() / "login").string(), "Validation error: BACKUP_FOLDER_IS_LOGIN_FOLDER"},
      {(dir_.path() / "LOGIN/").string(), "Validation error: BACKUP_FOLDER_IS_LOGIN_FOLDER"},
      {(dir_.path() / "Pictures/dcim/x").string(), "Validation error: BACKUP_FOLDER_IS_PHOTO_LIBRARY"},
      {(dir_.path() / "Lib.photoslibrary").string(), "Validation error: BACKUP_FOLDER_IS_PHOTO_LIBRARY"},
      {"", "Validation error: Backup path must not be empty"},
      {(dir_.path() / "missing").string(), "Validation error: BACKUP_PATH_INVALID"},
      {(dir_.path() / "file").string(), "Validation error: BACKUP_PATH_INVALID"},
  };
  for (const auto& c : cases) {
    auto answer = add(c.directory);
    ASSERT_FALSE(answer.ok) << c.directory;
    EXPECT_EQ(error_message(answer), c.message) << c.directory;
  }
  EXPECT_TRUE(disk().backup_locations.empty());
}

TEST_F(BackupLocationsTest, DecoySessionSeesNothingAndChangesNothing) {
  // Added before the session turns decoy, so there is a real location to hide and to find
  // unchanged on disk afterwards.
  ASSERT_TRUE(add(folder("a").string()).ok);
  (void)state_->is_decoy_session.with([](bool& v) { v = true; });
  auto listed = run_command(state_, "list_backup_locations", nlohmann::json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.wire, "[]");
  EXPECT_EQ(error_message(add(folder("b").string())), "Validation error: Operation unavailable.");
  EXPECT_EQ(error_message(remove(folder("a").string())), "Validation error: Operation unavailable.");
  EXPECT_EQ(disk().backup_locations.size(), 1u);
}

TEST_F(BackupLocationsTest, LockedVaultIsRefused) {
  (void)state_->is_unlocked.with([](bool& v) { v = false; });
  // One argument object serves the three commands, though listing needs no directory.
  for (const char* name : {"list_backup_locations", "add_backup_location", "remove_backup_location"}) {
    auto answer = run_command(state_, name, {{"directory", folder("a").string()}});
    EXPECT_FALSE(answer.ok) << name;
  }
}

}  // namespace
}  // namespace vk::app
