#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "vk/net_helper/api_client.hpp"
#include "vk/net_helper/balance_quorum.hpp"
#include "vk/net_helper/confinement.hpp"
#include "vk/net_helper/test_options.hpp"
#include "vk/net_helper/loop.hpp"
#include "vk/net_helper/update_calls.hpp"

namespace vk::net_helper {

namespace {

// The operations of the shipped helper. Everything they need from files (the test
// configuration, its trust anchor) was read with the settings, before the helper confined
// itself.
class ProgramOperations final : public Operations {
 public:
  ProgramOperations(ApiClient& client, Outcome<QuorumSettings> quorum_settings, int executable_fd)
      : client_(client), quorum_settings_(std::move(quorum_settings)), executable_fd_(executable_fd) {}

  Outcome<walletnet::NetHelperHello> hello() override { return compute_self_hash(executable_fd_); }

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
  // Settings that could not be read fail every balance query, and only those.
  Outcome<std::string> wallet_balances(const walletnet::WalletBalancesRequest& request) override {
    if (!quorum_settings_) return std::unexpected(quorum_settings_.error());
    auto entries = wallet_balances_quorum(chains_, request, *quorum_settings_);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return balances_data(*entries);
  }

 private:
  ApiClient& client_;
  ChainStateTable chains_;
  Outcome<QuorumSettings> quorum_settings_;
  int executable_fd_;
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

int net_helper_main(int argc, char** argv) {
  BufferedFdInput in(STDIN_FILENO);
  FdOutput out(STDOUT_FILENO);
  watch_parent();
  ConfinementOptions confinement;
#if defined(VORNAKITE_TEST_HOOKS)
  const auto test_options = testing::take_test_options(argc, argv);
  confinement = test_options.confinement;
#else
  (void)argc;
  (void)argv;
#endif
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
  // The balance query's settings are read now, while the test configuration can still be.
  auto quorum_settings = default_quorum_settings();
  // The hello's digest is read through this descriptor: /proc is out of sight once confined.
  const int executable = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  auto confined = confine_helper(confinement);
  if (!confined) {
    RefusingOperations refusing(std::string(walletnet::kNotConfinedText) + " (" +
                                confined.error() + ")");
    serve_frames(in, out, refusing);
    return 0;
  }
#if defined(VORNAKITE_TEST_HOOKS)
  if (test_options.probe) {
    testing::run_confinement_probe(test_options);
    return 0;
  }
#endif
  ProgramOperations operations(**client, std::move(quorum_settings), executable);
  serve_frames(in, out, operations);
  return 0;
}

}  // namespace vk::net_helper
