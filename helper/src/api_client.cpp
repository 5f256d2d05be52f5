#include "vk/net_helper/api_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>

#include "trust_anchor.hpp"
#include "vk/build_info.hpp"
#include "vk/walletnet/responses.hpp"
#include "vk/walletnet/test_config.hpp"

namespace vk::net_helper {

namespace {

// Standard reason phrases (RFC 9110 and the registered extensions).
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

struct Transfer {
  CURL* curl = nullptr;
  std::size_t cap = 0;
  std::string body;
  bool headers_done = false;
  bool too_large = false;
  long status = 0;
  // Streaming: a 2xx body goes to `pieces` as it arrives, without the reply cap (the artifact
  // stream applies its own).
  bool streaming = false;
  std::deque<std::vector<std::uint8_t>> pieces;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->headers_done = true;
      t->status = status;
      if (t->streaming && status >= 200 && status <= 299) return n;
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0 && static_cast<std::uint64_t>(length) > t->cap) {
        t->too_large = true;
        return 0;
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->streaming && t->status >= 200 && t->status <= 299) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->pieces.emplace_back(bytes, bytes + n);
    return n;
  }
  if (t->body.size() + n > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD: a refusal's body is shown,
// never passed on raw.
std::string lossy_utf8(const std::string& b) {
  std::string text;
  for (std::size_t i = 0; i < b.size();) {
    const auto c = static_cast<unsigned char>(b[i]);
    const std::size_t len = c < 0x80         ? 1
                            : (c >> 5) == 6  ? 2
                            : (c >> 4) == 14 ? 3
                            : (c >> 3) == 30 ? 4
                                             : 0;
    bool ok = len != 0 && i + len <= b.size();
    if (ok && len > 1) {
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(b[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) &&
           !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      text.append(b, i, len);
      i += len;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

#if defined(VORNAKITE_TEST_HOOKS)
std::optional<std::string> read_trust_anchor(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) return std::nullopt;
  return pem;
}
#endif

std::expected<ApiClientSettings, std::string> default_client_settings() {
  ApiClientSettings s;
  for (const auto url : build::kApiBaseUrls) s.api_base_urls.emplace_back(url);
  s.download_base_url = std::string(build::kDownloadBaseUrl);
#if defined(VORNAKITE_TEST_HOOKS)
  auto config = walletnet::testing::read_test_net_config();
  if (!config) return std::unexpected(config.error());
  if (*config) {
    s.connect_to = (*config)->connect_to;
    s.ca_file = (*config)->ca_file;
    if (s.ca_file) s.ca_pem = read_trust_anchor(*s.ca_file);
    const double scale = (*config)->time_scale;
    s.total_timeout_ms = std::max(1L, std::lround(static_cast<double>(s.total_timeout_ms) * scale));
    s.connect_timeout_ms =
        std::max(1L, std::lround(static_cast<double>(s.connect_timeout_ms) * scale));
    s.stream_timeout_ms =
        std::max(1L, std::lround(static_cast<double>(s.stream_timeout_ms) * scale));
  }
#endif
  return s;
}

ApiClient::ApiClient(ApiClientSettings settings) : settings_(std::move(settings)) {}

ApiClient::~ApiClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<std::unique_ptr<ApiClient>, std::string> ApiClient::build(
    ApiClientSettings settings) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string("HTTPS client: the transfer library cannot start"));
  }
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
    return std::unexpected(std::string("HTTPS client: the transfer library lacks OpenSSL"));
  }
  std::unique_ptr<ApiClient> client(new ApiClient(std::move(settings)));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("HTTPS client: cannot create a handle"));
  client->handle_ = curl;
  return client;
}

namespace {

// Lists that must outlive one transfer.
struct RequestLists {
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  ~RequestLists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// Every setting of one POST; the handle was reset before.
void configure_post(CURL* curl, const ApiClientSettings& settings, const std::string& url,
                    std::string_view body, long total_timeout_ms, char* error_text,
                    RequestLists& lists, Transfer& t, bool post = true) {
  if (post) lists.headers = curl_slist_append(nullptr, "content-type: application/json");
  for (const auto& entry : settings.connect_to) {
    lists.connect_to = curl_slist_append(lists.connect_to, entry.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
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
  set_trust_anchor(curl, settings.ca_pem, settings.ca_file);
  if (lists.connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, lists.connect_to);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lists.headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

std::string transport_failure(CURLcode code, const char* error_text) {
  std::string description = curl_easy_strerror(code);
  if (error_text[0] != '\0') description += std::string(": ") + error_text;
  return description;
}

HttpReply finished_reply(const Transfer& t, CURLcode code, long status, std::string&& body) {
  HttpReply reply;
  reply.status = status;
  if (t.too_large) {
    reply.body_failed = true;
    reply.body_failure = "response exceeds the size cap";
  } else if (code != CURLE_OK) {
    reply.body_failed = true;
    reply.body_failure = std::string("response broke off: ") + curl_easy_strerror(code);
  } else {
    reply.body = std::move(body);
  }
  return reply;
}

}  // namespace

std::expected<HttpReply, std::string> ApiClient::post(const std::string& url, std::string_view body,
                                                      std::size_t cap) {
  CURL* curl = static_cast<CURL*>(handle_);
  // Reset keeps the connection pool and TLS session cache of the handle; every setting is applied
  // again for each request.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = curl;
  t.cap = cap;
  RequestLists lists;
  configure_post(curl, settings_, url, body, settings_.total_timeout_ms, error_text, lists, t);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_reset(curl);
  if (code != CURLE_OK && !t.headers_done)
    return std::unexpected(transport_failure(code, error_text));
  return finished_reply(t, code, status, std::move(t.body));
}

std::expected<void, std::string> ApiClient::post_api_json_raw(std::string_view path,
                                                              std::string_view body,
                                                              std::string& body_out) {
  std::optional<std::string> last_failure;
  for (int pass = 0; pass < kJsonPasses; ++pass) {
    for (const auto& base : settings_.api_base_urls) {
      auto reply = post(base + std::string(path), body, kReplyBodyCap);
      if (!reply) {
        last_failure = base + ": " + reply.error();
        continue;
      }
      if (is_success(reply->status)) {
        if (reply->body_failed) return std::unexpected(reply->body_failure);
        body_out = std::move(reply->body);
        return {};
      }
      const std::string text = reply->body_failed ? std::string() : lossy_utf8(reply->body);
      if (reply->status >= 400 && reply->status <= 499 && walletnet::has_error_code(text)) {
        return std::unexpected("Server rejected (" + status_text(reply->status) + "): " + text);
      }
      last_failure = base + " answered " + status_text(reply->status);
    }
  }
  if (!last_failure) return std::unexpected(std::string("All servers unreachable"));
  return std::unexpected("All servers unreachable (" + *last_failure + ")");
}

// ---- Streamed replies ---------------------------------------------------------------------------

class StreamingReply final : public ArtifactBody {
 public:
  StreamingReply(CURL* curl, std::string body) : curl_(curl), body_(std::move(body)) {
    multi_ = curl_multi_init();
    transfer_.curl = curl;
    transfer_.cap = kReplyBodyCap;
    transfer_.streaming = true;
  }
  ~StreamingReply() override {
    if (added_) curl_multi_remove_handle(multi_, curl_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_easy_reset(curl_);
  }
  StreamingReply(const StreamingReply&) = delete;
  StreamingReply& operator=(const StreamingReply&) = delete;

  bool start(const ApiClientSettings& settings, const std::string& url, bool post = true) {
    curl_easy_reset(curl_);
    configure_post(curl_, settings, url, body_, settings.stream_timeout_ms, error_text_, lists_,
                   transfer_, post);
    if (multi_ == nullptr || curl_multi_add_handle(multi_, curl_) != CURLM_OK) return false;
    added_ = true;
    return true;
  }

  // Drives the transfer until `until` holds or it has ended.
  template <typename F>
  void pump(F until) {
    while (!done_ && !until()) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (done_ || until()) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::optional<std::uint64_t> announced_length() override {
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  BodyPiece next_piece() override {
    pump([&] { return !transfer_.pieces.empty(); });
    if (!transfer_.pieces.empty()) {
      auto piece = std::move(transfer_.pieces.front());
      transfer_.pieces.pop_front();
      return piece;
    }
    if (result_ != CURLE_OK) return BodyFailure{curl_easy_strerror(result_)};
    return BodyEnd{};
  }

  Transfer& transfer() { return transfer_; }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] CURLcode result() const { return result_; }
  [[nodiscard]] const char* error_text() const { return error_text_; }

 private:
  CURL* curl_;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  std::string body_;
  Transfer transfer_;
  RequestLists lists_;
  char error_text_[CURL_ERROR_SIZE] = {};
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

std::expected<std::unique_ptr<ArtifactBody>, std::string> ApiClient::post_api_stream(
    std::string_view path, std::string_view body) {
  std::optional<std::string> last_failure;
  for (const auto& base : settings_.api_base_urls) {
    auto reply = std::make_unique<StreamingReply>(static_cast<CURL*>(handle_), std::string(body));
    if (!reply->start(settings_, base + std::string(path))) {
      last_failure = base + ": the transfer could not start";
      continue;
    }
    reply->pump([&] { return reply->transfer().headers_done; });
    if (!reply->transfer().headers_done) {
      last_failure = base + ": " + transport_failure(reply->result(), reply->error_text());
      continue;
    }
    const long status = reply->transfer().status;
    if (is_success(status)) return std::unique_ptr<ArtifactBody>(std::move(reply));
    reply->pump([] { return false; });
    const bool readable = !reply->transfer().too_large && reply->result() == CURLE_OK;
    const std::string text = readable ? lossy_utf8(reply->transfer().body) : std::string();
    if (status >= 400 && status <= 499 && walletnet::has_error_code(text)) {
      return std::unexpected("Server rejected (" + status_text(status) + "): " + text);
    }
    last_failure = base + " answered " + status_text(status);
  }
  if (!last_failure) return std::unexpected(std::string("All servers unreachable"));
  return std::unexpected("All servers unreachable (" + *last_failure + ")");
}

std::expected<ApiClient::OpenReply, std::string> ApiClient::get_stream(const std::string& url) {
  auto reply = std::make_unique<StreamingReply>(static_cast<CURL*>(handle_), std::string());
  if (!reply->start(settings_, url, false)) {
    return std::unexpected(std::string("the transfer could not start"));
  }
  reply->pump([&] { return reply->transfer().headers_done; });
  if (!reply->transfer().headers_done) {
    return std::unexpected(std::string(curl_easy_strerror(reply->result())));
  }
  const long status = reply->transfer().status;
  return OpenReply{status, std::unique_ptr<ArtifactBody>(std::move(reply))};
}

std::expected<walletnet::StegoSealSignedResponse, std::string> carrier_seal_call(
    ApiClient& client, std::string_view path, const walletnet::RequestRecord& record) {
  const std::string body = walletnet::record_json(record);
  return client.post_api_json<walletnet::StegoSealSignedResponse>(
      path, body,
      [](std::string_view text) { return walletnet::read_stegoseal_signed_response(text); });
}

}  // namespace vk::net_helper
