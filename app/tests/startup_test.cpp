#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vk/app/assets.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/preview_scheme.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/temp_sweep.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RelaunchWaitTest, ArgumentForms) {
  const pid_t self = 4242;
  const std::vector<std::pair<std::vector<std::string>, std::optional<pid_t>>> cases = {
      {{"app", "--relaunch-wait", "42"}, 42},
      {{"app", "--relaunch-wait", "+42"}, 42},
      {{"app", "--relaunch-wait", "042"}, 42},
      {{"app", "--relaunch-wait", "-42"}, std::nullopt},
      {{"app", "--relaunch-wait", "4x"}, std::nullopt},
      {{"app", "--relaunch-wait", ""}, std::nullopt},
      {{"app", "--relaunch-wait", "99999999999"}, std::nullopt},
      // Beyond the signed range it would name a process group; 0 probes the own group, which
      // never goes away.
      {{"app", "--relaunch-wait", "4294967295"}, std::nullopt},
      {{"app", "--relaunch-wait", "0"}, std::nullopt},
      {{"app", "--relaunch-wait=42"}, std::nullopt},
      {{"app", "--relaunch-wait"}, std::nullopt},
      {{"app", "--relaunch-wait", "4242"}, std::nullopt},
      {{"app", "--relaunch-wait", "7", "--relaunch-wait", "8"}, 7},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(relaunch_wait_target(args, self), expected) << args.size() << " " << args.back();
  }
}

TEST(RelaunchWaitTest, PollsUntilGoneOrThirtySeconds) {
  // A process that is gone ends the wait at once; a running one is probed every 150 ms until the
  // 30 s deadline, on an injected clock.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto now = std::chrono::steady_clock::time_point{};
  int sleeps = 0;
  wait_for_process_exit(
      child, [&] { return now; },
      [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 150ms);
        now += d;
        ++sleeps;
      });
  EXPECT_EQ(sleeps, 200);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  sleeps = 0;
  wait_for_process_exit(
      child, [&] { return now; },
      [&](std::chrono::milliseconds d) {
        now += d;
        ++sleeps;
      });
  EXPECT_EQ(sleeps, 0);
}

TEST(StartupTest, BootConfigLinkHandling) {
  const fs::path home = std::getenv("HOME");
  write_bytes(home / "target.json", "{}");
  fs::create_directories(home / ".vornakite");
  fs::create_symlink(home / "target.json", home / ".vornakite/boot-config.json");
  remove_leftover_boot_config();
  EXPECT_FALSE(fs::is_symlink(home / ".vornakite/boot-config.json"));
  EXPECT_TRUE(fs::exists(home / "target.json"));
  fs::create_symlink(home / "gone.json", home / ".vornakite/boot-config.json");
  remove_leftover_boot_config();
  EXPECT_TRUE(fs::is_symlink(home / ".vornakite/boot-config.json"));
  fs::remove(home / ".vornakite/boot-config.json");
}

TEST(StartupTest, ChipRefusalTexts) {
  const auto missing = chip_refusal_text(ChipStatus::Missing);
  EXPECT_EQ(missing.title, "VornaKite — Sicherheitschip nicht gefunden / security chip not found");
  EXPECT_TRUE(missing.body.ends_with("it is called TPM, fTPM, PTT or \"security processor\"."));
  EXPECT_FALSE(missing.warning);
  const auto access = chip_refusal_text(ChipStatus::NoAccess);
  EXPECT_EQ(access.title, "VornaKite — Zugriff auf den Sicherheitschip / security-chip access");
  EXPECT_NE(access.body.find("\n\nsudo usermod -aG tss $USER\n\n"), std::string::npos);
  EXPECT_TRUE(access.warning);
  EXPECT_FALSE(access.body.ends_with("\n"));
  const auto virtualized = chip_refusal_text(ChipStatus::Virtualized);
  EXPECT_NE(virtualized.body.find("virtual machine"), std::string::npos);
  EXPECT_NE(virtualized.title, missing.title);

  const auto extension = missing_web_extension_text("/usr/lib/vornakite/web-extensions");
  EXPECT_FALSE(extension.warning);
  EXPECT_NE(extension.title, missing.title);
  // Both languages name the folder and the file.
  for (const char* part : {"fehlt in\n/usr/lib/vornakite/web-extensions.\n",
                           "is missing from\n/usr/lib/vornakite/web-extensions.\n"}) {
    EXPECT_NE(extension.body.find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(extension.body.ends_with("\n"));

  // An extension that is there but never reported: a refusal of its own, naming the folder.
  const auto unconfirmed = unconfirmed_web_extension_text("/usr/lib/vornakite/web-extensions");
  EXPECT_FALSE(unconfirmed.warning);
  EXPECT_NE(unconfirmed.title, extension.title);
  EXPECT_EQ(unconfirmed.title, "VornaKite — Installation beschädigt / installation damaged");
  for (const char* part : {"die Erweiterung in\n/usr/lib/vornakite/web-extensions\n",
                           "the extension in\n/usr/lib/vornakite/web-extensions\n"}) {
    EXPECT_NE(unconfirmed.body.find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(unconfirmed.body.ends_with("\n"));
}

TEST(ChipCheckTest, EveryoneWaitingGetsTheAnswerOnceWhenItArrives) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto chip = ChipCheck::start([gate] {
    gate.wait();
    return ChipStatus::NoAccess;
  });
  std::promise<std::pair<ChipStatus, std::thread::id>> early;
  auto early_answer = early.get_future();
  chip->when_answered([&early](ChipStatus status) {
    early.set_value({status, std::this_thread::get_id()});
  });
  EXPECT_EQ(early_answer.wait_for(100ms), std::future_status::timeout);
  auto waiter = std::async(std::launch::async, [chip] { return chip->wait(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(waiter.get(), ChipStatus::NoAccess);
  ASSERT_EQ(early_answer.wait_for(5s), std::future_status::ready);
  const auto [status, thread] = early_answer.get();
  EXPECT_EQ(status, ChipStatus::NoAccess);
  EXPECT_NE(thread, std::this_thread::get_id());
  // Asked after the answer: told at once, on the asking thread.
  std::optional<std::thread::id> late;
  chip->when_answered([&late](ChipStatus) { late = std::this_thread::get_id(); });
  EXPECT_EQ(late, std::this_thread::get_id());
  EXPECT_EQ(chip->wait(), ChipStatus::NoAccess);
}

TEST(ChipCheckTest, ACheckThatFailsUnexpectedlyIsARefusal) {
  auto chip = ChipCheck::start([]() -> ChipStatus { throw std::runtime_error("torn"); });
  EXPECT_EQ(chip->wait(), ChipStatus::Missing);
}

TEST(StartupTest, DeviceNodeProbe) {
  const fs::path dir = std::getenv("HOME");
  EXPECT_EQ(check_tpm_device_access((dir / "none0").string(), (dir / "none1").string()),
            ChipStatus::Missing);
  // Nodes that open fine but did not answer as a chip: still missing.
  write_bytes(dir / "fake0", "");
  EXPECT_EQ(check_tpm_device_access((dir / "fake0").string(), (dir / "none1").string()),
            ChipStatus::Missing);
  if (geteuid() != 0) {
    chmod((dir / "fake0").c_str(), 0);
    EXPECT_EQ(check_tpm_device_access((dir / "fake0").string(), (dir / "none1").string()),
              ChipStatus::NoAccess);
  }
}

// A minimal complete PNG (signature, IHDR, IEND); `cut` drops bytes from the end.
std::string png(std::size_t cut = 0) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data += std::string("\0\0\0\x0dIHDR", 8) + std::string(13, '\1') + "CRC!";
  data += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return data.substr(0, data.size() - cut);
}

TEST(TempSweepTest, NamesAndTargets) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {".holiday.vktmp-0123456789abcdef.png", "holiday.png"},
      {".holiday.vktmp-0123456789ABCDEF.PNG", "holiday.PNG"},
      {".notes.vktmp-0123456789abcdef.txt", std::nullopt},
      {".holiday.vktmp-0123456789abcde.png", std::nullopt},
      {".holiday.vktmp-0123456789abcdef0.png", std::nullopt},
      {".holiday.vktmp-0123456789abcdeg.png", std::nullopt},
      {".vktmp-0123456789abcdef.png", std::nullopt},
      {".a.vktmp-x.vktmp-0123456789abcdef.png", "a.vktmp-x.png"},
      {".track.wav.vktmp-0123456789abcdef", "track.wav"},
      {"holiday.vktmp-0123456789abcdef.png", std::nullopt},
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(leftover_target_name(name), target) << name;
}

TEST(TempSweepTest, RepairsOnlyWithCompleteLeftovers) {
  vk::test::TempDir dir;
  const fs::path d = dir.path();
  write_bytes(d / "holiday.png", png());
  write_bytes(d / ".holiday.vktmp-0123456789abcdef.png", png());  // target exists: deleted
  write_bytes(d / ".lost.vktmp-0123456789abcdef.png", png());     // complete: takes the place
  write_bytes(d / ".torn.vktmp-0123456789abcdef.png", png(5));    // torn: stays
  write_bytes(d / ".empty.vktmp-0123456789abcdef.png", "");       // empty: stays
  write_bytes(d / ".notes.vktmp-0123456789abcdef.txt", "text");   // no carrier: untouched
  std::string wav = "RIFF" + std::string("\x04\0\0\0", 4) + "WAVE";
  write_bytes(d / ".track.wav.vktmp-0123456789abcdef", wav);
  write_bytes(d / "sub/.deep.vktmp-0123456789abcdef.png", png());
  fs::create_symlink(d / ".lost.vktmp-0123456789abcdef.png",
                     d / ".link.vktmp-0123456789abcdef.png");

  sweep_stale_temp_files(d.string(), false, 0);

  EXPECT_FALSE(fs::exists(d / ".holiday.vktmp-0123456789abcdef.png"));
  EXPECT_EQ(read_bytes(d / "lost.png"), png());
  EXPECT_FALSE(fs::exists(d / ".lost.vktmp-0123456789abcdef.png"));
  EXPECT_TRUE(fs::exists(d / ".torn.vktmp-0123456789abcdef.png"));
  EXPECT_FALSE(fs::exists(d / "torn.png"));
  EXPECT_TRUE(fs::exists(d / ".empty.vktmp-0123456789abcdef.png"));
  EXPECT_TRUE(fs::exists(d / ".notes.vktmp-0123456789abcdef.txt"));
  EXPECT_EQ(read_bytes(d / "track.wav"), wav);
  EXPECT_TRUE(fs::exists(d / "sub/.deep.vktmp-0123456789abcdef.png"));  // not recursive
  EXPECT_TRUE(fs::is_symlink(d / ".link.vktmp-0123456789abcdef.png"));
  EXPECT_FALSE(fs::exists(d / "link.png"));
}

// Whether a left-over copy is a whole carrier, which decides whether it may take its target's
// place: every cut of a picture and of a sound is torn, whatever its chunk lengths claim.
TEST(TempSweepTest, CompleteCarriers) {
  vk::test::TempDir dir;
  const fs::path file = dir.path() / "carrier";
  const auto complete = [&](const std::string& bytes) {
    write_bytes(file, bytes);
    return carrier_file_complete(file.string());
  };
  const std::string whole = png();
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    EXPECT_FALSE(complete(png(cut))) << "cut " << cut;
  }
  const std::string wav = "RIFF" + std::string("\x04\0\0\0", 4) + "WAVE";
  const std::string signature = whole.substr(0, 8);
  const std::string ihdr = whole.substr(8, 25);
  const std::pair<std::string, bool> cases[] = {
      {whole, true},
      {whole + "trailing bytes", true},  // nothing after the end chunk is read
      {signature + std::string("\0\0\0\0IEND\xae\x42\x60\x83", 12), false},      // check value
      {signature + std::string("\0\0\0\x01IEND\0\xae\x42\x60\x82", 13), false},  // not empty
      {signature + std::string("\xff\xff\xff\xffIHDR", 8) + whole.substr(16), false},
      {signature + std::string("\0\0\0\x0dIHDR", 8), false},
      {signature + ihdr, false},  // no end chunk
      {wav, true},
      {wav + "x", false},
      {"RIFF" + std::string("\x05\0\0\0", 4) + "WAVE", false},
      {"RIFF" + std::string("\xff\xff\xff\xff", 4) + "WAVE", false},
      {"RIFF" + std::string("\x04\0\0\0", 4) + "WAVX", false},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(complete(bytes), expected) << bytes.size() << " bytes";
  }
}

TEST(TempSweepTest, DepthLimit) {
  vk::test::TempDir dir;
  const fs::path d = dir.path();
  write_bytes(d / "a/b/c/d/.x.vktmp-0123456789abcdef.png", png());
  write_bytes(d / "a/b/c/d/e/.y.vktmp-0123456789abcdef.png", png());
  sweep_stale_temp_files(d.string(), true, 4);
  EXPECT_TRUE(fs::exists(d / "a/b/c/d/x.png"));
  EXPECT_FALSE(fs::exists(d / "a/b/c/d/e/y.png"));
  EXPECT_FALSE(carrier_file_complete((d / "missing.png").string()));
}

TEST(TempSweepTest, UserFolders) {
  const fs::path home = std::getenv("HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  write_bytes(fs::path(config) / "user-dirs.dirs",
              "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n");
  const auto folders = read_user_folders(home.string());
  EXPECT_EQ(folders.documents, (home / "Dokumente").string());
  EXPECT_EQ(folders.desktop, "/srv/desk");
  EXPECT_FALSE(folders.downloads.has_value());
}

class HelperPlacementTest : public ::testing::Test {
 protected:
  vk::test::TempDir dir;
  std::string image = std::string(100000, 'h') + "helper";
  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char*>(image.data()), image.size()};
  }
  fs::path bin() const { return dir.path() / "opt/bin"; }
  std::string exe() const { return (bin() / "vornakite-app").string(); }
  fs::path home_copy() const {
    return fs::path(std::getenv("HOME")) / ".vornakite/vornakite-net-helper";
  }
  void SetUp() override {
    fs::create_directories(bin());
    fs::remove_all(fs::path(std::getenv("HOME")) / ".vornakite");
  }
  static std::string fd_content(int fd) {
    std::string out(1 << 20, '\0');
    const ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

TEST_F(HelperPlacementTest, MatchingInstalledCopyIsUsedAndNothingWritten) {
  write_bytes(bin() / "vornakite-net-helper", image);
  auto placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed) << placed.error().debug();
  EXPECT_EQ(placed->path, (bin() / "vornakite-net-helper").string());
  EXPECT_EQ(fd_content(placed->fd), image);
  close(placed->fd);
  EXPECT_FALSE(fs::exists(home_copy()));
}

TEST_F(HelperPlacementTest, LibFolderOnlyWithoutAFileBesideTheProgram) {
  write_bytes(dir.path() / "opt/lib/vornakite-net-helper", image);
  auto placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, (dir.path() / "opt/lib/vornakite-net-helper").string());
  close(placed->fd);
  // A differing file beside the program: the lib folder is not consulted.
  write_bytes(bin() / "vornakite-net-helper", "other");
  placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, home_copy().string());
  close(placed->fd);
}

TEST_F(HelperPlacementTest, AppHomeCopyIsWrittenReadOnlyAndReplacedWhenDifferent) {
  auto placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed) << placed.error().debug();
  EXPECT_EQ(placed->path, home_copy().string());
  EXPECT_EQ(fd_content(placed->fd), image);
  EXPECT_EQ(fcntl(placed->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  close(placed->fd);
  struct stat st {};
  ASSERT_EQ(stat(home_copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_FALSE(fs::exists(home_copy().string() + ".neu"));

  // A matching copy is used as it is; its mode is not touched.
  chmod(home_copy().c_str(), 0700);
  placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed);
  close(placed->fd);
  ASSERT_EQ(stat(home_copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A differing copy is replaced.
  fs::remove(home_copy());
  write_bytes(home_copy(), "stale");
  placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed);
  close(placed->fd);
  EXPECT_EQ(read_bytes(home_copy()), image);
}

TEST_F(HelperPlacementTest, LinksPlantedInTheAppHomeFolderAreNotFollowed) {
  // A link at the copy's name pointing at a matching file elsewhere, and a link at the
  // temporary's name pointing at a file the attacker wants overwritten.
  write_bytes(dir.path() / "elsewhere", image);
  write_bytes(dir.path() / "victim", "keep me");
  fs::create_directories(home_copy().parent_path());
  fs::create_symlink(dir.path() / "elsewhere", home_copy());
  fs::create_symlink(dir.path() / "victim", home_copy().string() + ".neu");
  auto placed = place_net_helper(bytes(), exe());
  ASSERT_TRUE(placed) << placed.error().debug();
  close(placed->fd);
  EXPECT_EQ(read_bytes(dir.path() / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(home_copy()));
  EXPECT_EQ(read_bytes(home_copy()), image);
}

TEST_F(HelperPlacementTest, NoHomeFolder) {
  const std::string home = std::getenv("HOME");
  unsetenv("HOME");
  auto placed = place_net_helper(bytes(), exe());
  setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().display(),
            "IO error: The VornaKite folder for the matching helper is unavailable: IO error: No "
            "writable home directory");
}

// A small table in the generator's form.
const unsigned char kIndex[] = "<html>start</html>";
const unsigned char kSetup[] = "<html>setup</html>";
const unsigned char kScript[] = "console.log(1)";
const unsigned char kIcon[] = "<svg><script>1</script></svg>";
const Asset kTable[] = {
    {"assets/app.js", "text/javascript; charset=utf-8", {kScript, sizeof kScript - 1}, {}, ""},
    {"dashboard/backup.html", "text/html; charset=utf-8", {kSetup, sizeof kSetup - 1}, {}, ""},
    {"icon.svg", "image/svg+xml", {kIcon, sizeof kIcon - 1}, {}, ""},
    {"index.html", "text/html; charset=utf-8", {kIndex, sizeof kIndex - 1}, {}, "'sha256-AAA='"},
    {"legacy.HTM", "Text/HTML", {kSetup, sizeof kSetup - 1}, {}, ""},
    {"setup.html", "text/html; charset=utf-8", {kSetup, sizeof kSetup - 1}, {}, "'sha256-BBB='"},
};

TEST(AppSchemeTest, ResolvesRoutesAndFallsBackToTheStartPage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/setup", "setup.html"},
      {"/setup?x=1#frag", "setup.html"},
      {"/%73etup", "setup.html"},
      {"/dashboard/backup/", "dashboard/backup.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/unknown/route.txt", "index.html"},
      {"/%ff%fe", "index.html"},
      {"/../index.html", "index.html"},
      {"/icon.svg", "icon.svg"},
      {"/legacy.HTM", "legacy.HTM"},
  };
  for (const auto& [request, path] : cases) {
    const auto answer = resolve_asset(kTable, "'sha256-JS='", request);
    ASSERT_NE(answer.asset, nullptr) << request;
    EXPECT_EQ(answer.asset->path, path) << request;
    // Every answer carries a policy: the page policy for whatever is typed as HTML, whatever
    // its name, and one that runs no script for everything else.
    ASSERT_TRUE(answer.policy.has_value()) << request;
    const bool page = path.ends_with(".html") || path.ends_with(".HTM");
    EXPECT_EQ(answer.policy->starts_with("default-src 'self'"), page) << request;
    if (!page) {
      EXPECT_EQ(*answer.policy, kNonPagePolicy) << request;
    }
  }
  const auto setup = resolve_asset(kTable, "'sha256-JS='", "/setup");
  EXPECT_NE(setup.policy->find("script-src 'self' 'sha256-JS=' 'sha256-BBB='; "),
            std::string::npos);
  EXPECT_EQ(setup.policy->find("sha256-AAA"), std::string::npos);
}

TEST(AppSchemeTest, ConfiguredPolicy) {
  EXPECT_EQ(configured_policy(),
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
            "frame-src 'self' vornakite-preview:; form-action 'self'; img-src 'self' data: "
            "vornakite-preview:; style-src 'self'; style-src-elem 'self'; style-src-attr 'none'; "
            "script-src 'self'; font-src 'self' data:; media-src 'self' blob: vornakite-preview:; "
            "connect-src 'self' ipc: vornakite-preview:");
  // No loopback host form: an http page of this machine must never count as the preview.
  EXPECT_EQ(configured_policy().find("localhost"), std::string::npos);
  EXPECT_EQ(configured_policy().find("http:"), std::string::npos);
}

TEST(AppSchemeTest, EmbeddedTableIsSortedAndHasTheStartPage) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  const auto start = resolve_asset(table, script_file_hashes(), "/");
  ASSERT_NE(start.asset, nullptr);
  EXPECT_EQ(start.asset->path, "index.html");
  EXPECT_EQ(start.asset->media_type, "text/html; charset=utf-8");
}

TEST(NavigationTest, OnlyTheAppAndPreviewOrigins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:someone@example.com?subject=x", false},
      {"MAILTO:x", false},
      {"vornakite://localhost/", true},
      {"vornakite://localhost/dashboard/backup?x=1", true},
      {"vornakite-preview://localhost/token", true},
      {"vornakite-preview://LOCALHOST/token", false},
      {"vornakite-preview://other/token", false},
      {"vornakite://localhost.evil/", false},
      {"vornakite://localhost@evil/", false},
      // The loopback host forms are not accepted for navigation: *.localhost reaches loopback.
      {"http://vornakite-preview.localhost:8080/", false},
      {"https://vornakite.localhost/", false},
      {"https://vornakite-preview.localhost.evil.example/", false},
      {"http://localhost/", false},
      {"https://example.invalid/", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(allow_navigation(url), allowed) << url;
    // The page itself never leaves the app origin.
    EXPECT_EQ(allow_page_navigation(url), allowed && url.starts_with("vornakite://")) << url;
  }
}

TEST(NavigationTest, HtmlMediaTypes) {
  for (const char* type : {"text/html", "text/html; charset=utf-8", "TEXT/HTML ;x=y",
                           "application/xhtml+xml"}) {
    EXPECT_TRUE(is_html_media_type(type)) << type;
  }
  for (const char* type : {"image/svg+xml", "text/plain", "text/htmlx", "", "text/javascript"}) {
    EXPECT_FALSE(is_html_media_type(type)) << type;
  }
}

}  // namespace
}  // namespace vk::app

namespace vk::app {
namespace {

class RecordingSchemeResponder : public SchemeResponder {
 public:
  ~RecordingSchemeResponder() override { finish_if_unfinished(); }
  std::promise<SchemeResponse> answer;

 protected:
  void deliver(SchemeResponse response) override { answer.set_value(std::move(response)); }
};

std::string header_of(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(PreviewSchemeTest, PathsAreDecodedOnceAndSegmentsCannotGainSeparators) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/media/tok", "/media/tok"},
      {"/media/%41b", "/media/Ab"},
      {"/media/%2541", "/media/%41"},  // decoded once only
      {"/media/a%2fb", std::nullopt},
      {"/media/a%2Fb", std::nullopt},
      {"/media/a%5cb", std::nullopt},
      {"/media/a%00", std::nullopt},
      {std::string("/media/a\0b", 10), std::nullopt},
      {"/media/%zz%4", "/media/%zz%4"},
  };
  for (const auto& [raw, decoded] : cases) {
    EXPECT_EQ(decode_preview_path(raw), decoded) << raw;
  }
}

TEST(PreviewSchemeTest, RefusedPathsAndUnansweredRequestsCarryTheCommonHeaders) {
  std::promise<std::string> seen_path;
  set_preview_handler([&](std::shared_ptr<AppHandle>, SchemeRequest request,
                          std::shared_ptr<SchemeResponder>) {
    seen_path.set_value(request.path);  // answers nothing: the responder's release answers 500
  });
  {
    auto responder = std::make_shared<RecordingSchemeResponder>();
    auto future = responder->answer.get_future();
    ASSERT_TRUE(serve_preview_request(nullptr, SchemeRequest{"GET", "", "/media/a%2fb", {}},
                                      responder));
    const auto refused = future.get();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(header_of(refused, "Cache-Control"), "no-store");
  }
  auto responder = std::make_shared<RecordingSchemeResponder>();
  auto future = responder->answer.get_future();
  ASSERT_TRUE(serve_preview_request(nullptr, SchemeRequest{"GET", "", "/media/%41", {}},
                                    std::move(responder)));
  EXPECT_EQ(seen_path.get_future().get(), "/media/A");
  const auto unanswered = future.get();
  EXPECT_EQ(unanswered.status, 500);
  EXPECT_EQ(header_of(unanswered, "Cache-Control"), "no-store");
  EXPECT_EQ(header_of(unanswered, "Access-Control-Allow-Origin"), "vornakite://localhost");
  set_preview_handler(nullptr);
}

}  // namespace
}  // namespace vk::app
