// Path classification works on text alone, after one fixed normalisation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vk/auth/storage_path.hpp"

namespace {

using vk::auth::BackupSyncKindV1;
using vk::auth::classify_backup_folder_path;
using vk::auth::classify_cloud_path;
using vk::auth::is_cloud_folder_name;
using vk::auth::is_path_directly_in_dir;
using vk::auth::is_same_parent_dir;
using vk::auth::split_path_components;
using Parts = std::vector<std::string>;

TEST(StoragePath, SplitNormalisesEachComponent) {
  struct Case {
    std::string path;
    Parts parts;
  };
  const Case cases[] = {
      {"C:\\Users\\Me\\Dropbox\\x.png", {"c:", "users", "me", "dropbox", "x.png"}},
      {"/a//b/", {"a", "b"}},
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"/a/ /b", {"a", "", "b"}},
      {"/Google Drive/x", {"google drive", "x"}},
      {"/a/./b/../c", {"a", ".", "b", "..", "c"}},
      {"\\mixed/Seps\\", {"mixed", "seps"}},
      // Unicode white space (no-break space, ideographic space, tab) is trimmed; inner kept.
      {"/\u00a0Foo Bar\u3000/\tx\n", {"foo bar", "x"}},
      // Full lower-case mapping: dotted capital I becomes two code points; final sigma.
      {"/\u0130/\u039f\u0394\u039f\u03a3", {"i\u0307", "\u03bf\u03b4\u03bf\u03c2"}},
      // A piece of only Unicode blanks is an empty component, not dropped.
      {"/a/\u2003/b", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_path_components(c.path), c.parts) << c.path;
  }
  // Invalid UTF-8 is read as U+FFFD rather than failing.
  EXPECT_EQ(split_path_components(std::string("/a\xff/b")), (Parts{"a\xef\xbf\xbd", "b"}));
}

TEST(StoragePath, SameParentAndDirectlyInFolder) {
  EXPECT_TRUE(is_same_parent_dir("/x/a.png", "\\X\\ b.png"));
  EXPECT_FALSE(is_same_parent_dir("a.png", "a.png"));
  EXPECT_FALSE(is_same_parent_dir("/x/y/a", "/x/a"));
  EXPECT_FALSE(is_same_parent_dir("", "/x/a"));
  EXPECT_FALSE(is_same_parent_dir("/x/a", ""));
  // A trailing separator does not make a folder: "/x/" names the file x in the root.
  EXPECT_FALSE(is_same_parent_dir("/x/a", "/x/"));

  EXPECT_TRUE(is_path_directly_in_dir("/home/u/Backups/f.bak", "/home/u/backups/"));
  EXPECT_FALSE(is_path_directly_in_dir("/home/u/Backups/sub/f.bak", "/home/u/Backups"));
  EXPECT_FALSE(is_path_directly_in_dir("/f.bak", "/"));
  EXPECT_FALSE(is_path_directly_in_dir("", ""));
}

// On Linux /home/u/Backups and /home/u/backups are two folders, yet they count as one here: the
// backup locations stored in existing login payloads were deduplicated under this rule, and
// reading them back under another one would change which locations survive migration.
TEST(StoragePath, FoldersDifferingOnlyInCaseOrBlanksAreOneFolder) {
  EXPECT_TRUE(is_same_parent_dir("/home/u/Backups/a.bak", "/HOME/u/backups/ b.png"));
  EXPECT_TRUE(is_same_parent_dir("/home/u/Backups /a.bak", "/home/u/Backups/a.bak"));
  EXPECT_TRUE(is_path_directly_in_dir("/home/u/BACKUPS/f", "/home/u/backups\t"));
  // A blank piece before the first separator is a component of its own.
  EXPECT_FALSE(is_path_directly_in_dir("/home/u/BACKUPS/f", " /home/u/backups"));
  EXPECT_FALSE(is_same_parent_dir("/home/u/Back ups/a", "/home/u/Backups/a"));
}

TEST(StoragePath, CloudFolderNames) {
  const char* yes[] = {"dropbox",
                       "dropbox (personal)",
                       "onedrive - work",
                       "icloud drive",
                       "mobile documents",
                       "proton drive",
                       "googledrive-me@example.com",
                       "protondrive - me",
                       "nextcloud (2)",
                       "pcloud",
                       "com~apple~clouddocs",
                       "google drive - x"};
  const char* no[] = {"onedrive-backup", "dropboxes", "my dropbox", "iclouddrive", "protondrive",
                      "onedrive -",      "",          "onedrive@-", "pcloud - x"};
  for (const char* c : yes) EXPECT_TRUE(is_cloud_folder_name(c)) << c;
  for (const char* c : no) EXPECT_FALSE(is_cloud_folder_name(c)) << c;

  EXPECT_TRUE(classify_cloud_path("/home/u/Dropbox/Backups"));
  EXPECT_TRUE(classify_cloud_path("/home/u/ OneDrive - Work /x"));
  EXPECT_FALSE(classify_cloud_path("/home/u/Documents"));
  EXPECT_FALSE(classify_cloud_path(""));
}

TEST(StoragePath, BackupFolderClassification) {
  struct Case {
    const char* path;
    std::optional<BackupSyncKindV1> kind;
  };
  const Case cases[] = {
      {"/media/u/SD/DCIM", std::nullopt},
      {"/home/u/Pictures/Photos Library.photoslibrary/x", std::nullopt},
      {"/home/u/.photolibrary", std::nullopt},
      {"/home/u/a.APLIBRARY", std::nullopt},
      {"/home/u/Dropbox/DCIM", std::nullopt},
      {"/home/u/Camera Roll", std::nullopt},
      {"/home/u/Dropbox/Backups", BackupSyncKindV1::cloudSynced},
      {"/home/u/Backups", BackupSyncKindV1::deviceOnly},
      {"", BackupSyncKindV1::deviceOnly},
      {"/home/u/Camera Roll 2", BackupSyncKindV1::deviceOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_backup_folder_path(c.path), c.kind) << c.path;
  }
}

}  // namespace
