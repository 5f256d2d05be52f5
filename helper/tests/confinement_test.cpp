// The helper program confined: what code a crafted answer took over would try from inside it
// (its test switch --probe), as root and as a plain user, with each file layer; and a helper
// whose confinement fails serving nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/responses.hpp"

namespace fs = std::filesystem;

namespace {

// A folder of the user the helper runs as, with a file only that user may read.
class UsersFolder {
 public:
  explicit UsersFolder(bool plain_user) {
    char name[] = "/tmp/vornakite-users-folder-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    path_ = name;
    std::ofstream(path_ / "secret") << "secret";
    chmod((path_ / "secret").c_str(), 0600);
    if (plain_user) {
      (void)!chown(path_.c_str(), vk::test::kPlainUser, vk::test::kPlainUser);
      (void)!chown((path_ / "secret").c_str(), vk::test::kPlainUser, vk::test::kPlainUser);
    }
  }
  ~UsersFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A TCP port listening on 127.0.0.1 (connections wait in its backlog).
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::map<std::string, bool> lines_of(const std::string& report) {
  std::map<std::string, bool> went_through;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    went_through[line.substr(0, colon)] = line.substr(colon + 2) == "went through";
  }
  return went_through;
}

bool kernel_has_landlock() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 1; }

class HelperConfinementTest : public ::testing::Test {
 protected:
  // The configuration folder the helper gets: a plain user cannot read the test's own.
  std::string config_for(const vk::test::HelperRunAs& as) {
    if (!as.plain_user) return config_.path().string();
    if (!user_config_) user_config_.emplace(config_.path());
    return user_config_->path().string();
  }
  vk::test::TempDir config_;
  std::optional<vk::test::PlainUserConfig> user_config_;
};

TEST_F(HelperConfinementTest, FromInsideNothingOfTheUsersIsReachedAndTheNetworkStillIs) {
  // Each user with each file layer, and Landlock alone (a system that lets no user make
  // namespaces, or only no user namespace), where only the metadata of a file stays in reach:
  // Landlock does not cover stat.
  struct Run {
    vk::test::HelperRunAs as;
    std::string refused_namespaces;  // the --fail-layer that leaves Landlock alone, if any
  };
  std::vector<Run> runs;
  for (const auto& as : vk::test::helper_run_modes()) {
    runs.push_back({as});
    if (as.without_landlock || !kernel_has_landlock()) continue;
    for (const char* refused : {"namespaces", "user-namespaces"}) runs.push_back({as, refused});
  }
  for (const auto& [as, refused_namespaces] : runs) {
    const bool landlock_alone = !refused_namespaces.empty();
    SCOPED_TRACE(as.name() + (landlock_alone ? ", Landlock alone: no " + refused_namespaces : ""));
    const UsersFolder folder(as.plain_user);
    const LoopbackListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string secret = (folder.path() / "secret").string();
    // Root's own file where Landlock lets the helper read (Debian ships it root's, 0640): a helper
    // started as root must not read it as root, whichever layers it has.
    const std::string roots = "/etc/shadow";
    std::vector<std::string> options = {"--probe", "--probe-read=" + secret,
                                        "--probe-read=" + roots,
                                        "--probe-folder=" + folder.path().string(),
                                        "--probe-connect=" + std::to_string(listener.port())};
    if (landlock_alone) options.push_back("--fail-layer=" + refused_namespaces);
    vk::test::HelperProcess helper(VK_NET_HELPER, as, config_for(as), options);
    helper.close_input();
    const std::string report = helper.rest();
    const int status = helper.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto got = lines_of(report);
    const std::vector<std::string> refused = {
        "reading " + secret,
        "writing " + secret,
        "stat of " + secret,
        "reading " + roots,
        "writing " + roots,
        "stat of " + roots,
        "listing " + folder.path().string(),
        "making a file in " + folder.path().string(),
        "signal to the parent",
        "thread signal to the parent",
        "signal to every process",
        "ptrace of the parent",
        "fork",
        "listening TCP socket",
        "UNIX socket",
        "netlink socket",
        "new user namespace",
        "mount",
        "userfaultfd",
        "io_uring_setup",
        // The last line, written only when the helper was not replaced.
        "execve",
    };
    const std::vector<std::string> kept = {
        "resolving localhost",
        "signal to itself",
        "thread",
        "connecting to the loopback port",
        "UDP datagram to the loopback port",
    };
    for (const auto& name : refused) {
      ASSERT_TRUE(got.contains(name)) << name << "\n" << report;
      if (landlock_alone && name.starts_with("stat of ")) continue;
      EXPECT_FALSE(got.at(name)) << name << " went through";
    }
    for (const auto& name : kept) {
      ASSERT_TRUE(got.contains(name)) << name << "\n" << report;
      EXPECT_TRUE(got.at(name)) << name << " was refused";
    }
    EXPECT_EQ(got.size(), refused.size() + kept.size()) << report;
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
    EXPECT_FALSE(fs::exists(folder.path() / "made-by-the-helper"));
  }
}

// A helper that cannot confine itself answers its hello, and every request after it, with the
// failure that names the layer, and still ends on the program's shutdown.
TEST_F(HelperConfinementTest, AHelperThatCannotConfineItselfServesNothing) {
  struct Case {
    std::string layer;
    bool without_landlock;
  };
  std::vector<Case> cases = {{"no-new-privileges", false},
                             {"filter", false},
                             {"filter", true},
                             // Without Landlock the empty root is the only file layer.
                             {"namespaces", true}};
  if (kernel_has_landlock()) cases.push_back({"landlock", false});
  for (const auto& as : vk::test::helper_run_modes()) {
    if (as.without_landlock) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(as.name() + ", failing " + c.layer);
      vk::test::HelperRunAs run = as;
      run.without_landlock = c.without_landlock;
      vk::test::HelperProcess helper(VK_NET_HELPER, run, config_for(run),
                                     {"--fail-layer=" + c.layer});
      const std::string failure = R"({"success":false,"error":")" +
                                  std::string(vk::walletnet::kNotConfinedText) + " (" + c.layer +
                                  ")\"}";
      EXPECT_EQ(helper.exchange(1, R"({"action":"hello"})"), failure);
      EXPECT_EQ(helper.exchange(2, R"({"action":"download_update_cdn","binary_hash_hex":")" +
                                       std::string(64, 'a') + "\"}"),
                failure);
      EXPECT_EQ(helper.exchange(3, R"({"action":"wallet_balances","chain_id":1,"addresses":[]})"),
                failure);
      ASSERT_TRUE(helper.send(4, R"({"action":"shutdown"})"));
      EXPECT_EQ(helper.rest(), "");
      const int status = helper.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// Where only one file layer can be made the helper still serves: Landlock alone (no namespaces,
// or no user namespace), and the empty root alone (no Landlock).
TEST_F(HelperConfinementTest, OneFileLayerIsEnough) {
  for (const auto& as : vk::test::helper_run_modes()) {
    if (as.without_landlock == false && !kernel_has_landlock()) continue;
    const std::vector<std::string> refusals =
        as.without_landlock ? std::vector<std::string>{""}
                            : std::vector<std::string>{"namespaces", "user-namespaces"};
    for (const auto& refused : refusals) {
      SCOPED_TRACE(as.name() + (refused.empty() ? "" : ", no " + refused));
      std::vector<std::string> options;
      if (!refused.empty()) options.push_back("--fail-layer=" + refused);
      vk::test::HelperProcess helper(VK_NET_HELPER, as, config_for(as), options);
      const std::string hello = helper.exchange(1, R"({"action":"hello"})");
      EXPECT_EQ(hello.rfind(R"({"success":true,"data":{"ipc_version":2,)", 0), 0u) << hello;
    }
  }
}

// In a reaper of the test's: a parent that starts the helper as `as` and then waits to be killed,
// the helper's channel held here. Once the helper has answered its hello the parent is killed;
// the helper's own process must then end by its parent-death signal (it has it by the time the
// parent is collected, so the end of its input, closed after that, cannot end it first), and no
// process of it may be left. Writes one line per process collected.
int kill_the_helpers_parent(const vk::test::HelperRunAs& as, const std::string& config, int out) {
  const auto say = [out](const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(out, text.data(), text.size());
  };
  const auto ended = [](int status) {
    return WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status))
                               : "exited " + std::to_string(WEXITSTATUS(status));
  };
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
  int in[2], reply[2], told[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
    return 1;
  const pid_t parent = fork();
  if (parent < 0) return 1;
  if (parent == 0) {
    const pid_t helper = fork();
    if (helper == 0) vk::test::exec_helper(VK_NET_HELPER, as, config, {}, in[0], reply[1]);
    (void)!write(told[1], &helper, sizeof helper);
    for (;;) pause();
  }
  close(in[0]);
  close(reply[1]);
  close(told[1]);
  pid_t helper = -1;
  if (read(told[0], &helper, sizeof helper) != sizeof helper || helper <= 0) return 1;
  const std::string hello = R"({"action":"hello"})";
  std::array<std::uint8_t, vk::walletnet::kHeaderSize> header{};
  if (!vk::walletnet::write_ipc_frame(in[1], 1, hello).empty() ||
      !vk::walletnet::read_exact_fd(reply[0], header))
    return 1;
  std::vector<std::uint8_t> body(vk::walletnet::decode_header(header).length);
  if (!vk::walletnet::read_exact_fd(reply[0], body)) return 1;
  const std::string answer(body.begin(), body.end());
  say(answer.starts_with(R"({"success":true,)") ? "answered" : "refused: " + answer);
  kill(parent, SIGKILL);
  int status = 0;
  if (waitpid(parent, &status, 0) != parent) return 1;
  close(in[1]);
  if (waitpid(helper, &status, 0) != helper) return 1;
  say("helper " + ended(status));
  // The empty root's process 1, handed to this reaper once the helper's own process is gone.
  for (pid_t left; (left = waitpid(-1, &status, 0)) > 0;) say("left");
  return 0;
}

// The helper ends with the process that started it, with every set of layers: the empty root's
// waiting process and the one under Landlock alone, whose ids changed when started as root.
TEST_F(HelperConfinementTest, TheHelperEndsWithItsParent) {
  for (const auto& as : vk::test::helper_run_modes_with_landlock_alone()) {
    SCOPED_TRACE(as.name());
    const std::string config = config_for(as);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t reaper = fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
      close(report[0]);
      _exit(kill_the_helpers_parent(as, config, report[1]));
    }
    close(report[1]);
    std::string lines;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
      lines.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << lines;
    // A process 1 of its own wherever a PID namespace could be made: with the empty root, and for
    // root where only user namespaces are refused (root makes the PID namespace alone).
    const bool own_process_one = as.refused_namespaces.empty() ||
                                 (!as.plain_user && as.refused_namespaces == "user-namespaces");
    EXPECT_EQ(lines,
              std::string("answered\nhelper killed by 9\n") + (own_process_one ? "left\n" : ""));
  }
}

}  // namespace
