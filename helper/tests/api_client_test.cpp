// The HTTPS client against a small scripted HTTPS server on loopback (Node), with a test CA made
// by the openssl command for each run. The URLs keep the configured host name; only the address
// the connection goes to is redirected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_channel.hpp"
#include "vk/codec/json.hpp"
#include "vk/net_helper/api_client.hpp"
#include "vk/test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vk::net_helper;
namespace json = vk::codec::json;

namespace {

constexpr const char* kHost = "api.vornakite.invalid";
constexpr const char* kBase = "https://api.vornakite.invalid";

int sh(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// A CA and leaf certificates for the tests, made once per test binary run.
class Pki {
 public:
  explicit Pki(const fs::path& dir) : dir_(dir) {
    make_ca("ca");
    make_ca("stranger-ca");
    make_leaf("api", "ca", kHost);
    make_leaf("other", "ca", "other.vornakite.invalid");
    make_leaf("forged", "stranger-ca", kHost);
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  void make_ca(const std::string& name) {
    ASSERT_EQ(
        sh("cd " + dir_.string() +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
           name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name),
        0);
  }
  void make_leaf(const std::string& name, const std::string& ca, const std::string& host) {
    const std::string d = dir_.string();
    std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=DNS:" << host << "\n"
                                          << "basicConstraints=CA:FALSE\n"
                                          << "extendedKeyUsage=serverAuth\n";
    ASSERT_EQ(sh("cd " + d +
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 name + ".key -out " + name + ".csr -subj /CN=" + host +
                 " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                 ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext"),
              0);
  }
  fs::path dir_;
};

struct Reply {
  int status = 200;
  std::string body;
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsStub {
 public:
  HttpsStub(const Pki& pki, const std::string& leaf, const std::vector<Reply>& script,
            const fs::path& dir)
      : log_(dir / "requests.log") {
    std::string text = "[";
    for (std::size_t i = 0; i < script.size(); ++i) {
      if (i) text += ",";
      text += R"({"status":)" + std::to_string(script[i].status) + R"(,"chunked":)" +
              (script[i].chunked ? "true" : "false") + R"(,"body":)";
      json::append_string(text, script[i].body);
      text += R"(,"headers":{)";
      for (std::size_t h = 0; h < script[i].headers.size(); ++h) {
        if (h) text += ",";
        json::append_key(text, script[i].headers[h].first, true);
        json::append_string(text, script[i].headers[h].second);
      }
      text += "}}";
    }
    text += "]";
    std::ofstream(dir / "script.json") << text;
    const fs::path port_file = dir / "port";
    fs::remove(port_file);
    fs::remove(log_);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("node", "node", (fs::path(VK_SOURCE_DIR) / "helper/tests/https_stub.js").c_str(),
             pki.file(leaf + ".pem").c_str(), pki.file(leaf + ".key").c_str(),
             (dir / "script.json").c_str(), log_.c_str(), port_file.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
  }
  ~HttpsStub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse(line));
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new vk::test::TempDir();
    pki_ = new Pki(pki_dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // Runs one carrier-seal call against a stub serving `script` with `leaf`.
  std::expected<vk::walletnet::StegoSealSignedResponse, std::string> call(
      const std::vector<Reply>& script, const std::string& leaf = "api",
      std::string_view path = "/api/v2/stegoseal/carriers/unlock") {
    stub_ = std::make_unique<HttpsStub>(*pki_, leaf, script, dir_.path());
    EXPECT_GT(stub_->port(), 0);
    ApiClientSettings settings;
    settings.api_base_urls = {kBase};
    settings.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(stub_->port())};
    settings.ca_file = pki_->file("ca.pem").string();
    settings.total_timeout_ms = 5000;
    settings.connect_timeout_ms = 2000;
    auto client = ApiClient::build(settings);
    EXPECT_TRUE(client);
    return carrier_seal_call(**client, path, unlock_);
  }

  [[nodiscard]] std::size_t attempts() const { return stub_->requests().size(); }

  static inline vk::test::TempDir* pki_dir_ = nullptr;
  static inline Pki* pki_ = nullptr;
  vk::test::TempDir dir_;
  std::unique_ptr<HttpsStub> stub_;
  vk::walletnet::RequestRecord unlock_ =
      vk::walletnet::StegoSealUnlockRequest{"aGFuZGxl", 0, "", "bm9uY2U="};
};

const std::string kSigned =
    R"({"signed_payload":"{\"purpose\":\"x\"}","signature_b64":"c2ln","extra":1})";

TEST_F(ApiClientTest, SignedAnswerComesBackUntouched) {
  auto r = call({{200, kSigned}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->signed_payload, R"({"purpose":"x"})");
  EXPECT_EQ(r->signature_b64, "c2ln");
  const auto requests = stub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find_last("method")->string, "POST");
  EXPECT_EQ(requests[0].find_last("contentType")->string, "application/json");
  EXPECT_EQ(
      requests[0].find_last("body")->string,
      R"({"carrier_handle_b64":"aGFuZGxl","generation":0,"device_binding_proof":"","client_nonce":"bm9uY2U="})");
}

TEST_F(ApiClientTest, RefusalsAndRetries) {
  struct Case {
    std::vector<Reply> script;
    std::string expected;
    std::size_t attempts;
  } cases[] = {
      {{{409, R"({"code":"CARRIER_EXISTS","message":"taken"})"}},
       R"(Server rejected (409 Conflict): {"code":"CARRIER_EXISTS","message":"taken"})",
       1},
      {{{403, "{\"code\":\"DEVICE\"}\n"}},
       "Server rejected (403 Forbidden): {\"code\":\"DEVICE\"}\n",
       1},
      {{{503, R"({"code":"BUSY"})"}},
       "All servers unreachable (https://api.vornakite.invalid answered 503 Service Unavailable)",
       3},
      {{{409, R"({"code":""})"}},
       "All servers unreachable (https://api.vornakite.invalid answered 409 Conflict)",
       3},
      {{{409, R"({"code":5})"}},
       "All servers unreachable (https://api.vornakite.invalid answered 409 Conflict)",
       3},
      {{{409, "not json"}},
       "All servers unreachable (https://api.vornakite.invalid answered 409 Conflict)",
       3},
      {{{409, "{\"code\":\"A\"}x"}},
       "All servers unreachable (https://api.vornakite.invalid answered 409 Conflict)",
       3},
      {{{301, "", false, {{"location", "https://api.vornakite.invalid/elsewhere"}}}},
       "All servers unreachable (https://api.vornakite.invalid answered 301 Moved Permanently)",
       3},
      {{{599, ""}},
       "All servers unreachable (https://api.vornakite.invalid answered 599 <unknown status code>)",
       3},
      // The last attempt's failure is the one reported.
      {{{503, ""}, {500, ""}, {502, ""}},
       "All servers unreachable (https://api.vornakite.invalid answered 502 Bad Gateway)",
       3},
      {{{503, ""}, {200, kSigned}}, "ok", 2},
      {{{200, R"({"signed_payload":"p"})"}},
       "Response parse error: missing field `signature_b64` at line 1 column 22",
       1},
      {{{200, R"({"signed_payload":"p","signature_b64":"s"} x)"}},
       "Response parse error: trailing characters at line 1 column 44",
       1},
  };
  for (const auto& c : cases) {
    auto r = call(c.script);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    EXPECT_EQ(attempts(), c.attempts) << c.expected;
  }
}

TEST_F(ApiClientTest, BodyCapIsExactWithAndWithoutALength) {
  auto signed_of_size = [](std::size_t size) {
    const std::string head = R"({"signed_payload":")";
    const std::string tail = R"(","signature_b64":"s"})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  for (const bool chunked : {false, true}) {
    auto fits = call({{200, signed_of_size(2'097'152), chunked}});
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->signed_payload.size(), 2'097'152u - 41);
    auto over = call({{200, signed_of_size(2'097'153), chunked}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "response exceeds the size cap");
    EXPECT_EQ(attempts(), 1u);
  }
}

TEST_F(ApiClientTest, UnknownAnchorOrWrongNameIsUnreachable) {
  for (const char* leaf : {"forged", "other"}) {
    auto r = call({{200, kSigned}}, leaf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("All servers unreachable (https://api.vornakite.invalid: ", 0), 0u)
        << r.error();
    EXPECT_EQ(attempts(), 0u) << "no request reaches a server that failed the TLS check";
  }
}

TEST_F(ApiClientTest, BothUnlockActionsSendTheSameBody) {
  ASSERT_TRUE(call({{200, kSigned}}, "api", "/api/v2/stegoseal/carriers/unlock"));
  const auto v2 = stub_->requests();
  ASSERT_TRUE(call({{200, kSigned}}, "api", "/api/v3/stegoseal/carriers/unlock"));
  const auto v3 = stub_->requests();
  ASSERT_EQ(v2.size(), 1u);
  ASSERT_EQ(v3.size(), 1u);
  EXPECT_EQ(v2[0].find_last("path")->string, "/api/v2/stegoseal/carriers/unlock");
  EXPECT_EQ(v3[0].find_last("path")->string, "/api/v3/stegoseal/carriers/unlock");
  EXPECT_EQ(v2[0].find_last("body")->string, v3[0].find_last("body")->string);
}

TEST_F(ApiClientTest, NothingListeningIsUnreachableAndEmptyListsSaySo) {
  ApiClientSettings settings;
  settings.api_base_urls = {kBase};
  settings.connect_to = {std::string(kHost) + ":443:127.0.0.1:1"};
  settings.ca_file = pki_->file("ca.pem").string();
  auto client = ApiClient::build(settings);
  ASSERT_TRUE(client);
  auto r = carrier_seal_call(**client, "/api/v2/stegoseal/carriers/unlock", unlock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().rfind(
          "All servers unreachable (https://api.vornakite.invalid: Couldn't connect to server", 0),
      0u)
      << r.error();
  settings.api_base_urls.clear();
  auto none = ApiClient::build(settings);
  EXPECT_EQ(carrier_seal_call(**none, "/x", unlock_).error(), "All servers unreachable");
  settings.api_base_urls = {"http://api.vornakite.invalid"};
  auto plain = ApiClient::build(settings);
  auto refused = carrier_seal_call(**plain, "/x", unlock_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("http://api.vornakite.invalid: Unsupported protocol"),
            std::string::npos)
      << refused.error();
}

TEST_F(ApiClientTest, StreamedRepliesRelayTheArtifactOrRefuseInOnePass) {
  auto stream = [&](const std::vector<Reply>& script, std::uint64_t cap) {
    stub_ = std::make_unique<HttpsStub>(*pki_, "api", script, dir_.path());
    ApiClientSettings settings;
    settings.api_base_urls = {kBase};
    settings.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(stub_->port())};
    settings.ca_file = pki_->file("ca.pem").string();
    auto client = ApiClient::build(settings);
    vk::net_helper::test::CaptureOutput out;
    send_update_artifact((*client)->post_api_stream("/api/v1/download-update", "{}"), cap,
                         RequestId{9, 0, 0, 0}, out);
    return out.frames;
  };
  for (const bool chunked : {false, true}) {
    const auto frames = stream({{200, std::string(600'000, 'a'), chunked}}, 1'000'000);
    ASSERT_GE(frames.size(), 2u);
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, 3);
      EXPECT_LE(frames[i].body.size(), 262'144u);
      total += frames[i].body.size();
    }
    EXPECT_EQ(total, 600'000u);
    EXPECT_EQ(frames.back().kind, 4);
    EXPECT_EQ(frames.back().body.rfind(R"({"size_bytes":600000,"binary_hash_hex":")", 0), 0u);
  }
  const std::string too_large =
      R"({"success":false,"error":"update artifact exceeds the size cap"})";
  const auto announced = stream({{200, std::string(1001, 'a')}}, 1000);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].body, too_large);
  const auto unannounced = stream({{200, std::string(1001, 'a'), true}}, 1000);
  EXPECT_EQ(unannounced.back().body, too_large);
  const auto busy = stream({{503, ""}}, 1000);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(
      busy[0].body,
      R"x({"success":false,"error":"All servers unreachable (https://api.vornakite.invalid answered 503 Service Unavailable)"})x");
  EXPECT_EQ(attempts(), 1u) << "one pass";
  const auto coded = stream({{404, R"({"code":"NO_UPDATE"})"}}, 1000);
  ASSERT_EQ(coded.size(), 1u);
  EXPECT_EQ(
      coded[0].body,
      R"({"success":false,"error":"Server rejected (404 Not Found): {\"code\":\"NO_UPDATE\"}"})");
}

TEST(StatusText, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
