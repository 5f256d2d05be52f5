// The helper against the stand-in maker server: its HTTPS client configured from net.json as in
// a test run, and the real helper program answering over its frame channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vk/net_helper/api_client.hpp"
#include "vk/test/standin_maker.hpp"
#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/requests.hpp"

using namespace vk::net_helper;
using nlohmann::json;

namespace {

const vk::walletnet::StegoSealUnlockRequest kUnlock{"aGFuZGxl", 7, "proof", "bm9uY2U="};

class HelperStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ =
        std::make_unique<vk::test::StandinMaker>(vk::test::StandinMaker::Options{{}, {}, 0.3});
  }
  std::unique_ptr<ApiClient> client() {
    auto settings = default_client_settings();
    EXPECT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->api_base_urls.at(0), standin_->api_base_url());
    auto built = ApiClient::build(*settings);
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  std::string unlock_outcome(const char* path = "/api/v3/stegoseal/carriers/unlock") {
    auto c = client();
    auto r = carrier_seal_call(*c, path, kUnlock);
    return r ? "signed" : r.error();
  }
  std::size_t calls() { return standin_->request_log().size(); }

  std::unique_ptr<vk::test::StandinMaker> standin_;
};

TEST_F(HelperStandinTest, CodedRefusalEndsAtOnceAndPassingFailuresAreTriedThreeTimes) {
  const std::string path = "/api/v3/stegoseal/carriers/unlock";
  standin_->script({{"path", path}, {"status", 409}, {"body", {{"code", "CARRIER_BUSY"}}}});
  EXPECT_EQ(unlock_outcome(), R"(Server rejected (409 Conflict): {"code":"CARRIER_BUSY"})");
  EXPECT_EQ(calls(), 1u);
  standin_->reset();
  standin_->script({{"path", path}, {"count", 3}, {"status", 503}, {"body", "busy"}});
  EXPECT_EQ(unlock_outcome(), "All servers unreachable (" + standin_->api_base_url() +
                                  " answered 503 Service Unavailable)");
  EXPECT_EQ(calls(), 3u);
  standin_->reset();
  standin_->script({{"path", path},
                    {"count", 3},
                    {"status", 301},
                    {"headers", {{"location", "https://elsewhere.invalid/"}}}});
  EXPECT_EQ(unlock_outcome(), "All servers unreachable (" + standin_->api_base_url() +
                                  " answered 301 Moved Permanently)");
  EXPECT_EQ(calls(), 3u) << "a redirect is never followed";
}

TEST_F(HelperStandinTest, SizeCapAndTheTwoTlsRefusals) {
  const std::string path = "/api/v3/stegoseal/carriers/unlock";
  standin_->script({{"path", path}, {"status", 200}, {"body_size", 2097152}});
  EXPECT_EQ(unlock_outcome(), "signed");
  standin_->script({{"path", path}, {"status", 200}, {"body_size", 2097153}, {"chunked", true}});
  EXPECT_EQ(unlock_outcome(), "response exceeds the size cap");
  for (const int port : {standin_->untrusted_port(), standin_->other_name_port()}) {
    standin_->reset();
    standin_->point_config_at(port);
    const std::string outcome = unlock_outcome();
    EXPECT_EQ(outcome.rfind("All servers unreachable (" + standin_->api_base_url() + ": ", 0), 0u)
        << outcome;
    EXPECT_EQ(calls(), 0u);
  }
}

TEST_F(HelperStandinTest, BothUnlockActionsSendTheSameBody) {
  unlock_outcome("/api/v2/stegoseal/carriers/unlock");
  unlock_outcome("/api/v3/stegoseal/carriers/unlock");
  const json log = standin_->request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v2/stegoseal/carriers/unlock");
  EXPECT_EQ(log[1]["path"], "/api/v3/stegoseal/carriers/unlock");
  EXPECT_EQ(log[0]["body"], log[1]["body"]);
  EXPECT_EQ(log[0]["body"].get<std::string>(), vk::walletnet::record_json(kUnlock));
}

TEST_F(HelperStandinTest, TheHelperProgramRelaysACodedRefusal) {
  standin_->script({{"path", "/api/v2/stegoseal/carriers/enroll"},
                    {"status", 409},
                    {"body", {{"code", "CARRIER_ALREADY_ENROLLED"}}}});
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const std::string config = std::string("XDG_CONFIG_HOME=") + std::getenv("XDG_CONFIG_HOME");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    char* envp[] = {const_cast<char*>(config.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(VK_NET_HELPER), nullptr};
    execve(VK_NET_HELPER, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const vk::walletnet::Request enroll{
      vk::walletnet::Action::StegoSealEnroll,
      vk::walletnet::StegoSealEnrollRequest{"h", "k", "p", "n", "i", "o", "x"}};
  ASSERT_TRUE(
      vk::walletnet::write_ipc_frame(in[1], 42, *vk::walletnet::serialize_ipc_request(enroll))
          .empty());
  close(in[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  const auto expected = vk::walletnet::encode_frame(
      vk::walletnet::FrameKind::Reply, 42,
      R"({"success":false,"error":"Server rejected (409 Conflict): {\"code\":\"CARRIER_ALREADY_ENROLLED\"}"})");
  EXPECT_EQ(reply, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(calls(), 1u);
}

}  // namespace
