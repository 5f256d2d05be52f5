/*
 * Runs a Node server as a child process and lets a test steer it over HTTP on a loopback control
 * port. The constructor starts the server and waits for one line of JSON on its standard output,
 * kept in info_; the control calls need that start to have succeeded. The server's standard input
 * is a pipe whose write end stays open in stdin_fd_ until stop() closes it. Its standard error
 * goes to a log file in a temporary folder that is removed with the object.
 */
#include "vk/test/standin_maker.hpp"

#include "vk/test/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string find_node() {
  std::string found = find_program_on_path("node", "/usr/local/bin:/usr/bin:/bin");
  if (found.empty()) throw std::runtime_error("stand-in maker: node not found");
  return found;
}

std::filesystem::path default_config_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts: "/tmp/c" gives "/tmp/c/vornakite-test", while "c" or an empty
  // value falls through to HOME.
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "vornakite-test";
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw std::runtime_error("stand-in maker: neither XDG_CONFIG_HOME nor HOME");
  return std::filesystem::path(home) / ".config" / "vornakite-test";
}

// Reads one line from `fd` within `timeout`; empty when the child closed its output first.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Reads byte by byte so that nothing after the newline is consumed. A timeout, a read error and
  // a blank line also give an empty result, and a partial line is dropped.
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline can pass after the loop test, and poll takes a negative timeout as "wait
    // forever", hence the floor of 1 ms. A timeout or an interrupted poll goes back to the loop
    // test.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

StandinMaker::StandinMaker(Options options) {
  const std::filesystem::path source =
      std::filesystem::path(VK_TEST_SOURCE_DIR) / "tests" / "standin-maker";
  if (!std::filesystem::exists(source / "node_modules" / "@noble" / "ciphers")) {
    throw std::runtime_error("stand-in maker: its npm packages are missing: run scripts/setup");
  }
  // Created even when the caller names both folders, because the log lives here.
  own_dir_ = std::make_unique<TempDir>();
  if (options.state_dir.empty()) options.state_dir = own_dir_->path() / "state";
  if (options.config_dir.empty()) options.config_dir = default_config_dir();
  log_file_ = own_dir_->path() / "standin.log";

  const std::string node = find_node();
  std::ostringstream scale;
  scale << options.time_scale;
  std::vector<std::string> argv = {node,
                                   (source / "server.mjs").string(),
                                   "--state",
                                   options.state_dir.string(),
                                   "--config-dir",
                                   options.config_dir.string(),
                                   "--time-scale",
                                   scale.str(),
                                   "--exit-with-stdin"};
  // The pointers refer to the strings in argv, so argv must not change from here on. Building the
  // array before fork leaves the child nothing to allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // A start that hangs on a loaded machine is tried once more before the test fails.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("stand-in maker: pipe failed");
    }
    // Append mode keeps the first attempt's output when a second one runs, so the final error
    // shows both.
    const int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error("stand-in maker: cannot open its log");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("stand-in maker: fork failed");
    if (pid_ == 0) {
      // Linux sends this signal when the thread that forked ends, so the object must be built on a
      // thread that outlives the server.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal would ever come; a changed parent
      // pid reveals that case.
      if (getppid() != parent) _exit(127);
      // The copies made by dup2 lose the close-on-exec flag, so of the descriptors opened here
      // only 0, 1 and 2 reach the server.
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(log_fd, 2);
      execve(node.c_str(), args.data(), environ);
      _exit(127);
    }
    close(in[0]);
    // While this process held a write end, a dead server would not show as end of file and
    // read_line would wait its full 30 seconds.
    close(out[1]);
    close(log_fd);
    stdin_fd_ = in[1];
    const std::string line = read_line(out[0], std::chrono::seconds(30));
    close(out[0]);
    try {
      if (line.empty()) throw std::runtime_error("no ready line");
      // Malformed JSON throws here and is handled like a missing line or a false "ready": stop,
      // then try again.
      info_ = nlohmann::json::parse(line);
      if (!info_.value("ready", false)) throw std::runtime_error("not ready");
      return;
    } catch (const std::exception& e) {
      // The next attempt overwrites pid_ and stdin_fd_, and a throwing constructor runs no
      // destructor, so the child must be stopped here.
      stop();
      if (attempt == 2) {
        throw std::runtime_error(std::string("stand-in maker did not start (") + e.what() + "):\n" +
                                 logs());
      }
    }
  }
}

StandinMaker::~StandinMaker() {
  stop();
}

// Closing the pipe first lets the server see the end of its input before stop_child. Setting
// stdin_fd_ to -1 keeps a second call from closing a descriptor number that has been reused.
void StandinMaker::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  stop_child(pid_);
}

std::string StandinMaker::logs() const {
  return read_text_file(log_file_);
}

std::string StandinMaker::connect_to(int port) const {
  return api_host() + ":443:127.0.0.1:" + std::to_string(port == 0 ? api_port() : port);
}

void StandinMaker::point_config_at(int port) {
  // The ordered type keeps the other keys in their places when the file is written back. A missing
  // or malformed file makes parse throw before anything is changed.
  nlohmann::ordered_json config;
  {
    std::ifstream in(config_file());
    config = nlohmann::ordered_json::parse(in);
  }
  const std::string target = ":443:127.0.0.1:" + std::to_string(port);
  config["connect_to"] = {api_host() + target,
                          info_.at("download_host").get<std::string>() + target};
  // The temporary file sits beside the real one, so the rename replaces it in one step and a
  // reader sees the old or the new text, not half of one. Permissions are narrowed before the
  // rename so the final name does not appear with a wider mode.
  const std::filesystem::path temp = config_file().string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << config.dump(2) << "\n";
    if (!out) throw std::runtime_error("stand-in maker: cannot write " + temp.string());
  }
  std::filesystem::permissions(
      temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(temp, config_file());
}

// One request on a fresh connection to the control port (plain HTTP/1.1 on loopback).
nlohmann::json StandinMaker::control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in maker: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("stand-in maker: control port unreachable");
  }
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the test process.
    // A send may take only part of the request, hence the loop.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The request asks for "Connection: close", so end of file marks the end of the answer.
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  const auto split = answer.find("\r\n\r\n");
  // Only status 200 passes; even 204 is refused. An empty or cut-off answer fails the same test.
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || split == std::string::npos) {
    throw std::runtime_error("stand-in maker: control call " + path + " refused: " + answer);
  }
  // The body starts after the 4-byte blank-line mark and is parsed as it came, so it must be
  // plain, unchunked JSON and not empty, even for calls that drop the result.
  return nlohmann::json::parse(answer.substr(split + 4));
}

void StandinMaker::script(const nlohmann::json& script) {
  (void)control("POST", "/script", script.dump());
}

nlohmann::json StandinMaker::offer_update(const nlohmann::json& offer) {
  return control("POST", "/update", offer.dump());
}

void StandinMaker::reset() {
  (void)control("POST", "/reset", "");
}

nlohmann::json StandinMaker::request_log() {
  return control("GET", "/log", "");
}

nlohmann::json StandinMaker::carriers() {
  return control("GET", "/carriers", "");
}

}  // namespace vk::test
