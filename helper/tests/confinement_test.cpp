// The helper program confined: what code a crafted answer took over would try from inside it
// (its test switch --probe), as root and as a plain user, with each file layer; and a helper
// whose confinement fails serving nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.hpp"
#include "vk/test/temp_dir.hpp"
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

}  // namespace
