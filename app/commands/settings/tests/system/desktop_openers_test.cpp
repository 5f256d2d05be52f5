// The desktop openers: the address checks, xdg-open taken from the trusted folder and started
// outside the sandbox, and the vault's file shown through a fake file manager on a private
// session bus, with the folder handed to xdg-open when no file manager answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/rigs/lock_fixture.hpp"
#include "tests/rigs/stub_programs.hpp"
#include "settings/settings_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app::test {
namespace {

namespace fs = std::filesystem;

// Started while the test process has one thread; programs run through it are not confined.
const bool g_launcher = launcher::start();

// A private session bus with the fake file manager on it (when `with_file_manager`).
class PrivateSessionBus {
 public:
  PrivateSessionBus(const fs::path& folder, bool with_file_manager) : record_(folder / "shown") {
    const auto socket = folder / "bus";
    const auto config = folder / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    address_ = "unix:path=" + socket.string();
    daemon_ = start({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, false);
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket)) return;
    if (with_file_manager) {
      fake_ = start({VK_FAKE_FILE_MANAGER, address_, record_.string()}, true);
      if (fake_ <= 0) return;
    }
    ok_ = true;
  }
  ~PrivateSessionBus() {
    for (pid_t pid : {fake_, daemon_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::vector<std::string> shown() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static pid_t start(const std::vector<std::string>& argv, bool wait_ready) {
    int out[2] = {-1, -1};
    if (wait_ready && pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      if (wait_ready) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (!wait_ready) return pid;
    close(out[1]);
    std::string seen;
    char c;
    while (seen.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
    close(out[0]);
    if (seen.find("ready\n") == std::string::npos) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  fs::path record_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t fake_ = -1;
  bool ok_ = false;
};

// Points the program's session bus at `address` for one test.
class SessionBusAddress {
 public:
  explicit SessionBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusAddress() {
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

std::string message_of(const std::pair<bool, json>& answer) {
  if (answer.first) return "";
  if (answer.second.is_object()) return answer.second.value("message", std::string());
  return answer.second.dump();
}

TEST(ExternalUrlCheck, TableOfAddresses) {
  const std::string long_tail(2048 - std::string("https://example.com/").size(), 'a');
  struct Case {
    std::string text;
    std::string expected;  // the normalized address, or the validation text
    bool ok;
  };
  const Case cases[] = {
      {"https://Example.COM", "https://example.com/", true},
      {"https://example.com/a?b#c", "https://example.com/a?b#c", true},
      {"http://localhost", "http://localhost/", true},
      {"http://localhost:8080/x", "http://localhost:8080/x", true},
      {"http://127.0.0.1/", "http://127.0.0.1/", true},
      {"http://[::1]:3000/", "http://[::1]:3000/", true},
      {"http://[0:0::1]/", "http://[::1]/", true},
      {"HTTP://LOCALHOST", "http://localhost/", true},
      {"http://example.com", "Insecure http URLs are blocked. Use https.", false},
      {"http://127.0.0.2/", "Insecure http URLs are blocked. Use https.", false},
      {"http://localhost.example.com/", "Insecure http URLs are blocked. Use https.", false},
      {"ftp://example.com/", "Only https URLs are allowed", false},
      {"file:///etc/passwd", "Only https URLs are allowed", false},
      {"javascript:alert(1)", "URL must include a host", false},
      {"mailto:someone@example.com", "URL must include a host", false},
      {"https://user@example.com/", "URLs with embedded credentials are not allowed", false},
      {"https://:secret@example.com/", "URLs with embedded credentials are not allowed", false},
      {"https://user:secret@example.com/", "URLs with embedded credentials are not allowed", false},
      {"not a url", "Invalid URL format", false},
      {"https://", "Invalid URL format", false},
      {std::string("https://exa\0mple.com/", 21), "Invalid URL", false},
      {"https://example.com/" + long_tail, "https://example.com/" + long_tail, true},
      {"https://example.com/" + long_tail + "a", "Invalid URL", false},
  };
  for (const auto& c : cases) {
    auto url = validate_external_url(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(url->href(), c.expected) << c.text;
    } else {
      EXPECT_EQ(url.error().kind(), AppError::Kind::Validation) << c.text;
      EXPECT_EQ(url.error().text(), c.expected) << c.text;
    }
  }
}

TEST(ExternalUrlCheck, FileUrlEscapesEachComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a b/#pic, 1.png", "file:///home/a%20b/%23pic,%201.png"},
      {"/x/\"<>?\\`{}%", "file:///x/%22%3C%3E%3F%5C%60%7B%7D%25"},
      {"/t/\x01\x7f\xc3\xa9", "file:///t/%01%7F%C3%A9"},
      {"/plain/name.png", "file:///plain/name.png"},
      {"/a//b/", "file:///a/b"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(file_url_of_path(path), url) << path;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_launcher);
    if (!stubs.usable()) GTEST_SKIP() << "stub programs need a root-owned private folder";
  }
  StubPrograms stubs;
  Program p;
};

TEST_F(OpenerTest, AddressesReachXdgOpenOnlyAfterTheirChecks) {
  stubs.add("xdg-open");
  // Locked: the guarded openers refuse, the updates page still opens.
  EXPECT_EQ(message_of(p.call("open_external_url", {{"url", "https://example.com"}})),
            "Validation error: Not authenticated. Please log in first.");
  EXPECT_EQ(message_of(p.call("open_first_party_url", {{"url", "https://vornakite.com"}})),
            "Validation error: Not authenticated. Please log in first.");
  EXPECT_TRUE(p.call("open_updates_page", {{"locale", "de"}}).first);
  p.unlock();
  struct Case {
    const char* command;
    json args;
    std::string error;  // empty: opened
    std::string handed_on;
  };
  const Case cases[] = {
      {"open_updates_page", {{"locale", "en"}}, "", "https://vornakite.com/en/updates.html"},
      {"open_updates_page", {{"locale", "DE"}}, "", "https://vornakite.com/en/updates.html"},
      {"open_updates_page", {{"locale", "de "}}, "", "https://vornakite.com/en/updates.html"},
      {"open_updates_page", {{"locale", ""}}, "", "https://vornakite.com/en/updates.html"},
      {"open_first_party_url", {{"url", "https://DOCS.VornaKite.COM/help"}}, "",
       "https://docs.vornakite.com/help"},
      {"open_first_party_url", {{"url", "https://vornakite.com"}}, "", "https://vornakite.com/"},
      {"open_first_party_url", {{"url", "https://evilvornakite.com/"}},
       "Validation error: Only first-party VornaKite URLs are allowed", ""},
      {"open_first_party_url", {{"url", "https://vornakite.com.example.org/"}},
       "Validation error: Only first-party VornaKite URLs are allowed", ""},
      {"open_first_party_url", {{"url", "http://vornakite.com/"}},
       "Validation error: Insecure http URLs are blocked. Use https.", ""},
      {"open_external_url", {{"url", "https://Example.com"}}, "", "https://example.com/"},
      {"open_external_url", {{"url", "http://[::1]:8080/a b"}}, "", "http://[::1]:8080/a%20b"},
      {"open_external_url", {{"url", "https://example.com/; rm -rf ~"}}, "",
       "https://example.com/;%20rm%20-rf%20~"},
      {"open_external_url", {{"url", "ftp://example.com"}},
       "Validation error: Only https URLs are allowed", ""},
      {"open_external_url", {{"url", "https://u:p@example.com"}},
       "Validation error: URLs with embedded credentials are not allowed", ""},
      {"open_external_url", {{"url", "https://example.com/" + std::string(2030, 'a')}},
       "Validation error: Invalid URL", ""},
  };
  for (const auto& c : cases) {
    stubs.clear();
    auto answer = p.call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.first) << c.command << " " << c.args.dump() << " " << answer.second;
      EXPECT_TRUE(answer.second.is_null());
      const auto lines = stubs.lines();
      ASSERT_EQ(lines.size(), 1u) << c.args.dump();
      EXPECT_EQ(lines[0], "xdg-open 1|" + c.handed_on + " readable");
    } else {
      EXPECT_EQ(message_of(answer), c.error) << c.args.dump();
      EXPECT_TRUE(stubs.lines().empty()) << c.args.dump();
    }
  }
  // A missing or wrongly typed argument is the argument error; nothing is started.
  stubs.clear();
  auto bad = p.call("open_external_url", {{"url", 5}});
  EXPECT_FALSE(bad.first);
  EXPECT_TRUE(bad.second.is_string());
  EXPECT_FALSE(p.call("open_updates_page", json::object()).first);
  EXPECT_TRUE(stubs.lines().empty());
}

TEST_F(OpenerTest, XdgOpenFailuresAreReported) {
  p.unlock();
  // Not installed in the trusted folder: the start fails.
  auto missing = p.call("open_external_url", {{"url", "https://example.com"}});
  EXPECT_EQ(missing.second.value("code", ""), "IO_ERROR");
  EXPECT_EQ(message_of(missing), "Filesystem error");
  auto direct = open_with_xdg_open("https://example.com/");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().text().starts_with("Failed to start browser: ")) << direct.error().text();
  // Installed but failing.
  stubs.add("xdg-open", 3);
  auto failed = p.call("open_external_url", {{"url", "https://example.com"}});
  EXPECT_EQ(failed.second.value("code", ""), "INTERNAL_ERROR");
  EXPECT_EQ(stubs.lines().size(), 1u);
  direct = open_with_xdg_open("https://example.com/");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "Failed to open URL");
}

TEST_F(OpenerTest, XdgOpenRunsOutsideTheSandbox) {
  stubs.add("xdg-open");
  // In a confined child the stub, started through the launcher, still reads what the child may
  // not.
  const pid_t pid = fork();
  if (pid == 0) {
    apply_landlock_sandbox();
    if (::open("/etc/hostname", O_RDONLY | O_CLOEXEC) >= 0) _exit(11);
    _exit(open_with_xdg_open("https://example.com/") ? 0 : 12);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stubs.lines(), std::vector<std::string>{"xdg-open 1|https://example.com/ readable"});
}

class RevealTest : public OpenerTest {
 protected:
  void set_picture(const std::string& path) {
    (void)p.state->session.with([&](std::optional<LoginSession>& s) {
      s.emplace();
      s->path.emplace(path);
    });
  }
  void set_container(const std::string& path) {
    (void)p.state->hidden_vault_session.with([&](std::optional<HiddenVaultSession>& s) {
      s.emplace();
      s->container_path.assign(path.begin(), path.end());
    });
  }
  vk::test::TempDir dir;
};

TEST_F(RevealTest, FileManagerGetsOneUrlWhateverThePathHolds) {
  const fs::path folder = dir / "my vault #1, x";
  fs::create_directories(folder);
  const fs::path picture = folder / "#pic, a.png";
  std::ofstream(picture) << "x";
  vk::test::TempDir bus_folder;
  PrivateSessionBus bus(bus_folder.path(), true);
  ASSERT_TRUE(bus.ok());
  SessionBusAddress use(bus.address());
  stubs.add("xdg-open");
  p.unlock();

  EXPECT_EQ(message_of(p.call("reveal_active_vault_in_file_manager")),
            "Validation error: No active vault path available");
  // Shown through a link: the canonical path reaches the file manager.
  fs::create_symlink(picture, dir / "link.png");
  set_picture((dir / "link.png").string());
  auto answer = p.call("reveal_active_vault_in_file_manager");
  EXPECT_TRUE(answer.first) << answer.second;
  const std::string canonical = fs::canonical(picture).string();
  const std::string url = file_url_of_path(canonical);
  EXPECT_TRUE(url.ends_with("/my%20vault%20%231,%20x/%23pic,%20a.png")) << url;
  EXPECT_EQ(bus.shown(), (std::vector<std::string>{"item " + url, "startup []"}));
  EXPECT_TRUE(stubs.lines().empty());

  // A hidden vault open: its container is shown, not the login picture.
  const fs::path container = dir / "hidden.vkc";
  std::ofstream(container) << "c";
  set_container(container.string());
  EXPECT_TRUE(p.call("reveal_active_vault_in_file_manager").first);
  EXPECT_EQ(bus.shown().size(), 4u);
  EXPECT_EQ(bus.shown()[2], "item " + file_url_of_path(fs::canonical(container).string()));
  // Moved away meanwhile.
  fs::remove(container);
  EXPECT_EQ(message_of(p.call("reveal_active_vault_in_file_manager")),
            "Validation error: Active vault path no longer exists");
  EXPECT_EQ(bus.shown().size(), 4u);
  EXPECT_TRUE(stubs.lines().empty());
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderGoesToXdgOpen) {
  const fs::path folder = dir / "a b#c";
  fs::create_directories(folder);
  std::ofstream(folder / "pic.png") << "x";
  set_picture((folder / "pic.png").string());
  p.unlock();
  const std::string canonical_folder = fs::canonical(folder).string();
  {
    // A bus without the file manager.
    vk::test::TempDir bus_folder;
    PrivateSessionBus bus(bus_folder.path(), false);
    ASSERT_TRUE(bus.ok());
    SessionBusAddress use(bus.address());
    stubs.add("xdg-open");
    EXPECT_TRUE(p.call("reveal_active_vault_in_file_manager").first);
    EXPECT_EQ(stubs.lines(),
              std::vector<std::string>{"xdg-open 1|" + canonical_folder + " readable"});
  }
  // No bus at all, and xdg-open failing.
  SessionBusAddress none("unix:path=/nonexistent/bus");
  stubs.clear();
  stubs.add("xdg-open", 1);
  auto failed = p.call("reveal_active_vault_in_file_manager");
  EXPECT_EQ(failed.second.value("code", ""), "INTERNAL_ERROR");
  EXPECT_EQ(stubs.lines().size(), 1u);
}

TEST_F(RevealTest, LockedVaultIsRefused) {
  stubs.add("xdg-open");
  EXPECT_EQ(message_of(p.call("reveal_active_vault_in_file_manager")),
            "Validation error: Not authenticated. Please log in first.");
  EXPECT_TRUE(stubs.lines().empty());
}

}  // namespace
}  // namespace vk::app::test
