#include "vk/net_helper/rpc_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>

#include "trust_anchor.hpp"

namespace vk::net_helper {

namespace json = vk::codec::json;

// ---- Errors -------------------------------------------------------------------------------------

std::string WalletNetError::message() const {
  switch (kind) {
    case WalletNetErrorKind::InvalidEndpoint:
      return "invalid RPC endpoint: " + text;
    case WalletNetErrorKind::InvalidChainConfig:
      return "invalid chain configuration: " + text;
    case WalletNetErrorKind::ClientInit:
      return "HTTP client initialization failed: " + text;
    case WalletNetErrorKind::ChainIdMismatch:
      return "endpoint reports chain id " + std::to_string(reported) + ", expected " +
             std::to_string(expected);
    case WalletNetErrorKind::Transport:
      return "network transport error: " + text;
    case WalletNetErrorKind::Timeout:
      return "request timed out";
    case WalletNetErrorKind::HttpStatus:
      return "endpoint returned HTTP status " + std::to_string(status);
    case WalletNetErrorKind::ResponseTooLarge:
      return "response exceeds size limit";
    case WalletNetErrorKind::MalformedResponse:
      return "malformed RPC response: " + text;
    case WalletNetErrorKind::NodeError:
      return "RPC node error " + std::to_string(code) + ": " + text;
    case WalletNetErrorKind::NumericRange:
      return "numeric value exceeds supported range";
    case WalletNetErrorKind::InvalidInput:
      return "invalid input: " + text;
  }
  return text;
}

WalletNetError WalletNetError::invalid_endpoint(std::string reason) {
  return {WalletNetErrorKind::InvalidEndpoint, std::move(reason)};
}
WalletNetError WalletNetError::invalid_chain_config(std::string reason) {
  return {WalletNetErrorKind::InvalidChainConfig, std::move(reason)};
}
WalletNetError WalletNetError::client_init(std::string library_message) {
  return {WalletNetErrorKind::ClientInit, std::move(library_message)};
}
WalletNetError WalletNetError::chain_id_mismatch(std::uint64_t reported, std::uint64_t expected) {
  WalletNetError e{WalletNetErrorKind::ChainIdMismatch, {}};
  e.reported = reported;
  e.expected = expected;
  return e;
}
WalletNetError WalletNetError::transport(std::string library_message) {
  return {WalletNetErrorKind::Transport, std::move(library_message)};
}
WalletNetError WalletNetError::timeout() {
  return {WalletNetErrorKind::Timeout, {}};
}
WalletNetError WalletNetError::http_status(std::uint16_t status) {
  WalletNetError e{WalletNetErrorKind::HttpStatus, {}};
  e.status = status;
  return e;
}
WalletNetError WalletNetError::response_too_large() {
  return {WalletNetErrorKind::ResponseTooLarge, {}};
}
WalletNetError WalletNetError::malformed(std::string reason) {
  return {WalletNetErrorKind::MalformedResponse, std::move(reason)};
}
WalletNetError WalletNetError::node_error(std::int64_t code, std::string message) {
  WalletNetError e{WalletNetErrorKind::NodeError, std::move(message)};
  e.code = code;
  return e;
}
WalletNetError WalletNetError::numeric_range() {
  return {WalletNetErrorKind::NumericRange, {}};
}
WalletNetError WalletNetError::invalid_input(std::string reason) {
  return {WalletNetErrorKind::InvalidInput, std::move(reason)};
}

// ---- Endpoint rule ------------------------------------------------------------------------------

RpcResult<url::Url> validate_rpc_endpoint(std::string_view endpoint) {
  auto parsed = url::parse_url(endpoint);
  if (!parsed)
    return std::unexpected(WalletNetError::invalid_endpoint("endpoint is not a valid URL"));
  const auto& scheme = parsed->scheme();
  if (scheme == "https") return std::move(*parsed);
  if (scheme == "http") {
    // The parser has lower-cased the scheme and the host; "localhost." stays a different name.
    const std::string host = parsed->hostname();
    const bool loopback =
        (parsed->host_kind() == url::HostKind::Domain && host == "localhost") ||
        (parsed->host_kind() == url::HostKind::Ipv4 && host.starts_with("127.")) ||
        (parsed->host_kind() == url::HostKind::Ipv6 && host == "[::1]");
    if (loopback) return std::move(*parsed);
    return std::unexpected(WalletNetError::invalid_endpoint(
        "plain http is only allowed for loopback endpoints (local node)"));
  }
  return std::unexpected(
      WalletNetError::invalid_endpoint("endpoint scheme must be https (or http on loopback)"));
}

bool is_loopback_peer(std::string_view ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// ---- Replies ------------------------------------------------------------------------------------

namespace {

// Two readers may resolve a repeated member differently, so a reply that repeats one at any depth
// is not read at all.
bool has_repeated_member(const json::Value& value) {
  if (value.kind == json::Kind::Array) {
    return std::any_of(value.array.begin(), value.array.end(), has_repeated_member);
  }
  if (value.kind != json::Kind::Object) return false;
  std::vector<std::string_view> keys;
  keys.reserve(value.object.size());
  for (const auto& m : value.object) {
    keys.push_back(m.key);
    if (has_repeated_member(m.value)) return true;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& m : object.object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

}  // namespace

RpcResult<json::Value> parse_rpc_response(const json::Value& reply, std::uint64_t expected_id) {
  if (!reply.is_object())
    return std::unexpected(WalletNetError::malformed("response is not a JSON object"));
  const json::Value* id = member(reply, "id");
  if (id == nullptr || id->kind != json::Kind::Unsigned || id->unsigned_value != expected_id)
    return std::unexpected(WalletNetError::malformed("response id mismatch"));
  if (const json::Value* error = member(reply, "error")) {
    std::int64_t code = 0;
    std::string message = "(no message)";
    if (error->is_object()) {
      if (const json::Value* c = member(*error, "code")) {
        if (c->kind == json::Kind::Unsigned &&
            c->unsigned_value <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          code = static_cast<std::int64_t>(c->unsigned_value);
        else if (c->kind == json::Kind::Negative)
          code = c->negative_value;
      }
      if (const json::Value* m = member(*error, "message"); m != nullptr && m->is_string())
        message = m->string;
    }
    return std::unexpected(WalletNetError::node_error(code, std::move(message)));
  }
  if (const json::Value* result = member(reply, "result")) return *result;
  return std::unexpected(WalletNetError::malformed("response carries neither result nor error"));
}

RpcResult<json::Value> parse_rpc_body(std::string_view body, std::uint64_t expected_id) {
  auto parsed = json::parse(body);
  if (!parsed || has_repeated_member(*parsed))
    return std::unexpected(WalletNetError::malformed("response is not valid JSON"));
  return parse_rpc_response(*parsed, expected_id);
}

// ---- Quantities and addresses -------------------------------------------------------------------

RpcResult<std::string> parse_quantity(const json::Value& value) {
  if (!value.is_string())
    return std::unexpected(WalletNetError::malformed("quantity is not a string"));
  const std::string& s = value.string;
  if (s.size() < 2 || s[0] != '0' || s[1] != 'x')
    return std::unexpected(WalletNetError::malformed("quantity missing 0x prefix"));
  const std::string_view digits = std::string_view(s).substr(2);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    return std::unexpected(WalletNetError::malformed("quantity is not hexadecimal"));
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

RpcResult<std::uint64_t> quantity_to_u64(std::string_view digits) {
  if (digits.size() > 16) return std::unexpected(WalletNetError::numeric_range());
  std::uint64_t v = 0;
  for (const char c : digits) v = (v << 4) | hex_value(c);
  return v;
}

RpcResult<u128> quantity_to_u128(std::string_view digits) {
  if (digits.size() > 32) return std::unexpected(WalletNetError::numeric_range());
  u128 v = 0;
  for (const char c : digits) v = (v << 4) | hex_value(c);
  return v;
}

std::string u128_to_decimal(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

RpcResult<Address> validate_address(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x')
    return std::unexpected(WalletNetError::invalid_input("address missing 0x prefix"));
  if (text.size() != 42 || !std::all_of(text.begin() + 2, text.end(), is_hex_digit))
    return std::unexpected(WalletNetError::invalid_input("address is not 20 hex-encoded bytes"));
  Address out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] =
        static_cast<std::uint8_t>((hex_value(text[2 + 2 * i]) << 4) | hex_value(text[3 + 2 * i]));
  }
  return out;
}

std::string address_param(const Address& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (const auto b : address) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string block_param(std::uint64_t block) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.push_back(kHex[block & 15]);
    block >>= 4;
  } while (block != 0);
  std::reverse(digits.begin(), digits.end());
  return "0x" + digits;
}

// ---- The client ---------------------------------------------------------------------------------

struct RpcPost {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::uint64_t id = 0;
  std::size_t endpoint = 0;
  std::string body;
  std::string reply;
  long status = 0;
  bool refused_status = false;
  bool too_large = false;
  char error_text[CURL_ERROR_SIZE] = {};
  std::size_t call = 0;  // index of the call in its batch

  ~RpcPost() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

namespace {

// At the end of a final header block: a refused status or an announced body above the cap ends
// the transfer before any of the body is read.
std::size_t on_rpc_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* post = static_cast<RpcPost*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(post->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim answer; the final one follows
  post->status = status;
  if (status > 299) {
    post->refused_status = true;
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(post->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) > kRpcBodyCap) {
    post->too_large = true;
    return 0;
  }
  return n;
}

// A body growing past the cap is abandoned there.
std::size_t on_rpc_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* post = static_cast<RpcPost*>(user);
  const std::size_t n = size * count;
  if (post->reply.size() + n > kRpcBodyCap) {
    post->too_large = true;
    return 0;
  }
  post->reply.append(data, n);
  return n;
}

// Plain http is admitted only to loopback names; this makes sure the name really led there.
int require_loopback_peer(void*, char* primary_ip, char*, int, int) {
  return is_loopback_peer(primary_ip) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

RpcClient::RpcClient(std::vector<url::Url> endpoints, std::uint64_t chain_id,
                     RpcClientOptions options)
    : endpoints_(std::move(endpoints)),
      chain_id_(chain_id),
      options_(std::move(options)),
      verified_(endpoints_.size(), false) {
  for (const auto& e : endpoints_) endpoint_hrefs_.push_back(e.href());
}

RpcClient::~RpcClient() {
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

RpcResult<std::unique_ptr<RpcClient>> RpcClient::create(std::vector<url::Url> endpoints,
                                                        std::uint64_t chain_id,
                                                        RpcClientOptions options) {
  if (endpoints.empty())
    return std::unexpected(WalletNetError::invalid_chain_config("no endpoints"));
  const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    return std::unexpected(WalletNetError::client_init(curl_easy_strerror(init)));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return std::unexpected(WalletNetError::client_init("the transfer library lacks OpenSSL"));
  std::unique_ptr<RpcClient> client(
      new RpcClient(std::move(endpoints), chain_id, std::move(options)));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr)
    return std::unexpected(WalletNetError::client_init("cannot create a transfer group"));
  client->multi_ = multi;
  // HTTP/1.1 only: one request per connection at a time, no multiplexing.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  return client;
}

bool RpcClient::verified(std::size_t index) const {
  std::lock_guard lock(verified_lock_);
  return index < verified_.size() && verified_[index];
}

void RpcClient::set_verified(std::size_t index) {
  std::lock_guard lock(verified_lock_);
  verified_[index] = true;
}

std::unique_ptr<RpcPost> RpcClient::start_post(std::size_t endpoint, std::string_view method,
                                               std::string_view params_json) {
  auto post = std::make_unique<RpcPost>();
  post->endpoint = endpoint;
  post->id = next_id_.fetch_add(1);
  post->body = "{\"id\":" + std::to_string(post->id) + ",\"jsonrpc\":\"2.0\",\"method\":";
  json::append_string(post->body, method);
  post->body += ",\"params\":";
  post->body += params_json;
  post->body += "}";
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return post;
  post->curl = curl;
  post->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl's own Accept header is left out: the request carries no other header of ours.
  post->headers = curl_slist_append(post->headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_PRIVATE, post.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, post->error_text);
  curl_easy_setopt(curl, CURLOPT_URL, endpoint_hrefs_[endpoint].c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS,
                   "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST,
                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                   "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
  curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384");
  set_trust_anchor(curl, options_.ca_pem, options_.ca_file);
  if (endpoints_[endpoint].scheme() == "http") {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, require_loopback_peer);
  }
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post->headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_rpc_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, post.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_rpc_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, post.get());
  return post;
}

RpcResult<json::Value> RpcClient::finish_post(RpcPost& post, int curl_result) {
  const auto code = static_cast<CURLcode>(curl_result);
  if (post.refused_status)
    return std::unexpected(WalletNetError::http_status(static_cast<std::uint16_t>(post.status)));
  if (post.too_large) return std::unexpected(WalletNetError::response_too_large());
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(WalletNetError::timeout());
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (post.error_text[0] != '\0') text += std::string(": ") + post.error_text;
    return std::unexpected(WalletNetError::transport(std::move(text)));
  }
  return parse_rpc_body(post.reply, post.id);
}

namespace {

enum class Stage : std::uint8_t { Check, Main, Done };

struct BatchCall {
  Stage stage = Stage::Done;
  std::unique_ptr<RpcPost> post;
  std::optional<RpcResult<json::Value>> result;
};

}  // namespace

std::optional<std::vector<RpcResult<json::Value>>> RpcClient::run_batch(
    const std::vector<RpcCallSpec>& calls,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<BatchCall> state(calls.size());
  std::size_t open = 0;

  const auto launch = [&](std::size_t i, Stage stage) {
    const auto& planned = calls[i];
    auto post = stage == Stage::Check
                    ? start_post(planned.endpoint, "eth_chainId", "[]")
                    : start_post(planned.endpoint, planned.method, planned.params_json);
    post->call = i;
    if (post->curl == nullptr || curl_multi_add_handle(multi, post->curl) != CURLM_OK) {
      state[i].stage = Stage::Done;
      state[i].result = std::unexpected(WalletNetError::transport("cannot start a transfer"));
      return;
    }
    state[i].stage = stage;
    state[i].post = std::move(post);
    ++open;
  };

  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].endpoint >= endpoints_.size()) {
      state[i].result =
          std::unexpected(WalletNetError::invalid_chain_config("endpoint index out of range"));
      continue;
    }
    launch(i, verified(calls[i].endpoint) ? Stage::Main : Stage::Check);
  }

  const auto abandon_all = [&] {
    for (auto& c : state) {
      if (c.post && c.post->curl != nullptr) curl_multi_remove_handle(multi, c.post->curl);
      c.post.reset();
    }
  };

  while (open > 0) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      abandon_all();
      for (auto& c : state) {
        if (!c.result)
          c.result = std::unexpected(WalletNetError::transport("transfer group failed"));
      }
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      RpcPost* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode done_code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      const std::size_t i = raw->call;
      auto& c = state[i];
      auto outcome = finish_post(*raw, done_code);
      const std::size_t endpoint = raw->endpoint;
      c.post.reset();
      --open;
      if (c.stage == Stage::Check) {
        if (!outcome) {
          c.stage = Stage::Done;
          c.result = std::unexpected(std::move(outcome.error()));
          continue;
        }
        auto digits = parse_quantity(*outcome);
        RpcResult<std::uint64_t> reported =
            digits ? quantity_to_u64(*digits)
                   : RpcResult<std::uint64_t>(std::unexpected(digits.error()));
        if (!reported) {
          c.stage = Stage::Done;
          c.result = std::unexpected(std::move(reported.error()));
          continue;
        }
        if (*reported != chain_id_) {
          c.stage = Stage::Done;
          c.result = std::unexpected(WalletNetError::chain_id_mismatch(*reported, chain_id_));
          continue;
        }
        set_verified(endpoint);
        launch(i, Stage::Main);
      } else {
        c.stage = Stage::Done;
        c.result = std::move(outcome);
      }
    }
    if (open == 0) break;
    int wait_ms = 1000;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        abandon_all();
        return std::nullopt;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  std::vector<RpcResult<json::Value>> results;
  results.reserve(state.size());
  for (auto& c : state) results.push_back(std::move(*c.result));
  return results;
}

RpcResult<json::Value> RpcClient::call(std::size_t index, std::string_view method,
                                       std::string_view params_json) {
  auto results =
      run_batch({RpcCallSpec{index, std::string(method), std::string(params_json)}}, std::nullopt);
  return std::move(results->front());
}

RpcResult<std::uint64_t> RpcClient::block_number(std::size_t index) {
  auto result = call(index, "eth_blockNumber");
  if (!result) return std::unexpected(std::move(result.error()));
  auto digits = parse_quantity(*result);
  if (!digits) return std::unexpected(std::move(digits.error()));
  return quantity_to_u64(*digits);
}

RpcResult<u128> RpcClient::balance_at(std::size_t index, const Address& address,
                                      std::uint64_t block) {
  std::string params = "[";
  json::append_string(params, address_param(address));
  params += ",";
  json::append_string(params, block_param(block));
  params += "]";
  auto result = call(index, "eth_getBalance", params);
  if (!result) return std::unexpected(std::move(result.error()));
  auto digits = parse_quantity(*result);
  if (!digits) return std::unexpected(std::move(digits.error()));
  return quantity_to_u128(*digits);
}

}  // namespace vk::net_helper
