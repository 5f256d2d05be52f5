#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "vk/net_helper/api_client.hpp"
#include "vk/net_helper/balance_quorum.hpp"
#include "vk/net_helper/loop.hpp"
#include "vk/net_helper/update_calls.hpp"

namespace vk::net_helper {

namespace {

// The operations of the shipped helper.
class ProgramOperations final : public Operations {
 public:
  explicit ProgramOperations(ApiClient& client) : client_(client) {}

  Outcome<walletnet::NetHelperHello> hello() override { return compute_self_hash(); }

  Outcome<walletnet::StegoSealSignedResponse> carrier_seal(
      std::string_view path, const walletnet::RequestRecord& record) override {
    return carrier_seal_call(client_, path, record);
  }

  // The server's answer re-encoded with its four members only.
  Outcome<std::string> check_update(const walletnet::CheckUpdateRequest& request) override {
    auto response = check_update_call(client_, request);
    if (!response) return std::unexpected(std::move(response.error()));
    return check_update_data(*response);
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update(
      const walletnet::DownloadUpdateRequest& request) override {
    return download_update_call(client_, request);
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update_cdn(
      const walletnet::DownloadUpdateFromCdnRequest& request) override {
    return download_update_from_cdn(client_, request.binary_hash_hex);
  }
  // The chain state table lives as long as the loop: clients, their connections, request ids and
  // checked endpoints carry over from one request to the next.
  Outcome<std::string> wallet_balances(const walletnet::WalletBalancesRequest& request) override {
    if (!quorum_settings_) {
      auto settings = default_quorum_settings();
      if (!settings) return std::unexpected(settings.error());
      quorum_settings_ = std::move(*settings);
    }
    auto entries = wallet_balances_quorum(chains_, request, *quorum_settings_);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return balances_data(*entries);
  }

 private:
  ApiClient& client_;
  ChainStateTable chains_;
  std::optional<QuorumSettings> quorum_settings_;
};

// The kernel kills the helper when its parent ends; a parent that is already gone leaves the
// helper to init, and then nothing may be served.
void watch_parent() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) {
    std::fflush(stdout);
    _exit(0);
  }
}

}  // namespace

int net_helper_main() {
  BufferedFdInput in(STDIN_FILENO);
  FdOutput out(STDOUT_FILENO);
  watch_parent();
  auto settings = default_client_settings();
  std::expected<std::unique_ptr<ApiClient>, std::string> client =
      settings ? ApiClient::build(std::move(*settings))
               : std::expected<std::unique_ptr<ApiClient>, std::string>(
                     std::unexpected(settings.error()));
  if (!client) {
    write_frame(out, walletnet::FrameKind::Reply, RequestId{0, 0, 0, 0},
                failure_body(client.error()));
    return 0;
  }
  ProgramOperations operations(**client);
  serve_frames(in, out, operations);
  return 0;
}

}  // namespace vk::net_helper
