// The network test configuration of test-hooks builds: $XDG_CONFIG_HOME/vornakite-test/net.json
// (else ~/.config/vornakite-test/net.json), written by the test that starts the stand-in maker
// server. A shipped build has none of this.
//
//   {
//     "connect_to": ["api.vornakite.invalid:443:127.0.0.1:40123", ...],  // curl CONNECT_TO form
//     "ca_file": "/tmp/.../ca.pem",            // then the only trust anchor of the helper
//     "server_public_keys_b64": ["<base64 Ed25519 key>", ...],  // the maker keys the program pins
//     "time_scale": 0.05,                 // multiplies the helper's HTTP time limits
//     "chains": [{"chain_id": 1, "endpoints": ["http://127.0.0.1:40200", ...]}, ...]
//                                         // replaces the wallet balance query's chain table
//     "update_manifest_public_key_b64": "<base64 Ed25519 key>",  // the update-manifest key
//     "release_se_keys": "<key block>",     // the Secure Enclave release key block
//     "release_hw_keys": "<key block>"      // the hardware (security key) release key block
//   }
//
// Every entry is optional; unknown entries are skipped (later parts of the program add theirs).
// The URLs, the TLS server name and the certificate name check keep the configured host names:
// only the address a connection goes to changes.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::walletnet::testing {

struct TestChain {
  std::uint64_t chain_id = 0;
  std::vector<std::string> endpoints;
};

struct TestNetConfig {
  std::vector<std::string> connect_to;
  std::optional<std::string> ca_file;
  std::vector<std::string> server_public_keys_b64;  // primary first
  double time_scale = 1.0;
  std::optional<std::vector<TestChain>> chains;
  std::optional<std::string> update_manifest_public_key_b64;
  std::optional<std::string> release_se_keys;
  std::optional<std::string> release_hw_keys;
};

// The file's path from the environment, or nothing when neither variable is set.
[[nodiscard]] std::optional<std::string> test_net_config_path();
// Nothing when there is no file; a failure text when it is there but unreadable or malformed.
[[nodiscard]] std::expected<std::optional<TestNetConfig>, std::string> read_test_net_config();
[[nodiscard]] std::expected<TestNetConfig, std::string> parse_test_net_config(
    std::string_view text);

}  // namespace vk::walletnet::testing

#endif
