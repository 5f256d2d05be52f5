#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/setup.hpp"
#include "vk/build_info.hpp"
#include "vk/walletnet/responses.hpp"
#include "vk/test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vk::app;
using vk::walletnet::Request;

namespace {

// The launcher must be forked while the process still has one thread; like the program, the
// tests ignore SIGPIPE so that a write to a dead helper fails instead of ending the process.
const bool g_launcher = [] {
  const bool started = launcher::start();
  signal(SIGPIPE, SIG_IGN);
  return started;
}();

std::string hex_digest_of(const fs::path& file) {
  const auto bytes = vk::test::read_file(file);
  const auto digest =
      helper_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return vk::test::to_hex(std::vector<std::uint8_t>(digest.begin(), digest.end()));
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         (line[close_paren + 2] == 'Z' || line[close_paren + 2] == 'X');
}

class NetHelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_launcher); }

  // A private copy of a helper program, mode 0700, with the options that pin it.
  fs::path install(const char* program, const std::string& mode = "") {
    const fs::path target = dir_ / "vornakite-net-helper";
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0700);
    if (!mode.empty()) std::ofstream(target.string() + ".mode") << mode << "\n";
    options_.build_id = std::string(vk::build::kBuildId);
    options_.pinned_digest_hex = hex_digest_of(target);
    options_.shutdown_grace = std::chrono::milliseconds(100);
    return target;
  }

  vk::test::TempDir dir_;
  NetHelperClientOptions options_;
};

TEST_F(NetHelperClientTest, RealHelperGreetsWithThisBuildAndItsOwnDigest) {
  const auto path = install(VK_NET_HELPER);
  auto client = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(client) << client.error();
  auto data = (*client)->helper_request(Request::hello());
  ASSERT_TRUE(data) << data.error();
  auto hello = vk::walletnet::read_net_helper_hello(*data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ipc_version, 2u);
  EXPECT_EQ(hello->build_id, vk::build::kBuildId);
  EXPECT_EQ(hello->build_id.size(), 29u);
  const std::string b3sum = run_command("b3sum --no-names " + path.string());
  EXPECT_EQ(hello->self_blake3_hex + "\n", b3sum);
  // Handshake (id 1) and this request (id 2): the counter moves on per frame.
  EXPECT_EQ((*client)->next_request_id(), 3u);
  // A request the helper refuses is answered with a failure, not a broken channel (the address
  // is checked before any endpoint is asked).
  vk::walletnet::Request balances{vk::walletnet::Action::WalletBalances,
                                  vk::walletnet::WalletBalancesRequest{1, {"0x0"}}};
  auto refused = (*client)->helper_request(balances);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid address: invalid input: address is not 20 hex-encoded bytes");
}

TEST_F(NetHelperClientTest, IdentityRefusals) {
  const auto path = install(VK_NET_HELPER);
  auto refusal = [&](const fs::path& p) {
    auto r = verify_helper_identity(p.string(), options_.pinned_digest_hex);
    if (r) close(r->fd);
    return r ? std::string("accepted") : r.error();
  };
  EXPECT_EQ(refusal(path), "accepted");
  EXPECT_EQ(refusal("relative/helper"), "net-helper identity: path is not absolute");
  EXPECT_EQ(refusal(dir_ / "absent"), "net-helper identity: helper missing");

  const fs::path link = dir_ / "link";
  fs::create_symlink(path, link);
  EXPECT_EQ(refusal(link), "net-helper identity: helper is a symlink");
  EXPECT_EQ(refusal(dir_.path()), "net-helper identity: helper is not a regular file");

  chmod(path.c_str(), 0720);
  EXPECT_EQ(refusal(path), "net-helper identity: helper writable by group or world");
  chmod(path.c_str(), 0702);
  EXPECT_EQ(refusal(path), "net-helper identity: helper writable by group or world");
  chmod(path.c_str(), 0700);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    EXPECT_EQ(refusal(path), "net-helper identity: helper owned by another user");
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(refusal(path), "accepted") << "root's files are accepted";
  }

  // A world-writable folder without the sticky bit anywhere above the file.
  const fs::path open_dir = dir_ / "open";
  fs::create_directories(open_dir / "inner");
  const fs::path nested = open_dir / "inner" / "vornakite-net-helper";
  fs::copy_file(path, nested);
  chmod(nested.c_str(), 0700);
  chmod(open_dir.c_str(), 0777);
  EXPECT_EQ(refusal(nested), "net-helper identity: helper path is world-writable");
  chmod(open_dir.c_str(), 01777);
  EXPECT_EQ(refusal(nested), "accepted") << "a sticky world-writable folder (as /tmp) passes";
  chmod(open_dir.c_str(), 0755);

  // One flipped byte.
  auto bytes = vk::test::read_file(path);
  bytes[bytes.size() / 2] ^= 0x01;
  vk::test::write_file(path, bytes);
  chmod(path.c_str(), 0700);
  EXPECT_EQ(refusal(path), "net-helper identity: helper is not the packaged one");
  EXPECT_EQ(verify_helper_identity(path.string(), "").error(),
            "net-helper identity: pinned helper digest malformed");
  EXPECT_EQ(verify_helper_identity(path.string(), std::string(64, 'g')).error(),
            "net-helper identity: pinned helper digest malformed");
}

// Any program of the user can make the placed file writable and rewrite it after the check:
// what was checked is what runs.
TEST_F(NetHelperClientTest, RewritingTheFileAfterTheCheckChangesNothingThatRuns) {
  const auto path = install(VK_NET_HELPER);
  const auto original = vk::test::read_file(path);
  auto examined = verify_helper_identity(path.string(), options_.pinned_digest_hex);
  ASSERT_TRUE(examined) << examined.error();
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  {
    const int out = open(path.c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    const std::string replacement = "#!/bin/sh\necho replaced\n";
    ASSERT_EQ(pwrite(out, replacement.data(), replacement.size(), 0),
              static_cast<ssize_t>(replacement.size()));
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(replacement.size())), 0);
    close(out);
  }
  // The examined descriptor still holds the checked bytes and refuses every change.
  std::vector<std::uint8_t> held(original.size() + 1);
  EXPECT_EQ(pread(examined->fd, held.data(), held.size(), 0), static_cast<ssize_t>(original.size()));
  held.resize(original.size());
  EXPECT_EQ(held, original);
  const std::string byte = "x";
  EXPECT_LT(pwrite(examined->fd, byte.data(), 1, 0), 0);
  EXPECT_NE(ftruncate(examined->fd, 0), 0);
  // And it runs: the started helper greets with the checked bytes' digest.
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto started = start_placed_helper(PlacedHelper{path.string(), examined->fd}, in[0], out[1]);
  close(examined->fd);
  close(in[0]);
  close(out[1]);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(vk::test::read_file("/proc/" + std::to_string(started->pid) + "/exe"), original);
  close(in[1]);  // the helper ends when its input closes
  char buffer[64];
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  if (started->pidfd >= 0) close(started->pidfd);
}

TEST_F(NetHelperClientTest, KilledHelperRestartsUntilTheBudgetIsSpent) {
  const auto path = install(VK_NET_HELPER);
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(started) << started.error();
  auto& client = **started;
  for (int death = 1; death <= 3; ++death) {
    const pid_t before = client.pid();
    ASSERT_EQ(kill(before, SIGKILL), 0);
    for (int i = 0; i < 100 && !client.helper_exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto data = client.helper_request(Request::hello());
    ASSERT_TRUE(data) << "death " << death << ": " << data.error();
    EXPECT_NE(client.pid(), before);
    EXPECT_EQ(client.respawn_budget(), 3 - death);
  }
  ASSERT_EQ(kill(client.pid(), SIGKILL), 0);
  for (int i = 0; i < 100 && !client.helper_exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int again = 0; again < 2; ++again) {
    auto data = client.helper_request(Request::hello());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "net-helper respawn budget exhausted");
  }
}

TEST_F(NetHelperClientTest, SilentHelperMissesTheDeadlineAndIsKilled) {
  const auto path = install(VK_FAKE_NET_HELPER, "silent");
  // The deadline also bounds the start's greeting and the hellos, which a loaded machine may take
  // seconds to answer; the silent request misses any deadline, so a long one costs only time.
  options_.request_deadline = std::chrono::seconds(10);
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(started) << started.error();
  auto& client = **started;
  const pid_t first = client.pid();
  auto data = client.helper_request(Request::hello());
  ASSERT_TRUE(data) << "the stand-in answers hellos";
  vk::walletnet::Request balances{vk::walletnet::Action::WalletBalances,
                                  vk::walletnet::WalletBalancesRequest{1, {"0x0"}}};
  auto silent = client.helper_request(balances);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "net-helper deadline exceeded");
  EXPECT_TRUE(client.helper_exited());
  EXPECT_TRUE(process_gone(first));
  // The next request starts it again.
  EXPECT_TRUE(client.helper_request(Request::hello()));
  EXPECT_NE(client.pid(), first);
}

TEST_F(NetHelperClientTest, AnotherIdKillsTheHelper) {
  const auto path = install(VK_FAKE_NET_HELPER, "wrong-id");
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(started) << started.error();
  vk::walletnet::Request balances{vk::walletnet::Action::WalletBalances,
                                  vk::walletnet::WalletBalancesRequest{1, {"0x0"}}};
  auto data = (*started)->helper_request(balances);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "net-helper protocol: unexpected frame");
  EXPECT_TRUE((*started)->helper_exited());
}

TEST_F(NetHelperClientTest, HandshakeRefusals) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"id0", "net-helper protocol: unexpected frame"},
      {"version3", "net-helper handshake: IPC version mismatch"},
      {"build", "net-helper handshake: helper from another build"},
      {"magic", "net-helper protocol: frame magic mismatch"},
  };
  for (const auto& c : cases) {
    const auto path = install(VK_FAKE_NET_HELPER, c.mode);
    auto started = NetHelperProcessClient::start(path.string(), options_);
    ASSERT_FALSE(started) << c.mode;
    EXPECT_EQ(started.error(), c.text);
  }
  // A helper that is not the examined file: pin the real helper's digest, run the stand-in's.
  const auto path = install(VK_FAKE_NET_HELPER, "");
  options_.pinned_digest_hex = std::string(64, '0');
  auto wrong = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "net-helper identity: helper is not the packaged one");
}

TEST_F(NetHelperClientTest, AFailedWriteRespawnsOnceAndWritesAgainUnderANewId) {
  const auto path = install(VK_FAKE_NET_HELPER, "deaf-once");
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(started) << started.error();
  auto& client = **started;
  const pid_t deaf = client.pid();
  EXPECT_FALSE(client.helper_exited()) << "the deaf helper still runs; only its input is closed";
  vk::walletnet::Request balances{vk::walletnet::Action::WalletBalances,
                                  vk::walletnet::WalletBalancesRequest{1, {"0x0"}}};
  auto data = client.helper_request(balances);
  ASSERT_TRUE(data) << data.error();
  EXPECT_NE(client.pid(), deaf);
  EXPECT_EQ(client.respawn_budget(), 2);
  // Ids: hello 1, the failed write 2, the new helper's hello 3, the write again 4.
  EXPECT_EQ(client.next_request_id(), 5u);
  EXPECT_TRUE(process_gone(deaf));
}

TEST_F(NetHelperClientTest, IdsWrapToOneAndNeverZero) {
  const auto path = install(VK_NET_HELPER);
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_TRUE(started) << started.error();
  (*started)->set_next_request_id(0xFFFFFFFFu);
  EXPECT_TRUE((*started)->helper_request(Request::hello()));
  EXPECT_EQ((*started)->next_request_id(), 1u);
  EXPECT_TRUE((*started)->helper_request(Request::hello()));
  EXPECT_EQ((*started)->next_request_id(), 2u);
}

TEST_F(NetHelperClientTest, HelperDiesWithItsParent) {
  const auto path = install(VK_NET_HELPER);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    // A program of its own: its launcher, its helper, then it ends without shutting down.
    close(report[0]);
    if (!launcher::start()) _exit(2);
    auto client = NetHelperProcessClient::start(path.string(), options_);
    if (!client) _exit(3);
    const pid_t pid = (*client)->pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(4);
    _exit(0);
  }
  close(report[1]);
  pid_t helper = -1;
  ASSERT_EQ(read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(helper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(NetHelperClientTest, DroppingTheClientStopsTheHelper) {
  const auto path = install(VK_NET_HELPER);
  pid_t pid;
  {
    auto started = NetHelperProcessClient::start(path.string(), options_);
    ASSERT_TRUE(started) << started.error();
    pid = (*started)->pid();
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(hash_own_executable().has_value());
}

// A helper that cannot confine itself (here its call filter fails, through the test options of
// net.json, which reach a helper the program starts) answers its hello with the failure: the
// client does not start, and the program's own start leaves the helper slot empty, so every
// caller reports the helper unavailable.
TEST_F(NetHelperClientTest, AHelperThatCannotConfineItselfIsNotUsed) {
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "vornakite-test";
  fs::create_directories(config);
  std::ofstream(config / "net.json") << R"({"helper_options":["--fail-layer=filter"]})";
  const auto path = install(VK_NET_HELPER);
  auto started = NetHelperProcessClient::start(path.string(), options_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::string(vk::walletnet::kNotConfinedText) + " (filter)");

  ASSERT_FALSE(net_helper_image().empty());
  AppState state;
  start_stored_net_helper(state);
  auto slot = lock_net_helper_client(state);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot) << "a helper that serves nothing was stored";
  fs::remove(config / "net.json");
}

}  // namespace
