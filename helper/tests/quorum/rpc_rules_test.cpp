// The wallet balance query without a network: the endpoint rule, reply and quantity reading,
// addresses, the vote, the agreed height, the request checks and the built-in chain table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "vk/net_helper/balance_quorum.hpp"
#include "vk/net_helper/rpc_client.hpp"

using namespace vk::net_helper;
namespace json = vk::codec::json;

namespace {

std::string endpoint_outcome(std::string_view text) {
  auto r = validate_rpc_endpoint(text);
  return r ? "ok" : r.error().message();
}

TEST(RpcEndpointRule, AdmitsHttpsAnywhereAndPlainHttpOnlyToLoopback) {
  const std::string loopback_only =
      "invalid RPC endpoint: plain http is only allowed for loopback endpoints (local node)";
  const struct {
    const char* url;
    std::string outcome;
  } cases[] = {
      {"https://eth.example.org", "ok"},
      {"https://10.0.0.1:8545/rpc", "ok"},
      {"http://localhost", "ok"},
      {"http://LocalHost:8545/", "ok"},
      {"http://127.0.0.1", "ok"},
      {"http://127.1.2.3:9000", "ok"},
      {"http://[::1]:8545", "ok"},
      {"http://localhost.", loopback_only},
      {"http://10.0.0.1", loopback_only},
      {"http://[::2]", loopback_only},
      {"http://localhost.example.org", loopback_only},
      {"ws://127.0.0.1",
       "invalid RPC endpoint: endpoint scheme must be https (or http on loopback)"},
      {"file:///etc/passwd",
       "invalid RPC endpoint: endpoint scheme must be https (or http on loopback)"},
      {"no url at all", "invalid RPC endpoint: endpoint is not a valid URL"},
      {"", "invalid RPC endpoint: endpoint is not a valid URL"},
      {"https://", "invalid RPC endpoint: endpoint is not a valid URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_outcome(c.url), c.outcome) << c.url;
}

TEST(RpcEndpointRule, PlainHttpMustReachALoopbackAddress) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_peer(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "::2", "::ffff:10.0.0.1", "1127.0.0.1", "", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_peer(ip)) << ip;
}

std::string reply_outcome(std::string_view body, std::uint64_t id = 1) {
  auto r = parse_rpc_body(body, id);
  if (!r) return r.error().message();
  return "result " + json::describe(*r);
}

TEST(RpcReply, TableOfReplies) {
  const struct {
    const char* body;
    std::string outcome;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", "result string \"0x1\""},
      {R"( {"id":1,"result":null} )", "result null"},
      {R"({"jsonrpc":"2.0","id":"1","result":"0x1"})",
       "malformed RPC response: response id mismatch"},
      {R"({"id":1.0,"result":"0x1"})", "malformed RPC response: response id mismatch"},
      {R"({"id":2,"result":"0x1"})", "malformed RPC response: response id mismatch"},
      {R"({"result":"0x1"})", "malformed RPC response: response id mismatch"},
      {R"({"id":"x","error":{"code":1,"message":"m"}})",
       "malformed RPC response: response id mismatch"},
      {R"([1])", "malformed RPC response: response is not a JSON object"},
      {R"("0x1")", "malformed RPC response: response is not a JSON object"},
      {R"({"id":1})", "malformed RPC response: response carries neither result nor error"},
      {R"({"id":1,"result":"0x1","error":null})", "RPC node error 0: (no message)"},
      {R"({"id":1,"error":7})", "RPC node error 0: (no message)"},
      {R"({"id":1,"error":{"code":-32000,"message":"header not found"}})",
       "RPC node error -32000: header not found"},
      {R"({"id":1,"error":{"code":1.5,"message":"x"}})", "RPC node error 0: x"},
      {R"({"id":1,"error":{"code":9223372036854775808,"message":"x"}})", "RPC node error 0: x"},
      {R"({"id":1,"error":{"code":9223372036854775807,"message":""}})",
       "RPC node error 9223372036854775807: "},
      {R"({"id":1,"error":{"code":-9223372036854775808,"message":5}})",
       "RPC node error -9223372036854775808: (no message)"},
      {R"({"id":1,"error":{"code":-1e3}})", "RPC node error 0: (no message)"},
      // A repeated member is never resolved one way or the other.
      {R"({"id":1,"result":"0x1","result":"0x2"})",
       "malformed RPC response: response is not valid JSON"},
      {R"({"id":1,"id":1,"result":"0x1"})", "malformed RPC response: response is not valid JSON"},
      {R"({"id":1,"result":{"a":1,"a":2}})", "malformed RPC response: response is not valid JSON"},
      {R"({"id":1,"result":"0x1"} x)", "malformed RPC response: response is not valid JSON"},
      {R"({"id":1,"result":"0x1"}{})", "malformed RPC response: response is not valid JSON"},
      {"", "malformed RPC response: response is not valid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_outcome(c.body), c.outcome) << c.body;
}

std::string quantity_outcome(std::string_view json_text, bool wide = false) {
  auto value = json::parse(json_text);
  if (!value) return "bad test input";
  auto digits = parse_quantity(*value);
  if (!digits) return digits.error().message();
  if (wide) {
    auto v = quantity_to_u128(*digits);
    return v ? u128_to_decimal(*v) : v.error().message();
  }
  auto v = quantity_to_u64(*digits);
  return v ? std::to_string(*v) : v.error().message();
}

TEST(RpcQuantity, TableOfQuantities) {
  const std::string range = "numeric value exceeds supported range";
  const struct {
    const char* json;
    bool wide;
    std::string outcome;
  } cases[] = {
      {R"("0x0")", false, "0"},
      {R"("0x000")", false, "0"},
      {R"("0xFF")", false, "255"},
      {R"("0xff")", false, "255"},
      {R"("0x0a")", false, "10"},
      {R"("0xA")", false, "10"},
      {R"("0x")", false, "malformed RPC response: quantity is not hexadecimal"},
      {R"("0xg1")", false, "malformed RPC response: quantity is not hexadecimal"},
      {R"("0x1 ")", false, "malformed RPC response: quantity is not hexadecimal"},
      {R"("0x-1")", false, "malformed RPC response: quantity is not hexadecimal"},
      {R"("0XFF")", false, "malformed RPC response: quantity missing 0x prefix"},
      {R"("x")", false, "malformed RPC response: quantity missing 0x prefix"},
      {R"("ff")", false, "malformed RPC response: quantity missing 0x prefix"},
      {R"(16)", false, "malformed RPC response: quantity is not a string"},
      {R"(-1)", false, "malformed RPC response: quantity is not a string"},
      {R"(1.5)", false, "malformed RPC response: quantity is not a string"},
      {R"(null)", false, "malformed RPC response: quantity is not a string"},
      {R"("0xffffffffffffffff")", false, "18446744073709551615"},
      {R"("0x0000000000ffffffffffffffff")", false, "18446744073709551615"},
      {R"("0x10000000000000000")", false, range},
      {R"("0xffffffffffffffffffffffffffffffff")", true, "340282366920938463463374607431768211455"},
      {R"("0x00ffffffffffffffffffffffffffffffff")", true,
       "340282366920938463463374607431768211455"},
      {R"("0x100000000000000000000000000000000")", true, range},
      {R"("0xde0b6b3a7640000")", true, "1000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(quantity_outcome(c.json, c.wide), c.outcome) << c.json;
}

TEST(RpcAddress, TableOfAddresses) {
  const std::string no_prefix = "invalid input: address missing 0x prefix";
  const std::string not_bytes = "invalid input: address is not 20 hex-encoded bytes";
  const std::string forty(40, 'a');
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"0x" + forty, "0x" + forty},
      {"0xAbCdEf0123456789aBcDeF0123456789ABCDEF01", "0xabcdef0123456789abcdef0123456789abcdef01"},
      {forty + "00", no_prefix},
      {"0X" + forty, no_prefix},
      {"0", no_prefix},
      {"", no_prefix},
      {"0x" + forty.substr(1), not_bytes},
      {"0x" + forty + "a", not_bytes},
      {"0x" + forty.substr(1) + "g", not_bytes},
      {" 0x" + forty.substr(1), no_prefix},
      {"0x" + forty.substr(1) + " ", not_bytes},
  };
  for (const auto& c : cases) {
    auto r = validate_address(c.text);
    EXPECT_EQ(r ? address_param(*r) : r.error().message(), c.outcome) << c.text;
  }
  EXPECT_EQ(block_param(0), "0x0");
  EXPECT_EQ(block_param(255), "0xff");
  EXPECT_EQ(block_param(0x1000), "0x1000");
}

TEST(RpcErrors, TheTwelveTexts) {
  EXPECT_EQ(WalletNetError::invalid_chain_config("endpoint index out of range").message(),
            "invalid chain configuration: endpoint index out of range");
  EXPECT_EQ(WalletNetError::client_init("x").message(), "HTTP client initialization failed: x");
  EXPECT_EQ(WalletNetError::chain_id_mismatch(5, 1).message(),
            "endpoint reports chain id 5, expected 1");
  EXPECT_EQ(WalletNetError::transport("y").message(), "network transport error: y");
  EXPECT_EQ(WalletNetError::timeout().message(), "request timed out");
  EXPECT_EQ(WalletNetError::http_status(301).message(), "endpoint returned HTTP status 301");
  EXPECT_EQ(WalletNetError::response_too_large().message(), "response exceeds size limit");
  EXPECT_EQ(WalletNetError::numeric_range().message(), "numeric value exceeds supported range");
}

std::string vote(std::vector<RpcResult<u128>> results) {
  auto e = address_balance_vote("0xAB", results, 100);
  if (!e) return e.error();
  return std::string(e->confirmed ? "confirmed " : "unconfirmed ") + e->wei.value_or("-") + " " +
         std::to_string(e->agreeing_sources) + " @" + std::to_string(e->block_number.value_or(0)) +
         " " + e->address;
}

TEST(BalanceVote, TableOfVotes) {
  const auto fail = [] { return RpcResult<u128>(std::unexpected(WalletNetError::timeout())); };
  EXPECT_EQ(vote({5, 5, 7}), "confirmed 5 2 @100 0xAB");
  EXPECT_EQ(vote({5, 7, 7}), "confirmed 7 2 @100 0xAB");
  EXPECT_EQ(vote({5, 7, fail()}), "unconfirmed - 1 @100 0xAB");
  EXPECT_EQ(vote({0, 0, 0}), "confirmed 0 3 @100 0xAB");
  EXPECT_EQ(vote({fail(), fail(), fail()}), "unconfirmed - 0 @100 0xAB");
  EXPECT_EQ(vote({}), "unconfirmed - 0 @100 0xAB");
  // Groups of equal size: the group whose first member came first wins.
  EXPECT_EQ(vote({7, 5, 5, 7}), "confirmed 7 2 @100 0xAB");
  EXPECT_EQ(vote({fail(), 9, 9}), "confirmed 9 2 @100 0xAB");
  const u128 big = ~u128{0};
  EXPECT_EQ(vote({big, big}), "confirmed 340282366920938463463374607431768211455 2 @100 0xAB");
  EXPECT_EQ(vote({5, RpcResult<u128>(std::unexpected(WalletNetError::chain_id_mismatch(5, 1))), 5}),
            "a node answered for another chain");
  // More agreeing sources than fit a byte are written as 255.
  std::vector<RpcResult<u128>> many(300, RpcResult<u128>(u128{1}));
  EXPECT_EQ(vote(many), "confirmed 1 255 @100 0xAB");
}

TEST(BalanceVote, LowerMedianOfTheHeights) {
  EXPECT_EQ(agreed_height({99, 100, 101}), 100u);
  EXPECT_EQ(agreed_height({101, 99, 100}), 100u);
  EXPECT_EQ(agreed_height({100, 102}), 100u);
  EXPECT_EQ(agreed_height({102, 100}), 100u);
  EXPECT_EQ(agreed_height({1, 2, 3, 4}), 2u);
  EXPECT_EQ(agreed_height({100}), std::nullopt);
  EXPECT_EQ(agreed_height({}), std::nullopt);
}

std::string request_outcome(std::uint64_t chain, std::vector<std::string> addresses) {
  ChainStateTable table;
  QuorumSettings settings;  // no chains: nothing may reach a network here
  auto r = wallet_balances_quorum(table, {chain, std::move(addresses)}, settings);
  EXPECT_TRUE(table.empty());
  return r ? "entries" : r.error();
}

TEST(BalanceQuorum, RequestChecksComeBeforeTheChain) {
  const std::string good = "0x" + std::string(40, 'a');
  EXPECT_EQ(request_outcome(1, {}), "no addresses given");
  EXPECT_EQ(request_outcome(56, std::vector<std::string>(11, good)),
            "too many addresses in one request");
  EXPECT_EQ(request_outcome(56, {good, "abc"}),
            "invalid address: invalid input: address missing 0x prefix");
  EXPECT_EQ(request_outcome(56, {"0X" + std::string(40, 'a')}),
            "invalid address: invalid input: address missing 0x prefix");
  EXPECT_EQ(request_outcome(56, {"0x" + std::string(39, 'a')}),
            "invalid address: invalid input: address is not 20 hex-encoded bytes");
  EXPECT_EQ(request_outcome(56, {"0x" + std::string(41, 'a')}),
            "invalid address: invalid input: address is not 20 hex-encoded bytes");
  EXPECT_EQ(request_outcome(56, std::vector<std::string>(10, good)), "unsupported chain id: 56");
}

TEST(BalanceQuorum, ABadEndpointInTheTableStoresNoClient) {
  ChainStateTable table;
  QuorumSettings settings;
  settings.chains = {{1, {"http://10.0.0.1:8545"}}};
  auto r = wallet_balances_quorum(table, {1, {"0x" + std::string(40, 'a')}}, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "wallet RPC client init failed: invalid RPC endpoint: plain http is only allowed for "
            "loopback endpoints (local node)");
  EXPECT_TRUE(table.empty());
}

TEST(DefaultChains, SixChainsThreeOperatorsAllPassingTheRule) {
  const auto& chains = DEFAULT_CHAINS();
  const std::vector<std::uint64_t> ids = {1, 10, 137, 8453, 42161, 11155111};
  ASSERT_EQ(chains.size(), ids.size());
  std::vector<std::set<std::string>> operators(3);
  for (std::size_t c = 0; c < chains.size(); ++c) {
    EXPECT_EQ(chains[c].chain_id, ids[c]);
    EXPECT_NE(chains[c].chain_id, 0u);
    ASSERT_EQ(chains[c].endpoints.size(), 3u) << chains[c].name;
    std::set<std::string> hosts;
    for (std::size_t i = 0; i < 3; ++i) {
      auto url = validate_rpc_endpoint(chains[c].endpoints[i]);
      ASSERT_TRUE(url) << chains[c].endpoints[i];
      EXPECT_EQ(url->scheme(), "https");
      // The operator is the registrable tail of the host: the same one in each position.
      const std::string host = url->hostname();
      const auto dot = host.rfind('.', host.rfind('.') - 1);
      operators[i].insert(dot == std::string::npos ? host : host.substr(dot + 1));
      hosts.insert(host);
    }
    EXPECT_EQ(hosts.size(), 3u) << chains[c].name;
  }
  std::set<std::string> all;
  for (const auto& o : operators) {
    EXPECT_EQ(o.size(), 1u);
    all.insert(o.begin(), o.end());
  }
  EXPECT_EQ(all.size(), 3u);
}

#if defined(VORNAKITE_TEST_HOOKS)
// Test builds: net.json replaces the chain table and scales the three limits.
TEST(DefaultChains, TheTestConfigurationReplacesTheTableAndScalesTheLimits) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  const std::filesystem::path dir = std::filesystem::path(config_home) / "vornakite-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "net.json")
      << R"({"time_scale":0.1,"ca_file":"/tmp/x.pem","chains":[{"chain_id":5,"endpoints":["http://127.0.0.1:1"]}]})";
  auto s = default_quorum_settings();
  std::filesystem::remove(dir / "net.json");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->connect_timeout.count(), 500);
  EXPECT_EQ(s->request_timeout.count(), 1'000);
  EXPECT_EQ(s->query_timeout.count(), 3'000);
  EXPECT_EQ(s->ca_file, "/tmp/x.pem");
  ASSERT_EQ(s->chains.size(), 1u);
  EXPECT_EQ(s->chains[0].chain_id, 5u);
  auto shipped = default_quorum_settings();
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->chains.size(), 6u);
  EXPECT_EQ(shipped->query_timeout.count(), 30'000);
  EXPECT_EQ(shipped->request_timeout.count(), 10'000);
  EXPECT_EQ(shipped->connect_timeout.count(), 5'000);
}
#endif

}  // namespace
