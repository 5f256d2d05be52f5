// The answer to "wallet_balances": every endpoint of the chain is asked for its latest block, the
// lower median of the heights is agreed, every endpoint is asked for every address's balance at
// that height, and a balance is reported only when at least two endpoints gave the same number.
// Slow, silent or disagreeing endpoints leave entries unconfirmed; only a malformed request, an
// unknown chain or an endpoint serving another chain fail the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/net_helper/replies.hpp"
#include "vk/net_helper/rpc_client.hpp"
#include "vk/walletnet/requests.hpp"

namespace vk::net_helper {

inline constexpr std::size_t kMaxBalanceAddresses = 10;
inline constexpr unsigned kMaxAgreeingSources = 255;

struct ChainConfig {
  std::string_view name;
  std::uint64_t chain_id = 0;
  std::vector<std::string_view> endpoints;
};

// The built-in table of six chains, three endpoints each (build configuration).
[[nodiscard]] const std::vector<ChainConfig>& DEFAULT_CHAINS();

// The chains a helper serves: the built-in table, or in test-hooks builds the table of the test
// configuration when it names one.
struct OwnedChain {
  std::uint64_t chain_id = 0;
  std::vector<std::string> endpoints;
};

struct QuorumSettings {
  std::vector<OwnedChain> chains;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds query_timeout{30'000};
  std::optional<std::string> ca_file;
  // The trust anchor's PEM text, read with the settings: the confined helper reads no file of
  // the test's.
  std::optional<std::string> ca_pem;
};

// The shipped settings, with the test configuration applied in test-hooks builds.
[[nodiscard]] Outcome<QuorumSettings> default_quorum_settings();

// One client per chain, created on the chain's first request and kept for the helper's life.
using ChainStateTable = std::map<std::uint64_t, std::unique_ptr<RpcClient>>;

// The vote over one address's balances (one result per endpoint, in endpoint order) at the agreed
// height; the failure "a node answered for another chain" when an endpoint served another chain.
[[nodiscard]] Outcome<WalletBalanceEntry> address_balance_vote(
    std::string_view address, std::span<const RpcResult<u128>> results, std::uint64_t block);

// The lower median of the heights, or nothing for fewer than two.
[[nodiscard]] std::optional<std::uint64_t> agreed_height(std::vector<std::uint64_t> heights);

[[nodiscard]] Outcome<std::vector<WalletBalanceEntry>> wallet_balances_quorum(
    ChainStateTable& table, const walletnet::WalletBalancesRequest& request,
    const QuorumSettings& settings);

}  // namespace vk::net_helper
