// Stand-in Ethereum JSON-RPC endpoints on loopback (tests/standin-maker/rpc_server.mjs): one
// Node process serving one listener per configured endpoint, with its request log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::test {

// One stand-in process serving one listener per configured endpoint; stopped by closing its
// standard input.
class RpcStandins {
 public:
  explicit RpcStandins(const nlohmann::json& endpoints) {
    // The static folder outlives each instance, so every RpcStandins in the program works in the
    // same directory and rewrites the same config.json.
    static vk::test::TempDir shared;  // certificates made once per test program
    dir_ = shared.path();
    const std::filesystem::path config = dir_ / "config.json";
    // The temporary stream closes at the end of this statement, so the config is fully on disk
    // before the child starts.
    std::ofstream(config) << nlohmann::json{{"endpoints", endpoints}}.dump();
    int in[2], out[2];
    // Close-on-exec keeps stray pipe ends out of node; the dup2 copies on 0 and 1 lose the flag
    // and survive. A write end of its own input left in the child would hide the end of file that
    // stops it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VK_SOURCE_DIR) + "/tests/standin-maker/rpc_server.mjs";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("node", "node", script.c_str(), "--dir", dir_.c_str(), "--config", config.c_str(),
             static_cast<char*>(nullptr));
      // Reached only if exec fails. The exit closes the pipe, so the parent reads an empty line
      // and throws.
      _exit(127);
    }
    close(in[0]);
    // With this copy open, the read below would never see end of file from a dead child.
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the RPC stand-in did not start");
    info_ = nlohmann::json::parse(line);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const bool tls = endpoints[i].value("tls", true);
      urls_.push_back(std::string(tls ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(info_["ports"][i].get<int>()));
    }
  }
  ~RpcStandins() {
    close(stdin_);
    kill(pid_, SIGTERM);
    // Blocks until the child has exited and reaps it, leaving no zombie.
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] const std::vector<std::string>& urls() const { return urls_; }
  [[nodiscard]] std::string ca_file() const { return info_["ca_file"]; }
  // Reads the file afresh on each call; a file that cannot be opened gives an empty array.
  [[nodiscard]] nlohmann::json log() const {
    nlohmann::json out = nlohmann::json::array();
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  [[nodiscard]] std::vector<nlohmann::json> log_of(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : log())
      if (e["method"] == method) out.push_back(e);
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json info_;
  std::vector<std::string> urls_;
};

}  // namespace vk::test
