#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "preview/preview_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/media/picture_render.hpp"
#include "vk/test/pdf_file.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

// Runs `body` in a forked child and returns its exit status (the child reports failures by
// status, so the parent test process itself is never confined).
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

int listening_port(int& listener) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listen(listener, 8) != 0) return -1;
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int connect_errno(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = result == 0 ? 0 : errno;
  close(sock);
  return error;
}

TEST(SandboxTest, ConfinesFilesAndTcpButNotProgramsStartedThroughTheLauncher) {
  int listener = -1;
  const int port = listening_port(listener);
  ASSERT_GT(port, 0);
  const std::string home = std::getenv("HOME");
  const int status = in_child([&] {
    if (!launcher::start()) return 10;
    apply_landlock_sandbox();
    if (sandbox_isolation_level() != IsolationLevel::NetworkIsolated) return 11;
    if (open("/etc/hostname", O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 12;
    if (connect_errno(port) != EACCES) return 13;
    const std::string file = home + "/confined-write.txt";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "ok", 2) != 2) return 14;
    close(fd);
    if (open("/etc/ssl", O_RDONLY | O_DIRECTORY | O_CLOEXEC) < 0 && errno == EACCES) return 15;
    // A thread started after the restriction is confined as well.
    int thread_result = 0;
    std::thread([&] {
      thread_result = open("/etc/hostname", O_RDONLY | O_CLOEXEC) >= 0 ? 1 : errno;
    }).join();
    if (thread_result != EACCES) return 16;
    // A program started by the launcher reads what the sandbox denies here.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 17;
    launcher::SpawnRequest request;
    request.path = "/bin/cat";
    request.argv = {"cat", "/etc/hostname"};
    request.stdout_fd = out[1];
    auto pid = launcher::spawn(request);
    close(out[1]);
    if (!pid) return 18;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) return 19;
    // A missing program is reported, not silently swallowed.
    request.path = "/nonexistent/program";
    request.stdout_fd = launcher::kNull;
    if (launcher::spawn(request)) return 20;
    return 0;
  });
  close(listener);
  EXPECT_EQ(status, 0);
}

// The confined, non-dumpable program still shows PDF pages: their render program is started by
// the launcher, and a page beyond the document's end is still the document's own answer.
TEST(SandboxTest, PdfPagesRenderUnderTheSandbox) {
  const std::string pdf = vk::test::one_page_pdf();
  const std::vector<std::uint8_t> bytes(pdf.begin(), pdf.end());
  const int status = in_child([&] {
    if (!launcher::start()) return 10;
    apply_landlock_sandbox();
    harden_process();
    use_launcher_for_pdf_pages();
    const auto page = vk::media::load_pdf_for_preview(bytes, 0);
    if (!page) return 11;
    if (page->picture.preview_width != 800 || page->picture.preview_height != 400) return 12;
    const auto beyond = vk::media::load_pdf_for_preview(bytes, 1);
    if (beyond || beyond.error().message != "PDF page out of range.") return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Audio converts under the sandbox through the audio render program, which the launcher starts:
// FFmpeg is never loaded into the program.
TEST(SandboxTest, AudioConvertsUnderTheSandboxWithoutFfmpegInTheProgram) {
  const std::vector<std::uint8_t> pcm(1600, 0x10);  // 100 ms of 8 kHz mono
  const int status = in_child([&] {
    if (!launcher::start()) return 10;
    apply_landlock_sandbox();
    harden_process();
    use_launcher_for_pdf_pages();
    const auto wav = vk::media::write_pcm_wav(pcm, 8000, 1);
    if (!wav) return 12;
    const auto audio = vk::media::decode_audio_to_wav(*wav, "wav");
    if (!audio) return 13;
    if (audio->sample_rate != 8000 || audio->channels != 1 || audio->wav.size() != 44 + 1600) {
      return 14;
    }
    if (mapped("libavformat") || mapped("libavcodec")) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SandboxTest, HardeningMakesTheProcessNonDumpableWithoutCoreFiles) {
  const int status = in_child([] {
    harden_process();
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 1;
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    return core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(SandboxTest, RuleTableFollowsTheEnvironment) {
  const std::string home = std::getenv("HOME");
  const std::string saved_config = std::getenv("XDG_CONFIG_HOME");
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("XDG_DATA_HOME", "", 1);
  auto rules = sandbox_rules();
  auto has = [&](const std::string& path) {
    for (const auto& rule : rules) {
      if (rule.path == path) return true;
    }
    return false;
  };
  // A relative or empty XDG value falls back below the home folder, never the working folder.
  EXPECT_TRUE(has(home + "/.config/vornakite"));
  EXPECT_TRUE(has(home + "/.local/share/vornakite"));
  EXPECT_TRUE(has(home));
  EXPECT_TRUE(has("/dev/tpmrm0"));
  // The engine's processes run under these rules and load the extension beside the program.
  EXPECT_TRUE(has(program_folder() + "/web-extensions"));
  // The render programs this process opens to start them: each that one file, readable only.
  for (const auto& program : {vk::media::find_pdf_render_program(),
                              vk::media::find_picture_render_program(),
                              vk::media::find_audio_render_program()}) {
    ASSERT_TRUE(program.has_value());
    close(program->fd);
    const auto program_rule = std::find_if(
        rules.begin(), rules.end(), [&](const auto& rule) { return rule.path == program->path; });
    ASSERT_NE(program_rule, rules.end()) << program->path;
    EXPECT_EQ(program_rule->rights, landlock::kReadFile) << program->path;
  }
  // The system's font cache: readable, never writable, here and in the web process.
  const auto rights_of = [](const std::vector<SandboxRule>& table, const std::string& path) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const auto& rule) { return rule.path == path; });
    return found == table.end() ? std::uint64_t{0} : found->rights;
  };
  constexpr std::uint64_t kReadOnly = landlock::kReadFile | landlock::kReadDir;
  EXPECT_EQ(rights_of(rules, "/var/cache/fontconfig"), kReadOnly);
  EXPECT_EQ(rights_of(web_process_rules(program_folder(), false), "/var/cache/fontconfig"),
            kReadOnly);
  EXPECT_EQ(rules.front().path, "/usr");
  EXPECT_EQ(rules.front().rights, landlock::kReadExecute);
  EXPECT_EQ(landlock::kReadExecute, 13u);
  EXPECT_EQ(landlock::kDeviceReadWrite, 6u);

  setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(*xdg_product_folder("XDG_CONFIG_HOME", ".config"), "/elsewhere/config/vornakite");

  setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
}

// The extension is looked for beside the program (a build folder), then in the installation's
// lib/vornakite/web-extensions (the program in <prefix>/bin); only a regular file counts.
TEST(SandboxTest, WebExtensionFolderBesideTheProgramOrInTheInstallation) {
  namespace fs = std::filesystem;
  const std::string file(kWebExtensionFile);
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the prefix; a trailing '/' makes a folder
    std::vector<std::string> links;  // below the prefix, each pointing at "target.so"
    const char* expected;            // below the prefix; "" for none
  };
  const std::vector<Case> cases = {
      {"build folder", {"bin/web-extensions/" + file}, {}, "bin/web-extensions"},
      {"installation",
       {"lib/vornakite/web-extensions/" + file},
       {},
       "lib/vornakite/web-extensions"},
      {"both: the one beside the program",
       {"bin/web-extensions/" + file, "lib/vornakite/web-extensions/" + file}, {},
       "bin/web-extensions"},
      {"neither", {"bin/web-extensions/", "lib/vornakite/web-extensions/"}, {}, ""},
      {"a folder of the extension's name is no extension",
       {"lib/vornakite/web-extensions/" + file + "/"}, {}, ""},
      {"a link to the file counts", {"target.so"}, {"lib/vornakite/web-extensions/" + file},
       "lib/vornakite/web-extensions"},
      {"a dangling link does not", {}, {"bin/web-extensions/" + file}, ""},
  };
  for (const auto& c : cases) {
    vk::test::TempDir prefix;
    fs::create_directories(prefix.path() / "bin");
    for (const auto& name : c.files) {
      const fs::path path = prefix.path() / name;
      if (name.ends_with('/')) {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "ELF";
      }
    }
    for (const auto& name : c.links) {
      const fs::path path = prefix.path() / name;
      fs::create_directories(path.parent_path());
      fs::create_symlink(prefix.path() / "target.so", path);
    }
    const std::string program = (prefix.path() / "bin").string();
    const std::string expected =
        *c.expected == '\0' ? std::string() : (prefix.path() / c.expected).string();
    EXPECT_EQ(web_extension_folder(program), expected) << c.what;
    EXPECT_EQ(installed_web_extension_folder(program),
              (prefix.path() / "lib/vornakite/web-extensions").string());
  }
  EXPECT_EQ(web_extension_folder(""), "");
}

// The camera's rules list the video nodes present and what their enumeration reads, and nothing
// else that happens to start with "video".
TEST(SandboxTest, VideoDeviceRulesCoverThePresentNodesAndTheirSysfsFolders) {
  namespace fs = std::filesystem;
  test::TempDir root;
  const fs::path dev = root.path() / "dev";
  const fs::path sys = root.path() / "sys";
  fs::create_directories(dev);
  for (const char* name : {"video0", "video12", "video", "videoX", "video1a", "vbi0", "media0"}) {
    std::ofstream(dev / name) << "";
  }
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  const fs::path interface = usb / "1-1:1.0";
  const fs::path node = interface / "video4linux/video0";
  fs::create_directories(node);
  fs::create_directories(sys / "class/video4linux");
  fs::create_symlink("../../" + fs::relative(node, sys).string(), sys / "class/video4linux/video0");
  fs::create_symlink("../../../1-1:1.0", node / "device");

  constexpr std::uint64_t kRead = landlock::kReadFile | landlock::kReadDir;
  const auto rules = video_device_rules(dev.string(), sys.string());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {(dev / "video0").string(), landlock::kDeviceReadWrite},
      {(dev / "video12").string(), landlock::kDeviceReadWrite},
      {(sys / "class/video4linux").string(), kRead},
      {fs::canonical(node).string(), kRead},
      {fs::canonical(interface).string(), kRead},
      {fs::canonical(usb).string(), kRead},
  };
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& rule : rules) got.emplace_back(rule.path, rule.rights);
  EXPECT_EQ(got, expected);

  // No node, no rule: not even the class folder.
  fs::remove(dev / "video0");
  fs::remove(dev / "video12");
  EXPECT_TRUE(video_device_rules(dev.string(), sys.string()).empty());
  EXPECT_TRUE(video_device_rules((root.path() / "missing").string(), sys.string()).empty());

  // Without the camera the program's rules name no video device.
  for (const auto& rule : sandbox_rules(false)) {
    EXPECT_FALSE(rule.path.starts_with("/dev/video")) << rule.path;
    EXPECT_FALSE(rule.path.starts_with("/sys/class/video4linux")) << rule.path;
  }
  for (const auto& rule : web_process_rules(program_folder(), false)) {
    EXPECT_FALSE(rule.path.starts_with("/dev/video")) << rule.path;
  }
}

}  // namespace
}  // namespace vk::app

namespace vk::app {
namespace {

std::string file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HelperStartTest, ConfinedProgramStartsTheCheckedCopyWithAClearedEnvironment) {
  // The "helper" is a copy of env(1): it prints the environment it was given and shows that the
  // program started from the checked descriptor runs outside the sandbox.
  const std::string image = file_bytes("/usr/bin/env");
  ASSERT_FALSE(image.empty());
  const std::string home = std::getenv("HOME");
  const int status = in_child([&] {
    setenv("SECRET_TOKEN", "must-not-leak", 1);
    if (!launcher::start()) return 10;
    apply_landlock_sandbox();
    auto placed = place_net_helper(
        {reinterpret_cast<const unsigned char*>(image.data()), image.size()}, "/nonexistent/app");
    if (!placed) return 11;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 12;
    auto pid = start_placed_helper(*placed, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    close(placed->fd);
    if (!pid) return 13;
    close(pid->pidfd);
    close(in[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    if (text.find("HOME=" + home + "\n") == std::string::npos) return 14;
    if (text.find("SECRET_TOKEN") != std::string::npos) return 15;
    if (text.find("PATH=") != std::string::npos) return 16;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vk::app
