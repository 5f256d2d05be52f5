// The real vornakite-net-helper program as the tests run it: a child of the test on two pipes,
// with the test's network configuration, as root or as a plain user (uid and gid 65534), with
// the test options of test builds (--without-landlock, --probe ...) in front of its arguments.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/walletnet/frame.hpp"

namespace vk::test {

inline constexpr uid_t kPlainUser = 65534;

// Who runs the helper and with which of its file layers.
struct HelperRunAs {
  bool plain_user = false;
  bool without_landlock = false;
  // The --fail-layer that has the kernel refuse the helper namespaces ("namespaces" or
  // "user-namespaces"), so that Landlock is its only file layer; empty for none.
  std::string refused_namespaces;
  [[nodiscard]] std::string name() const {
    return std::string(plain_user ? "plain user" : "root") +
           (without_landlock ? ", without Landlock" : ", Landlock where the kernel has it") +
           (refused_namespaces.empty() ? "" : ", no " + refused_namespaces);
  }
};

// Every way the tests run the helper: as root and, where the test runs as root, as a plain user,
// each with Landlock and with the layer that stands in for it.
inline std::vector<HelperRunAs> helper_run_modes() {
  std::vector<HelperRunAs> modes;
  for (const bool plain : {false, true}) {
    if (plain && geteuid() != 0) continue;
    for (const bool without : {false, true}) modes.push_back({plain, without});
  }
  return modes;
}

// The same, and where the kernel has Landlock, each user with Landlock alone: the kernel refusing
// every namespace, or user namespaces only.
inline std::vector<HelperRunAs> helper_run_modes_with_landlock_alone() {
  auto modes = helper_run_modes();
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) < 1) return modes;
  for (const bool plain : {false, true}) {
    if (plain && geteuid() != 0) continue;
    for (const char* refused : {"namespaces", "user-namespaces"})
      modes.push_back({plain, false, refused});
  }
  return modes;
}

struct HelperFrame {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  std::string body;
};

// A folder the plain user may read: a copy of net.json (and of the trust anchor it names) for
// a helper that runs as that user, whose own configuration folder the test's is not.
class PlainUserConfig {
 public:
  // `config_home` holds vornakite-test/net.json.
  explicit PlainUserConfig(const std::filesystem::path& config_home) {
    namespace fs = std::filesystem;
    char name[] = "/tmp/vornakite-helper-user-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    root_ = name;
    chmod(root_.c_str(), 0755);
    const fs::path dir = root_ / "vornakite-test";
    fs::create_directories(dir);
    std::ifstream in(config_home / "vornakite-test" / "net.json");
    if (in) {
      auto config = nlohmann::json::parse(in);
      if (config.contains("ca_file")) {
        fs::copy_file(config["ca_file"].get<std::string>(), dir / "ca.pem",
                      fs::copy_options::overwrite_existing);
        config["ca_file"] = (dir / "ca.pem").string();
      }
      std::ofstream(dir / "net.json") << config.dump();
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      (void)!chown(entry.path().c_str(), kPlainUser, kPlainUser);
    (void)!chown(root_.c_str(), kPlainUser, kPlainUser);
  }
  ~PlainUserConfig() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  PlainUserConfig(const PlainUserConfig&) = delete;
  PlainUserConfig& operator=(const PlainUserConfig&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// In a child of the caller: the helper program `program` on `in` and `out` as its standard input
// and output, as `as` (with the options that stand for its layers in front of `options`) and with
// XDG_CONFIG_HOME=`config_home`. Never returns.
[[noreturn]] inline void exec_helper(const char* program, const HelperRunAs& as,
                                     const std::string& config_home,
                                     std::vector<std::string> options, int in, int out) {
  if (as.without_landlock) options.insert(options.begin(), "--without-landlock");
  if (!as.refused_namespaces.empty())
    options.insert(options.begin(), "--fail-layer=" + as.refused_namespaces);
  std::vector<std::string> args{program};
  args.insert(args.end(), options.begin(), options.end());
  const std::string env_config = "XDG_CONFIG_HOME=" + config_home;
  const std::string env_home = "HOME=" + config_home;
  dup2(in, 0);
  dup2(out, 1);
  if (as.plain_user) {
    if (setgroups(0, nullptr) != 0 || setgid(kPlainUser) != 0 || setuid(kPlainUser) != 0)
      _exit(126);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(env_config.c_str()), const_cast<char*>(env_home.c_str()),
                  nullptr};
  execve(program, argv.data(), envp);
  _exit(127);
}

class HelperProcess {
 public:
  // Starts `program` with `options` in front of its arguments and XDG_CONFIG_HOME=`config_home`.
  HelperProcess(const char* program, const HelperRunAs& as, const std::string& config_home,
                std::vector<std::string> options = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) exec_helper(program, as, config_home, std::move(options), in[0], out[1]);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~HelperProcess() {
    close_input();
    if (output_ >= 0) close(output_);
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  bool send(std::uint32_t id, std::string_view body) {
    return input_ >= 0 && vk::walletnet::write_ipc_frame(input_, id, body).empty();
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The next frame; nothing at the end of the helper's output.
  std::optional<HelperFrame> read_frame() {
    std::array<std::uint8_t, vk::walletnet::kHeaderSize> header{};
    if (output_ < 0 || !vk::walletnet::read_exact_fd(output_, header)) return std::nullopt;
    const auto h = vk::walletnet::decode_header(header);
    std::vector<std::uint8_t> body(h.length);
    if (h.length > 0 && !vk::walletnet::read_exact_fd(output_, body)) return std::nullopt;
    return HelperFrame{h.kind, h.id(), std::string(body.begin(), body.end())};
  }
  // One request and its one reply body (empty when the helper answered with no reply frame).
  std::string exchange(std::uint32_t id, std::string_view body) {
    if (!send(id, body)) return "(not sent)";
    const auto frame = read_frame();
    if (!frame) return "(no answer)";
    if (frame->id != id || frame->kind != 2) return "(unexpected frame)";
    return frame->body;
  }
  // Everything the helper still writes, until it closes its output.
  std::string rest() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; output_ >= 0 && (n = read(output_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The wait status once the helper has ended.
  int wait() {
    if (!status_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

}  // namespace vk::test
