// The stand-in for the maker's API host (tests/standin-maker, Node), started for one test.
//
// The rig starts `node server.mjs` as a child of the test process with its state in a given
// folder (or a fresh one), waits for its ready line and stops it again in the destructor. The
// stand-in listens on loopback ports of its own choosing: HTTPS for the API and download host
// names under a test CA, HTTPS under a certificate for another host name, HTTPS under a CA
// nobody trusts, and a plain control port. It writes the test configuration net.json (see
// tests/standin-maker/README.md) into the configuration folder, by default
// $XDG_CONFIG_HOME/vornakite-test, which the test main points into a temporary folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/test/temp_dir.hpp"

namespace vk::test {

class StandinMaker {
 public:
  struct Options {
    std::filesystem::path state_dir;   // empty: a fresh temporary folder
    std::filesystem::path config_dir;  // empty: $XDG_CONFIG_HOME/vornakite-test
    double time_scale = 1.0;           // written into net.json
  };

  // Throws std::runtime_error (with the stand-in's log) when it cannot be started.
  StandinMaker() : StandinMaker(Options{}) {}
  explicit StandinMaker(Options options);
  ~StandinMaker();
  StandinMaker(const StandinMaker&) = delete;
  StandinMaker& operator=(const StandinMaker&) = delete;

  // Everything the stand-in reported when it was ready (ports, host names, files, net.json).
  [[nodiscard]] const nlohmann::json& info() const { return info_; }
  [[nodiscard]] std::string api_host() const { return info_.at("api_host"); }
  [[nodiscard]] std::string other_host() const { return info_.at("other_host"); }
  [[nodiscard]] int api_port() const { return info_.at("api_port"); }
  [[nodiscard]] int other_name_port() const { return info_.at("other_name_port"); }
  [[nodiscard]] int untrusted_port() const { return info_.at("untrusted_port"); }
  [[nodiscard]] int control_port() const { return info_.at("control_port"); }
  [[nodiscard]] std::filesystem::path ca_file() const {
    return info_.at("ca_file").get<std::string>();
  }
  [[nodiscard]] std::filesystem::path config_file() const {
    return info_.at("config_file").get<std::string>();
  }
  [[nodiscard]] std::vector<std::string> server_public_keys_b64() const {
    return info_.at("config").at("server_public_keys_b64");
  }
  // "https://<api host>", the base URL the program is built with in test runs.
  [[nodiscard]] std::string api_base_url() const { return "https://" + api_host(); }
  // "<api host>:443:127.0.0.1:<port>" (CURLOPT_CONNECT_TO form); `port` 0: the API port.
  [[nodiscard]] std::string connect_to(int port = 0) const;

  // Rewrites net.json so that both host names lead to `port` (other_name_port() for a failed
  // name check, untrusted_port() for an unknown issuer, api_port() back to normal).
  void point_config_at(int port);

  // Control port. `script` is one JSON object as README.md describes it; throws on refusal.
  void script(const nlohmann::json& script);
  // The update the stand-in offers from now on (README.md, POST /update); its answer carries the
  // artifact's "artifact_hash_hex".
  nlohmann::json offer_update(const nlohmann::json& offer);
  void reset();
  [[nodiscard]] nlohmann::json request_log();
  [[nodiscard]] nlohmann::json carriers();

  [[nodiscard]] std::string logs() const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& body);
  void stop();

  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path log_file_;
  nlohmann::json info_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace vk::test
