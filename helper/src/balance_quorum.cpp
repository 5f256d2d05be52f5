#include "vk/net_helper/balance_quorum.hpp"

#include <algorithm>
#include <cmath>

#if defined(VORNAKITE_TEST_HOOKS)
#include "vk/net_helper/api_client.hpp"
#include "vk/walletnet/test_config.hpp"
#endif

namespace vk::net_helper {

namespace {

constexpr std::string_view kOtherChain = "a node answered for another chain";

WalletBalanceEntry no_height_entry(const std::string& address) {
  WalletBalanceEntry e;
  e.address = address;
  return e;
}

std::vector<WalletBalanceEntry> no_height_entries(const std::vector<std::string>& addresses) {
  std::vector<WalletBalanceEntry> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(no_height_entry(a));
  return out;
}

bool is_mismatch(const WalletNetError& e) {
  return e.kind == WalletNetErrorKind::ChainIdMismatch;
}

template <typename T>
RpcResult<T> decode(const RpcResult<codec::json::Value>& result,
                    RpcResult<T> (*convert)(std::string_view)) {
  if (!result) return std::unexpected(result.error());
  auto digits = parse_quantity(*result);
  if (!digits) return std::unexpected(std::move(digits.error()));
  return convert(*digits);
}

}  // namespace

const std::vector<ChainConfig>& DEFAULT_CHAINS() {
  static const std::vector<ChainConfig> table = {
#include VK_WALLET_CHAINS_FILE
  };
  return table;
}

Outcome<QuorumSettings> default_quorum_settings() {
  QuorumSettings s;
  for (const auto& chain : DEFAULT_CHAINS()) {
    OwnedChain owned{chain.chain_id, {}};
    for (const auto e : chain.endpoints) owned.endpoints.emplace_back(e);
    s.chains.push_back(std::move(owned));
  }
#if defined(VORNAKITE_TEST_HOOKS)
  auto config = walletnet::testing::read_test_net_config();
  if (!config) return std::unexpected(config.error());
  if (*config) {
    const auto& c = **config;
    s.ca_file = c.ca_file;
    if (c.ca_file) s.ca_pem = read_trust_anchor(*c.ca_file);
    const auto scale = [&](std::chrono::milliseconds d) {
      return std::chrono::milliseconds(
          std::max(1L, std::lround(static_cast<double>(d.count()) * c.time_scale)));
    };
    s.connect_timeout = scale(s.connect_timeout);
    s.request_timeout = scale(s.request_timeout);
    s.query_timeout = scale(s.query_timeout);
    if (c.chains) {
      s.chains.clear();
      for (const auto& chain : *c.chains) s.chains.push_back({chain.chain_id, chain.endpoints});
    }
  }
#endif
  return s;
}

std::optional<std::uint64_t> agreed_height(std::vector<std::uint64_t> heights) {
  if (heights.size() < 2) return std::nullopt;
  std::sort(heights.begin(), heights.end());
  return heights[(heights.size() - 1) / 2];
}

Outcome<WalletBalanceEntry> address_balance_vote(std::string_view address,
                                                 std::span<const RpcResult<u128>> results,
                                                 std::uint64_t block) {
  std::vector<u128> kept;
  for (const auto& r : results) {
    if (r) {
      kept.push_back(*r);
    } else if (is_mismatch(r.error())) {
      return std::unexpected(std::string(kOtherChain));
    }
  }
  WalletBalanceEntry entry;
  entry.address = std::string(address);
  entry.block_number = block;
  std::optional<std::size_t> leader;
  std::size_t leader_count = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto count = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), kept[i]));
    if (!leader || count > leader_count) {
      leader = i;
      leader_count = count;
    }
  }
  const auto capped =
      static_cast<std::uint8_t>(std::min<std::size_t>(leader_count, kMaxAgreeingSources));
  if (leader && leader_count >= 2) {
    entry.confirmed = true;
    entry.wei = u128_to_decimal(kept[*leader]);
    entry.agreeing_sources = capped;
  } else {
    entry.agreeing_sources = leader ? capped : 0;
  }
  return entry;
}

Outcome<std::vector<WalletBalanceEntry>> wallet_balances_quorum(
    ChainStateTable& table, const walletnet::WalletBalancesRequest& request,
    const QuorumSettings& settings) {
  const auto& addresses = request.addresses;
  if (addresses.empty()) return std::unexpected(std::string("no addresses given"));
  if (addresses.size() > kMaxBalanceAddresses)
    return std::unexpected(std::string("too many addresses in one request"));
  std::vector<Address> bytes;
  for (const auto& a : addresses) {
    auto parsed = validate_address(a);
    if (!parsed) return std::unexpected("invalid address: " + parsed.error().message());
    bytes.push_back(*parsed);
  }

  RpcClient* client = nullptr;
  if (auto found = table.find(request.chain_id); found != table.end()) {
    client = found->second.get();
  } else {
    const auto chain =
        std::find_if(settings.chains.begin(), settings.chains.end(),
                     [&](const OwnedChain& c) { return c.chain_id == request.chain_id; });
    if (chain == settings.chains.end())
      return std::unexpected("unsupported chain id: " + std::to_string(request.chain_id));
    std::vector<url::Url> endpoints;
    for (const auto& e : chain->endpoints) {
      auto valid = validate_rpc_endpoint(e);
      if (!valid)
        return std::unexpected("wallet RPC client init failed: " + valid.error().message());
      endpoints.push_back(std::move(*valid));
    }
    auto created = RpcClient::create(
        std::move(endpoints), request.chain_id,
        RpcClientOptions{settings.connect_timeout, settings.request_timeout, settings.ca_file,
                         settings.ca_pem});
    if (!created)
      return std::unexpected("wallet RPC client init failed: " + created.error().message());
    client = created->get();
    table.emplace(request.chain_id, std::move(*created));
  }

  const auto deadline = std::chrono::steady_clock::now() + settings.query_timeout;
  const std::size_t n = client->endpoint_count();

  // Heights: one call per endpoint, together.
  std::vector<RpcCallSpec> height_calls;
  for (std::size_t i = 0; i < n; ++i) height_calls.push_back({i, "eth_blockNumber", "[]"});
  auto height_results = client->run_batch(height_calls, deadline);
  if (!height_results) return no_height_entries(addresses);
  std::vector<std::uint64_t> heights;
  for (const auto& r : *height_results) {
    auto h = decode<std::uint64_t>(r, quantity_to_u64);
    if (h) {
      heights.push_back(*h);
    } else if (is_mismatch(h.error())) {
      return std::unexpected(std::string(kOtherChain));
    }
  }
  const auto height = agreed_height(std::move(heights));
  if (!height) return no_height_entries(addresses);

  // Balances: one call per address and endpoint, all together; every endpoint is asked, also
  // one that gave no height.
  std::vector<RpcCallSpec> balance_calls;
  const std::string block = block_param(*height);
  for (const auto& address : bytes) {
    std::string params = "[";
    codec::json::append_string(params, address_param(address));
    params += ",";
    codec::json::append_string(params, block);
    params += "]";
    for (std::size_t i = 0; i < n; ++i) balance_calls.push_back({i, "eth_getBalance", params});
  }
  auto balance_results = client->run_batch(balance_calls, deadline);
  if (!balance_results) return no_height_entries(addresses);

  std::vector<WalletBalanceEntry> entries;
  std::optional<std::string> failure;
  for (std::size_t a = 0; a < addresses.size(); ++a) {
    std::vector<RpcResult<u128>> results;
    for (std::size_t i = 0; i < n; ++i)
      results.push_back(decode<u128>((*balance_results)[a * n + i], quantity_to_u128));
    auto entry = address_balance_vote(addresses[a], results, *height);
    if (!entry) {
      if (!failure) failure = entry.error();
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return entries;
}

}  // namespace vk::net_helper
