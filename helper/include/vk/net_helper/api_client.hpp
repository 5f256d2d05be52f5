// The helper's one HTTPS client (libcurl over OpenSSL), built once and kept for the life of the
// process, and the JSON POST to the maker's API host with its attempts and failure texts.
//
// Settings of every request: 10 s in total, 3 s to connect (TLS included), redirects never
// followed, no proxy (the environment's proxy settings are ignored), HTTPS only, HTTP/1.1, server
// certificates checked against the system store, TLS 1.2 or 1.3 with AEAD suites only and the
// key-exchange groups X25519, P-256, P-384 (OpenSSL 3.0 offers no hybrid post-quantum group).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/net_helper/replies.hpp"
#include "vk/walletnet/requests.hpp"
#include "vk/walletnet/responses.hpp"

namespace vk::net_helper {

inline constexpr std::size_t kReplyBodyCap = 2'097'152;
inline constexpr int kJsonPasses = 3;

struct ApiClientSettings {
  std::vector<std::string> api_base_urls;
  std::string download_base_url;
  long total_timeout_ms = 10'000;
  long connect_timeout_ms = 3'000;
  long stream_timeout_ms = 300'000;  // total limit of a streamed (download) request
  // Test builds only: addresses to connect to instead of the names' own (curl CONNECT_TO form),
  // and a trust anchor file that replaces the system store.
  std::vector<std::string> connect_to;
  std::optional<std::string> ca_file;
  // The trust anchor's PEM text, read with the settings (and used in place of the file): the
  // confined helper reads no file of the test's.
  std::optional<std::string> ca_pem;
};

#if defined(VORNAKITE_TEST_HOOKS)
// Test builds: the PEM text of a trust anchor file; nothing when it cannot be read (the file's
// path is then given to the TLS library, which reports it at the first connection).
[[nodiscard]] std::optional<std::string> read_trust_anchor(const std::string& path);
#endif

// The shipped settings (build configuration), with the test configuration applied in test-hooks
// builds.
[[nodiscard]] std::expected<ApiClientSettings, std::string> default_client_settings();

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
[[nodiscard]] std::string status_text(long status);

struct HttpReply {
  long status = 0;
  std::string body;  // at most the cap
  bool body_failed = false;
  std::string body_failure;  // "response exceeds the size cap" or "response broke off: ..."
};

class ApiClient {
 public:
  static std::expected<std::unique_ptr<ApiClient>, std::string> build(ApiClientSettings settings);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  [[nodiscard]] const ApiClientSettings& settings() const { return settings_; }

  // One POST with content-type application/json; the body read up to `cap` bytes. No reply at all
  // (name lookup, connection, TLS, time limit): the transport failure's description.
  std::expected<HttpReply, std::string> post(const std::string& url, std::string_view body,
                                             std::size_t cap);

  // post_api_json: three passes over the API base URLs; the first success, coded refusal or
  // unreadable success ends the call. `read_reply` reads a 2xx body (its failure becomes
  // "Response parse error: {}").
  template <typename T>
  std::expected<T, std::string> post_api_json(
      std::string_view path, std::string_view body,
      const std::function<std::expected<T, std::string>(std::string_view)>& read_reply) {
    std::string raw;
    auto outcome = post_api_json_raw(path, body, raw);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto record = read_reply(raw);
    if (!record) return std::unexpected("Response parse error: " + record.error());
    return std::move(*record);
  }

  // post_api_stream: one pass over the API base URLs with the streaming time limit; a 2xx reply
  // comes back open, its body unread (pieces as they arrive). Refusals and failures as in
  // post_api_json.
  std::expected<std::unique_ptr<ArtifactBody>, std::string> post_api_stream(std::string_view path,
                                                                            std::string_view body);

  // One GET with the streaming time limit: the status and the open reply, its body unread. No
  // reply at all: the transport failure's short description.
  struct OpenReply {
    long status = 0;
    std::unique_ptr<ArtifactBody> body;
  };
  std::expected<OpenReply, std::string> get_stream(const std::string& url);

  // The attempts of post_api_json up to the 2xx body, which lands in `body_out`.
  std::expected<void, std::string> post_api_json_raw(std::string_view path, std::string_view body,
                                                     std::string& body_out);

 private:
  explicit ApiClient(ApiClientSettings settings);
  ApiClientSettings settings_;
  void* handle_ = nullptr;  // CURL*
};

// A carrier-seal call: the record as the body of a POST to `path` on the API hosts; the server's
// signed answer as it came.
[[nodiscard]] std::expected<walletnet::StegoSealSignedResponse, std::string> carrier_seal_call(
    ApiClient& client, std::string_view path, const walletnet::RequestRecord& record);

}  // namespace vk::net_helper
