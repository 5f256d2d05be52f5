// The real vornakite-net-helper program over pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vk/build_info.hpp"
#include "vk/net_helper/loop.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/walletnet/frame.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::string output;
  int status = -1;
};

// Runs the helper with `input` on its standard input (closed afterwards) and collects its output
// and exit status. `close_output` closes the reading end at once (writes then fail).
Outcome run_helper(const std::vector<std::uint8_t>& input, const std::string& config_home,
                   bool close_output = false) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const std::string env_config = "XDG_CONFIG_HOME=" + config_home;
    char* envp[] = {const_cast<char*>(env_config.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(VK_NET_HELPER), nullptr};
    execve(VK_NET_HELPER, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (close_output) close(out[0]);
  signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  Outcome o;
  if (!close_output) {
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      o.output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
  }
  waitpid(pid, &o.status, 0);
  return o;
}

std::vector<std::uint8_t> request(std::uint32_t id, std::string_view body) {
  return vk::walletnet::encode_frame(vk::walletnet::FrameKind::Request, id, body);
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string b3sum(const char* path) {
  std::string out;
  if (FILE* p = popen((std::string("b3sum --no-names ") + path).c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out.substr(0, 64);
}

class HelperProgramTest : public ::testing::Test {
 protected:
  vk::test::TempDir config_;
};

TEST_F(HelperProgramTest, TwoHellosReportTheBuildAndTheFilesDigest) {
  const auto o =
      run_helper(request(1, R"({"action":"hello"})") + request(2, R"({"action":"hello"})"),
                 config_.path().string());
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(WEXITSTATUS(o.status), 0);
  const std::string data = R"({"success":true,"data":{"ipc_version":2,"build_id":")" +
                           std::string(vk::build::kBuildId) + R"(","self_blake3_hex":")" +
                           b3sum(VK_NET_HELPER) + "\"}}";
  const auto first = vk::walletnet::encode_frame(vk::walletnet::FrameKind::Reply, 1, data);
  const auto second = vk::walletnet::encode_frame(vk::walletnet::FrameKind::Reply, 2, data);
  EXPECT_EQ(o.output,
            std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));
}

TEST_F(HelperProgramTest, EndsQuietlyOnShutdownARefusedHeaderOrAClosedOutput) {
  const std::vector<std::uint8_t> bad_kind = {0x56, 0x4B, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& input :
       {request(1, R"({"action":"shutdown"})") + request(2, R"({"action":"hello"})"),
        bad_kind + request(2, R"({"action":"hello"})")}) {
    const auto o = run_helper(input, config_.path().string());
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
    EXPECT_TRUE(o.output.empty());
  }
  // Replies to a closed output fail; the helper goes on and ends at the end of its input.
  const auto closed =
      run_helper(request(1, R"({"action":"hello"})"), config_.path().string(), true);
  EXPECT_TRUE(WIFEXITED(closed.status) && WEXITSTATUS(closed.status) == 0) << closed.status;
}

TEST_F(HelperProgramTest, AClientThatCannotBeBuiltIsReportedUnderIdZero) {
  fs::create_directories(config_ / "vornakite-test");
  std::ofstream(config_ / "vornakite-test" / "net.json") << "{";
  const auto o = run_helper(request(1, R"({"action":"hello"})"), config_.path().string());
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
  ASSERT_GE(o.output.size(), 12u);
  EXPECT_EQ(o.output.substr(3, 5), std::string("\x02\0\0\0\0", 5)) << "kind 2, id 0";
  EXPECT_NE(o.output.find(R"({"success":false,"error":"test network configuration: )"),
            std::string::npos);
}

TEST(SelfHash, UnreadableExecutable) {
  auto hello = vk::net_helper::compute_self_hash("/nonexistent/self");
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error(), "cannot read own executable");
}

}  // namespace
