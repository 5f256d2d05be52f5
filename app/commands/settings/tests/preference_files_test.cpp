// The preference files through the dispatcher with HOME pointing at a temporary folder, and the
// page-load reset of the screen counters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/rigs/lock_fixture.hpp"
#include "settings/settings_commands.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;

// Runs the locale and media intro commands against real files in a .vornakite folder under a
// temporary HOME, then checks the values answered, the exact bytes and the mode on disk. SetUp has
// to redirect HOME before a command runs, because that is where the files are found, and TearDown
// puts the old value back, since the environment belongs to the whole process. The tests reach the
// same files from two sides: put and contents work on them directly, p_.call goes through the
// command. The last test needs no files and checks that a page load zeroes both screen counters.
class PreferenceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // The text is copied at once, because the pointer from getenv need not stay valid after
    // setenv. An unset HOME leaves the optional empty, which TearDown tells apart from a HOME that
    // was set to "".
    if (old) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  fs::path home() const { return dir_.path() / ".vornakite"; }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(home());
    std::ofstream(home() / name, std::ios::binary) << bytes;
  }
  std::string contents(const std::string& name) {
    std::ifstream in(home() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  vk::test::TempDir dir_;
  std::optional<std::string> old_home_;
  Program p_;
};

TEST_F(PreferenceFilesTest, LocaleReadsOnlyDeOrEn) {
  // Whitespace around the word is dropped, the no-break space C2 A0 included, and the rest must
  // match exactly. The 5000 spaces would trim to de as well, yet the answer is null, so the size
  // of the file counts too. The literal is split before de because d and e are hex digits and
  // would join the \xA0 escape.
  const std::pair<std::string, json> cases[] = {
      {"de\n", "de"}, {"  en \r\n", "en"}, {"\xC2\xA0" "de", "de"}, {"DE", nullptr},
      {"fr", nullptr}, {"", nullptr},     {"de\xFF", nullptr},   {std::string(5000, ' ') + "de", nullptr},
  };
  for (const auto& [bytes, expect] : cases) {
    put("locale", bytes);
    EXPECT_EQ(p_.call("get_locale_pref").second, expect) << bytes.substr(0, 10);
  }
  fs::remove(home() / "locale");
  EXPECT_TRUE(p_.call("get_locale_pref").second.is_null());
}

TEST_F(PreferenceFilesTest, SettersCheckTheValueAndWriteExactBytesAt0600) {
  // The setter does not trim: "de " is refused here, although a file with spaces around the word
  // is read.
  auto bad = p_.call("set_locale_pref", {{"locale", "de "}});
  EXPECT_EQ(bad.second["message"], "Validation error: Unknown locale");
  EXPECT_FALSE(fs::exists(home() / "locale"));
  ASSERT_TRUE(p_.call("set_locale_pref", {{"locale", "en"}}).first);
  EXPECT_EQ(contents("locale"), "en");
  EXPECT_EQ(fs::status(home() / "locale").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(p_.call("get_locale_pref").second, "en");

  const std::pair<std::string, bool> versions[] = {
      {" 1.2 ", true},  {std::string(16, 'a'), true}, {std::string(17, 'a'), false},
      {"   ", false},   {"1-2", false},               {"1 2", false},
  };
  for (const auto& [version, ok] : versions) {
    auto a = p_.call("set_media_intro_ack", {{"version", version}});
    EXPECT_EQ(a.first, ok) << version;
    if (!ok) {
      EXPECT_EQ(a.second["message"], "Validation error: Invalid intro version");
    }
  }
  EXPECT_EQ(contents("media_intro"), std::string(16, 'a'));
  // Reading is looser than setting: the setter refuses a space inside the version, as in "1 2",
  // but a file that holds one is answered with just its newline removed.
  put("media_intro", "a b\n");
  EXPECT_EQ(p_.call("get_media_intro_ack").second, "a b");
}

TEST_F(PreferenceFilesTest, PlantedLinksAreNeverFollowed) {
  const fs::path target = dir_.path() / "target";
  std::ofstream(target) << "untouched";
  fs::create_directories(home());
  // The link sits at the temporary name used for the write, so a write that followed it would
  // replace the text in target.
  fs::create_symlink(target, home() / "locale.tmp");
  ASSERT_TRUE(p_.call("set_locale_pref", {{"locale", "de"}}).first);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home() / "locale")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "locale.tmp")));

  // A link as the file itself, or a FIFO, reads as nothing (and does not block).
  fs::remove(home() / "media_intro");
  // The target now holds a readable version, so a null answer can only come from the link itself.
  std::ofstream(target) << "1";
  fs::create_symlink(target, home() / "media_intro");
  EXPECT_TRUE(p_.call("get_media_intro_ack").second.is_null());
  fs::remove(home() / "media_intro");
  ASSERT_EQ(::mkfifo((home() / "media_intro").c_str(), 0600), 0);
  EXPECT_TRUE(p_.call("get_media_intro_ack").second.is_null());
}

TEST_F(PreferenceFilesTest, WithoutHome) {
  ::unsetenv("HOME");
  for (const auto& [command, args] : std::initializer_list<std::pair<const char*, json>>{
           {"set_locale_pref", {{"locale", "de"}}}, {"set_media_intro_ack", {{"version", "1"}}}}) {
    auto a = p_.call(command, args);
    EXPECT_EQ(a.second["code"], "INTERNAL_ERROR") << command;
  }
  EXPECT_TRUE(p_.call("get_media_intro_ack").second.is_null());
  // The locale falls back to the user database's home folder; whatever it holds, no failure.
  EXPECT_TRUE(p_.call("get_locale_pref").first);
}

TEST(PageLoad, ResetsBothScreenCounters) {
  Program p;
  p.unlock();
  ASSERT_TRUE(p.call("set_setup_screen_open", {{"open", true}}).first);
  ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", true}}).first);
  EXPECT_EQ(p.counter(p.state->setup_screen_open), 1u);
  reset_page_screen_counters(*p.state);
  EXPECT_EQ(p.counter(p.state->setup_screen_open), 0u);
  EXPECT_EQ(p.counter(p.state->creation_in_progress), 0u);
}

}  // namespace
}  // namespace vk::app::test
