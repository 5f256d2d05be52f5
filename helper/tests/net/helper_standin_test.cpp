// The helper against the stand-in maker server: its HTTPS client configured from net.json as in
// a test run, and the real helper program answering over its frame channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <blake3.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../helper_process.hpp"
#include "vk/build_info.hpp"
#include "vk/net_helper/api_client.hpp"
#include "vk/net_helper/loop.hpp"
#include "vk/test/rpc_standins.hpp"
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

// Every operation through the real helper program, as the program uses it (one helper process,
// one request after the other), for each user and file layer the helper confines itself with
// (Landlock alone too, where a helper started as root runs as the plain user): hello, the nine
// carrier-seal calls, the update check, both downloads and the balance quorum.
TEST_F(HelperStandinTest, TheHelperProgramServesEveryOperationAsEachUserAndLayer) {
  const std::string kA = "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
  vk::test::RpcStandins rpc(json::array({
      json{{"tls", false}, {"balances", {{kA, "0x5"}}}},
      json{{"tls", false}, {"balances", {{kA, "0x5"}}}},
      json{{"tls", false}, {"balances", {{kA, "0x7"}}}},
  }));
  const std::filesystem::path config_home = std::getenv("XDG_CONFIG_HOME");
  const auto net_json = config_home / "vornakite-test" / "net.json";
  json config = json::parse(std::ifstream(net_json));
  config["chains"] = json::array({{{"chain_id", 1}, {"endpoints", rpc.urls()}}});
  std::ofstream(net_json) << config.dump();
  const auto self = vk::net_helper::compute_self_hash(VK_NET_HELPER);
  ASSERT_TRUE(self);
  const std::string hello = R"({"success":true,"data":{"ipc_version":2,"build_id":")" +
                            std::string(vk::build::kBuildId) + R"(","self_blake3_hex":")" +
                            self->self_blake3_hex + "\"}}";
  using namespace vk::walletnet;
  const Request carrier_calls[] = {
      {Action::StegoSealEnroll, StegoSealEnrollRequest{"h", "k", "p", "n", "i", "o", "x"}},
      {Action::StegoSealUnlock, kUnlock},
      {Action::StegoSealUnlockV3, kUnlock},
      {Action::StegoSealRebindChallenge, StegoSealRebindChallengeRequest{"h", "p", "n"}},
      {Action::StegoSealRebindComplete, StegoSealRebindCompleteRequest{"h", "p", "n", "f"}},
      {Action::StegoSealAttempt, StegoSealAttemptRequest{"h", "p", "n", "t", "o", "x"}},
      {Action::StegoSealAttemptV3, StegoSealAttemptRequestV3{"h", "p", "a", "t", "o", "x"}},
      {Action::StegoSealFailurePrepare, StegoSealFailurePrepareRequest{"h", 3, "a", "p", "n"}},
      {Action::StegoSealFailureCommit,
       StegoSealFailureCommitRequest{"h", "q", "a", 3, 4, "p", "n"}},
  };
  // More than one chunk of the stream, with a tail.
  constexpr std::size_t kArtifact = 262'144 + 1'000;
  for (const auto& as : vk::test::helper_run_modes_with_landlock_alone()) {
    SCOPED_TRACE(as.name());
    standin_->reset();
    for (const auto& r : carrier_calls) {
      const std::string path(carrier_seal_path(r.action));
      standin_->script({{"path", path},
                        {"status", 200},
                        {"body", {{"signed_payload", "payload " + path}, {"signature_b64", "c2ln"}}}});
    }
    standin_->script(
        {{"path", "/api/v1/check-update"}, {"status", 200}, {"body", {{"update_available", false}}}});
    standin_->script({{"path", "/api/v1/download-update"}, {"status", 200}, {"body_size", kArtifact}});
    const std::string hash(64, 'a');
    standin_->script({{"path", "/updates/" + hash}, {"status", 200}, {"body_size", kArtifact}});

    std::optional<vk::test::PlainUserConfig> user_config;
    if (as.plain_user) user_config.emplace(config_home);
    vk::test::HelperProcess helper(
        VK_NET_HELPER, as, as.plain_user ? user_config->path().string() : config_home.string());
    std::uint32_t id = 1;
    EXPECT_EQ(helper.exchange(id++, *serialize_ipc_request(Request::hello())), hello);
    for (const auto& r : carrier_calls) {
      const std::string path(carrier_seal_path(r.action));
      EXPECT_EQ(helper.exchange(id++, *serialize_ipc_request(r)),
                R"({"success":true,"data":{"signed_payload":"payload )" + path +
                    R"(","signature_b64":"c2ln"}})")
          << path;
    }
    EXPECT_EQ(helper.exchange(id++, *serialize_ipc_request(
                                        {Action::CheckUpdate,
                                         CheckUpdateRequest{7, "p", "1.0.0", "linux", "stable", "n"}})),
              R"({"success":true,"data":{"update_available":false}})");
    const Request downloads[] = {
        {Action::DownloadUpdate, DownloadUpdateRequest{"linux", "stable", std::nullopt}},
        {Action::DownloadUpdateCdn, DownloadUpdateFromCdnRequest{hash, std::nullopt}},
    };
    for (const auto& r : downloads) {
      const std::uint32_t download_id = id++;
      ASSERT_TRUE(helper.send(download_id, *serialize_ipc_request(r)));
      std::string artifact;
      std::optional<vk::test::HelperFrame> frame;
      while ((frame = helper.read_frame()) && frame->kind == 3) {
        EXPECT_EQ(frame->id, download_id);
        artifact += frame->body;
      }
      ASSERT_TRUE(frame) << "the stream ended without its end frame";
      ASSERT_EQ(frame->kind, 4) << frame->body;
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      blake3_hasher_update(&hasher, artifact.data(), artifact.size());
      std::array<std::uint8_t, 32> digest{};
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      EXPECT_EQ(artifact.size(), kArtifact);
      EXPECT_EQ(frame->body, R"({"size_bytes":)" + std::to_string(kArtifact) +
                                 R"(,"binary_hash_hex":")" +
                                 vk::test::to_hex({digest.begin(), digest.end()}) + "\"}");
    }
    EXPECT_EQ(helper.exchange(id++, *serialize_ipc_request(
                                        {Action::WalletBalances, WalletBalancesRequest{1, {kA}}})),
              R"({"success":true,"data":{"balances":[{"address":")" + kA +
                  R"(","wei":"5","status":"confirmed","block_number":100,"agreeing_sources":2}]}})");
    ASSERT_TRUE(helper.send(id++, *serialize_ipc_request(Request::shutdown())));
    EXPECT_EQ(helper.rest(), "");
    const int status = helper.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(calls(), std::size(carrier_calls) + 3);
  }
}

// The failures of a transfer through the confined helper: a server that closes without an
// answer or refuses, an unknown issuer, and nothing listening.
TEST_F(HelperStandinTest, TheHelperProgramReportsTransportFailuresAsEachUserAndLayer) {
  const std::filesystem::path config_home = std::getenv("XDG_CONFIG_HOME");
  const std::string check = *vk::walletnet::serialize_ipc_request(
      {vk::walletnet::Action::CheckUpdate,
       vk::walletnet::CheckUpdateRequest{7, std::nullopt, "1.0.0", "linux", "stable", std::nullopt}});
  const std::string unreachable = R"({"success":false,"error":"All servers unreachable ()" +
                                  standin_->api_base_url();
  int closed_port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
    closed_port = ntohs(at.sin_port);
    close(fd);
  }
  for (const auto& as : vk::test::helper_run_modes()) {
    SCOPED_TRACE(as.name());
    for (const int port : {standin_->untrusted_port(), closed_port, standin_->api_port()}) {
      standin_->reset();
      standin_->point_config_at(port);
      std::optional<vk::test::PlainUserConfig> user_config;
      if (as.plain_user) user_config.emplace(config_home);
      vk::test::HelperProcess helper(
          VK_NET_HELPER, as, as.plain_user ? user_config->path().string() : config_home.string());
      if (port != standin_->api_port()) {
        const std::string reply = helper.exchange(1, check);
        EXPECT_EQ(reply.rfind(unreachable + ": ", 0), 0u) << port << ": " << reply;
        EXPECT_EQ(calls(), 0u);
        continue;
      }
      standin_->script({{"path", "/api/v1/check-update"}, {"count", 3}, {"drop", true}});
      const std::string dropped = helper.exchange(1, check);
      EXPECT_EQ(dropped.rfind(unreachable + ": ", 0), 0u) << dropped;
      standin_->script(
          {{"path", "/api/v1/check-update"}, {"count", 3}, {"status", 503}, {"body", "busy"}});
      EXPECT_EQ(helper.exchange(2, check),
                unreachable + " answered 503 Service Unavailable)\"}");
      EXPECT_EQ(calls(), 6u);
    }
  }
}

}  // namespace
