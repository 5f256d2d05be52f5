#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/rigs/command_rig.hpp"
#include "backup_suggestions/backup_suggestions_commands.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::vector<BackupFolderSuggestion>& list) {
  std::string out;
  for (const auto& s : list) {
    out += fs::path(s.path).filename().string() + ":" + s.provider + ":" + s.verdict + ":" +
           (s.writable ? "w" : "r") + " ";
  }
  return out;
}

TEST(BackupSuggestions, FoldersOfTheHomeFolder) {
  vk::test::TempDir dir;
  struct Case {
    const char* name;
    const char* home;  // below the temporary folder
    std::vector<const char*> folders;
    std::vector<const char*> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none", "h1", {}, {}, ""},
      {"sync and dropbox", "h2", {"Sync", "Dropbox"}, {}, "Dropbox:dropbox:cloudSynced:w Sync:syncthing:deviceOnly:w "},
      {"all six",
       "h3",
       {"Nextcloud", "Dropbox", "OneDrive", "Sync", "ownCloud", "Google Drive"},
       {},
       "Dropbox:dropbox:cloudSynced:w Google Drive:google-drive:cloudSynced:w "
       "Nextcloud:nextcloud:cloudSynced:w OneDrive:onedrive:cloudSynced:w "
       "ownCloud:owncloud:cloudSynced:w Sync:syncthing:deviceOnly:w "},
      {"a file is no folder", "h4", {}, {"Nextcloud"}, ""},
      {"home in a photo library", "Photos/DCIM/h5", {"Dropbox", "Sync"}, {},
       "Dropbox:dropbox:refusedPhotoLibrary:w Sync:syncthing:refusedPhotoLibrary:w "},
      {"wrong letter case is another folder", "h6", {"dropbox"}, {}, ""},
  };
  for (const auto& c : cases) {
    const fs::path home = dir.path() / c.home;
    fs::create_directories(home);
    for (const char* f : c.folders) fs::create_directories(home / f);
    for (const char* f : c.files) vk::test::write_file(home / f, {1});
    EXPECT_EQ(describe(find_backup_folder_suggestions(home.string())), c.expected) << c.name;
  }
}

TEST(BackupSuggestions, LinksAndPermissions) {
  vk::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "OneDrive");
  fs::create_directories(dir.path() / "elsewhere" / "data");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "data", home / "Dropbox");
  ASSERT_EQ(::chmod((home / "OneDrive").c_str(), 0555), 0);
  const auto list = find_backup_folder_suggestions(home.string());
  ASSERT_EQ(list.size(), 2u);
  // The link is suggested under its home path and classified by that text.
  EXPECT_EQ(list[0].path, (home / "Dropbox").string());
  EXPECT_EQ(list[0].verdict, "cloudSynced");
  EXPECT_EQ(list[1].provider, "onedrive");
  EXPECT_FALSE(list[1].writable);
  ::chmod((home / "OneDrive").c_str(), 0755);
}

TEST(BackupSuggestions, CommandNeedsAnUnlockedSessionAndIsEmptyForDecoys) {
  vk::test::TempDir dir;
  install_carrier_services(vk::test::test_carrier_services());
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "Sync");
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  auto state = std::make_shared<AppState>();
  auto locked = test::run_command(state, "suggest_backup_folders", nlohmann::json::object());
  EXPECT_FALSE(locked.ok);

  vk::test::create_login_picture(dir.path() / "login.png", {}, {});
  vk::test::open_login_session(*state, dir.path() / "login.png", {}, {});
  auto open = test::run_command(state, "suggest_backup_folders", nlohmann::json::object());
  ASSERT_TRUE(open.ok) << open.wire;
  EXPECT_EQ(open.wire, R"([{"path":")" + (home / "Sync").string() +
                           R"(","provider":"syncthing","verdict":"deviceOnly","writable":true}])");

  (void)state->is_decoy_session.with([](bool& v) { v = true; });
  auto decoy = test::run_command(state, "suggest_backup_folders", nlohmann::json::object());
  ASSERT_TRUE(decoy.ok);
  EXPECT_EQ(decoy.wire, "[]");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace vk::app
