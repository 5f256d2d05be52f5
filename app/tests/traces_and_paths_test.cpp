#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vk/app/usage_traces.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string bookmark(const std::string& href, const std::string& apps) {
  return "<bookmark href=\"" + href + "\" added=\"x\"><info><metadata><bookmark:applications>" +
         apps + "</bookmark:applications></metadata></info></bookmark>\n";
}

std::string app(const std::string& name, const std::string& exec) {
  return "<bookmark:application name=\"" + name + "\" exec=\"" + exec + "\" count=\"1\"/>";
}

// A PNG thumbnail carrying a Thumb::URI text chunk (check values are not read).
std::string thumbnail(const std::string& uri) {
  std::string data = "\x89PNG\r\n\x1a\n";
  const std::string text = "Thumb::URI" + std::string(1, '\0') + uri;
  auto chunk = [&](const std::string& type, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    data += static_cast<char>(n >> 24);
    data += static_cast<char>(n >> 16);
    data += static_cast<char>(n >> 8);
    data += static_cast<char>(n);
    data += type + body + "CRC!";
  };
  chunk("tEXt", text);
  chunk("IEND", "");
  return data;
}

TEST(UsageTracesTest, FiltersOwnBookmarksAndTheirThumbnails) {
  const fs::path home = std::getenv("HOME");
  const std::string own_only =
      bookmark("file:///a&amp;lt;b.png", app("VornaKite-App", "vornakite-app %u"));
  const std::string mixed =
      bookmark("file:///shared.png", app("eog", "eog %u") + app("vornakite", "vornakite %u"));
  const std::string foreign =
      bookmark("file:///other.png", app("vornakitesync", "vornakitesync %u"));
  const std::string by_folder =
      bookmark("file:///f.png", app("helper", "/opt/vornakite/bin/run %u"));
  write_text(
      home / ".local/share/recently-used.xbel",
      "<?xml version=\"1.0\"?>\n<xbel>\n" + own_only + mixed + foreign + by_folder + "</xbel>\n");
  // The removed bookmark's thumbnail goes (its href decodes "&amp;lt;" to the text "&lt;"),
  // others stay.
  write_text(home / ".cache/thumbnails/normal/one.png", thumbnail("file:///a&lt;b.png"));
  write_text(home / ".cache/thumbnails/large/two.png", thumbnail("file:///a&lt;b.png"));
  write_text(home / ".cache/thumbnails/normal/three.png", thumbnail("file:///a<b.png"));
  write_text(home / ".cache/thumbnails/normal/shared.png", thumbnail("file:///shared.png"));
  write_text(home / ".local/share/com.vornakite.app/cache.db", "x");
  write_text(home / ".config/com.vornakite.app", "a file, removed as a file");
  write_text(home / ".vornakite/kept", "own data");

  clean_usage_traces();

  const std::string list = read_text(home / ".local/share/recently-used.xbel");
  EXPECT_EQ(list.find("a&amp;lt;b.png"), std::string::npos);
  EXPECT_NE(list.find("file:///shared.png"), std::string::npos);
  EXPECT_NE(list.find("name=\"eog\""), std::string::npos);
  EXPECT_EQ(list.find("name=\"vornakite\""), std::string::npos);
  EXPECT_NE(list.find("vornakitesync"), std::string::npos);
  EXPECT_EQ(list.find("file:///f.png"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/normal/one.png"));
  EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/large/two.png"));
  EXPECT_TRUE(fs::exists(home / ".cache/thumbnails/normal/three.png"));
  EXPECT_TRUE(fs::exists(home / ".cache/thumbnails/normal/shared.png"));
  EXPECT_FALSE(fs::exists(home / ".local/share/com.vornakite.app"));
  EXPECT_FALSE(fs::exists(home / ".config/com.vornakite.app"));
  EXPECT_TRUE(fs::exists(home / ".vornakite/kept"));
  for (const auto& entry : fs::directory_iterator(home / ".local/share")) {
    EXPECT_EQ(entry.path().filename().string().find(".vktmp-"), std::string::npos);
  }
}

TEST(UsageTracesTest, TheCleanedListKeepsItsPermissions) {
  const fs::path home = std::getenv("HOME");
  const fs::path list = home / ".local/share/recently-used.xbel";
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    write_text(list, "<xbel>\n" + bookmark("file:///own.png", app("vornakite", "vornakite %u")) +
                         bookmark("file:///theirs.png", app("eog", "eog %u")) + "</xbel>\n");
    ASSERT_EQ(::chmod(list.c_str(), mode), 0);
    clean_usage_traces();
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_text(list).find("own.png"), std::string::npos);
    EXPECT_NE(read_text(list).find("theirs.png"), std::string::npos);
  }
  // A list that is a link is left alone rather than followed.
  write_text(home / "elsewhere.xbel",
             "<xbel>" + bookmark("file:///own.png", app("vornakite", "vornakite %u")) + "</xbel>");
  fs::remove(list);
  fs::create_symlink(home / "elsewhere.xbel", list);
  clean_usage_traces();
  EXPECT_NE(read_text(home / "elsewhere.xbel").find("own.png"), std::string::npos);
  fs::remove(list);
}

TEST(UsageTracesTest, ListsWithoutOwnEntriesAreNotRewritten) {
  std::string out;
  std::vector<std::string> hrefs;
  EXPECT_FALSE(filter_recently_used("<xbel></xbel>", out, hrefs));
  EXPECT_FALSE(filter_recently_used(
      "<xbel>" + bookmark("file:///x", app("gimp", "gimp")) + "</xbel>", out, hrefs));
  EXPECT_TRUE(hrefs.empty());
}

TEST(UsageTracesTest, RemoveTracePathGuardsOwnData) {
  const fs::path home = std::getenv("HOME");
  const std::vector<std::pair<fs::path, bool>> cases = {
      {home / ".vornakite/anything", false},
      {home / ".local/share/vornakite/staging", false},
      {home / ".local/share/x/../y", false},
      {home / ".local/share/com.vornakite.app", true},
  };
  for (const auto& [path, removed] : cases) {
    SCOPED_TRACE(path.string());
    write_text(path / "f", "x");
    remove_trace_path(path.string());
    EXPECT_EQ(!fs::exists(path / "f"), removed);
  }
  // A link is removed itself, never its target.
  write_text(home / "target/file", "x");
  fs::create_directory_symlink(home / "target", home / ".cache/com.vornakite.app");
  remove_trace_path((home / ".cache/com.vornakite.app").string());
  EXPECT_FALSE(fs::is_symlink(home / ".cache/com.vornakite.app"));
  EXPECT_TRUE(fs::exists(home / "target/file"));
  EXPECT_TRUE(contains_marker_word("run vornakite/bin", {"vornakite"}));
  EXPECT_FALSE(contains_marker_word("vornakitesync %u", {"vornakite"}));
}

std::string refusal(const std::expected<std::string, AppError>& result) {
  return result ? std::string("ok") : result.error().text();
}

TEST(UserPathsTest, TextRules) {
  EXPECT_TRUE(check_path_text("/" + std::string(4095, 'a'), "File"));
  EXPECT_EQ(check_path_text("/" + std::string(4096, 'a'), "File").error().text(),
            "File too long (max 4096 chars, got 4097)");
  EXPECT_EQ(check_user_file_path("", "Backup path", false).error().text(),
            "Backup path must not be empty");
  EXPECT_EQ(check_path_text(std::string("/a\0b", 4), "File").error().text(),
            "File contains invalid characters (null byte)");
  EXPECT_EQ(refusal(check_user_file_path("notes/file.txt", "File", false)),
            "File must be an absolute path");
  const auto error = check_user_file_path("", "PNG path", true).error();
  EXPECT_EQ(app_error_to_json(error)["message"], "Validation error: PNG path must not be empty");
}

TEST(UserPathsTest, ReadingAndWriting) {
  const fs::path home = std::getenv("HOME");
  write_text(home / "docs/file.txt", "x");
  fs::create_symlink(home / "docs/file.txt", home / "docs/link.txt");
  write_text(home / ".ssh/id_ed25519", "k");
  write_text(home / "gnupg-home/secring", "k");
  setenv("GNUPGHOME", (home / "gnupg-home").c_str(), 1);
  fs::create_directories(home / ".config/autostart");
  fs::create_directory_symlink(home / ".config/autostart", home / "innocent");
  fs::create_directories(home / "project.git/objects");
  fs::create_directories(home / "work/.GIT");

  EXPECT_EQ(refusal(check_user_file_path((home / "docs/link.txt").string(), "File", false)), "ok");
  EXPECT_EQ(*check_user_file_path((home / "docs/link.txt").string(), "File", false),
            fs::canonical(home / "docs/file.txt").string());
  EXPECT_EQ(refusal(check_user_file_path((home / "docs").string(), "File", false)),
            "File is not a regular file");
  EXPECT_EQ(refusal(check_user_file_path((home / "missing.txt").string(), "File", false)),
            "File does not exist");
  EXPECT_EQ(refusal(check_user_file_path((home / ".ssh/id_ed25519").string(), "File", false)),
            "File points into a protected location");
  EXPECT_EQ(refusal(check_user_file_path((home / "gnupg-home/secring").string(), "File", false)),
            "File points into a protected location");

  struct WriteCase {
    fs::path path;
    std::string expected;
  };
  const std::vector<WriteCase> writes = {
      {"/", "Output path already exists"},
      {"/tmp/..", "Output path already exists"},
      {home / "nowhere/x.txt", "Output path directory does not exist"},
      {home / ".ssh/id_ed25519_new", "ok"},
      {home / ".ssh/authorized_keys", "Output path points into a protected location"},
      {home / ".ssh/Authorized_Keys", "Output path points into a protected location"},
      {home / ".ssh/config", "Output path points into a protected location"},
      {home / ".profile", "Output path points into a protected location"},
      {home / ".bashrc", "Output path points into a protected location"},
      {home / ".gitignore", "Output path points into a protected location"},
      {home / "notes.txt", "ok"},
      {home / ".backup.vornakite-backup", "ok"},
      {home / "project.git/objects/x", "Output path points into a protected location"},
      {home / "work/.GIT/config2", "Output path points into a protected location"},
      {home / ".config/autostart/x.desktop", "Output path points into a protected location"},
      {home / ".local/share/applications/x.desktop", "Output path directory does not exist"},
      {home / "innocent/x.desktop", "Output path points into a protected location"},
      {"/etc/xdg/autostart/x.desktop", "Output path points into a protected location"},
  };
  fs::create_directories(home / ".local/share/applications");
  for (auto c : writes) {
    SCOPED_TRACE(c.path.string());
    if (c.path == home / ".local/share/applications/x.desktop") {
      c.expected = "Output path points into a protected location";
    }
    if (c.path == "/etc/xdg/autostart/x.desktop" && !fs::exists("/etc/xdg/autostart")) continue;
    EXPECT_EQ(refusal(check_user_file_path(c.path.string(), "Output path", true)), c.expected);
  }
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(home / "cfg/autostart");
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  EXPECT_EQ(refusal(check_user_file_path((home / "cfg/autostart/x").string(), "Output path", true)),
            "Output path points into a protected location");
  EXPECT_EQ(
      refusal(check_user_file_path((home / ".config/autostart/x").string(), "Output path", true)),
      "Output path points into a protected location");
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  unsetenv("GNUPGHOME");
  EXPECT_EQ(normalize_path_component("Repo.GIT:stream. "), "repo.git");
}

// A link at the name is a name that exists, whether it names a file or nothing yet, inside a
// protected folder or a harmless one: a file created through it would land where it points.
TEST(UserPathsTest, ALinkAtTheNameIsANameThatExists) {
  const fs::path home = std::getenv("HOME");
  fs::create_directories(home / ".config/autostart");
  fs::create_directories(home / "out");
  write_text(home / "out/existing.txt", "x");
  fs::create_symlink(home / ".config/autostart/evil.desktop", home / "out/absolute.txt");
  fs::create_symlink("../.config/autostart/evil.desktop", home / "out/relative.txt");
  fs::create_symlink("second.txt", home / "out/first.txt");
  fs::create_symlink("../.bashrc-new", home / "out/second.txt");
  fs::create_symlink(home / "out/report-target.txt", home / "out/report.txt");
  fs::create_symlink("existing.txt", home / "out/to-existing.txt");
  fs::create_symlink("loop-b", home / "out/loop-a");
  fs::create_symlink("loop-a", home / "out/loop-b");
  for (const char* name : {"absolute.txt", "relative.txt", "first.txt", "report.txt",
                           "to-existing.txt", "loop-a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(check_user_file_path((home / "out" / name).string(), "Output path", true)),
              "Output path already exists");
  }
  EXPECT_FALSE(fs::exists(home / "out/report-target.txt"));
  EXPECT_FALSE(fs::exists(home / ".config/autostart/evil.desktop"));
}

// Callers with their own existence rules pass the path as the user wrote it; a "." or ".." step
// must not carry it past a rule that its plain form meets.
TEST(UserPathsTest, DotStepsDoNotHideAProtectedWriteTarget) {
  const std::string home = std::getenv("HOME");
  fs::create_directories(home + "/.config/autostart");
  fs::create_directories(home + "/.ssh");
  fs::create_directories(home + "/docs");
  // A link that leads back to the home folder is the home folder too.
  fs::create_directory_symlink(home, home + "/docs/back-home");
  const std::vector<std::pair<std::string, bool>> cases = {
      {home + "/docs/back-home/.profile", false},
      {home + "/./.bashrc", false},
      {home + "/docs/../.profile", false},
      {home + "/.ssh/./authorized_keys", false},
      {home + "/.config/./autostart/x.desktop", false},
      {home + "/.config/autostart/../autostart/x.desktop", false},
      {home + "/docs/../.config/autostart/y.desktop", false},
      {home + "/./docs/notes.txt", true},
      {home + "/docs/../docs/.hidden-but-not-home", true},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(validate_user_path(path, "Backup path", true).has_value(), allowed);
  }
  // A protected folder named with a trailing separator covers the folder itself and below.
  fs::create_directories(home + "/keys");
  setenv("GNUPGHOME", (home + "/keys/").c_str(), 1);
  EXPECT_FALSE(validate_user_path(home + "/keys", "File", false));
  EXPECT_FALSE(validate_user_path(home + "/keys/secring", "File", false));
  EXPECT_TRUE(validate_user_path(home + "/keysafe", "File", false));
  unsetenv("GNUPGHOME");
}

TEST(TrustedProgramsTest, FixedFoldersOnly) {
  EXPECT_EQ(find_trusted_program("sh"), fs::exists("/usr/bin/sh") ? "/usr/bin/sh" : "/bin/sh");
  EXPECT_EQ(find_trusted_program("no-such-program-here"), "/usr/bin/no-such-program-here");
  // A user's copy early in the search path is never taken.
  const fs::path home = std::getenv("HOME");
  write_text(home / "bin/xyz-tool", "#!/bin/sh\n");
  fs::permissions(home / "bin/xyz-tool", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  setenv("PATH", (home / "bin").c_str(), 1);
  EXPECT_EQ(find_trusted_program("xyz-tool"), "/usr/bin/xyz-tool");
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(TrustedProgramsTest, FirstPartyHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vornakite.com", true},
      {"VORNAKITE.COM", true},
      {"www.vornakite.com", true},
      {".vornakite.com", false},
      {"evilvornakite.com", false},
      {"vornakite.com.example", false},
      {"", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_first_party_host(host), expected) << host;
}

}  // namespace
}  // namespace vk::app
