// The wallet balance query against JSON-RPC stand-ins on loopback (tests/standin-maker/
// rpc_server.mjs): the client's calls, numbering and chain checks, every endpoint fault, the
// quorum's phases and time limit, and the real helper program answering wallet_balances frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "vk/net_helper/balance_quorum.hpp"
#include "vk/net_helper/rpc_client.hpp"
#include "vk/test/rpc_standins.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/requests.hpp"

using namespace vk::net_helper;
using nlohmann::json;
namespace fs = std::filesystem;
using vk::test::RpcStandins;

namespace {

const std::string kA = "0xAaAaaAAAaaaAaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
const std::string kB = "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
const std::string kC = "0xcccccccccccccccccccccccccccccccccccccc03";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

QuorumSettings settings_for(const RpcStandins& s, std::uint64_t chain = 1,
                            std::chrono::milliseconds request = std::chrono::milliseconds(2'000),
                            std::chrono::milliseconds query = std::chrono::milliseconds(6'000)) {
  QuorumSettings q;
  q.chains = {{chain, s.urls()}};
  q.connect_timeout = std::chrono::milliseconds(1'000);
  q.request_timeout = request;
  q.query_timeout = query;
  q.ca_file = s.ca_file();
  return q;
}

std::string entries_text(const Outcome<std::vector<WalletBalanceEntry>>& r) {
  if (!r) return r.error();
  return balances_data(*r);
}

std::string entry(const std::string& address, const char* wei, const char* status,
                  const char* block, int sources) {
  return R"({"address":")" + address + R"(","wei":)" + wei + R"(,"status":")" + status +
         R"(","block_number":)" + block + R"(,"agreeing_sources":)" + std::to_string(sources) + "}";
}

// An endpoint whose answers to `method` follow `override` (see rpc_server.mjs).
json on(const std::string& method, const json& override, json endpoint = json::object()) {
  endpoint["methods"][method] = override;
  return endpoint;
}
json field(const std::string& key, const json& value) {
  json o = json::object();
  o[key] = value;
  return o;
}
json balances(const std::string& address, const std::string& quantity) {
  return field("balances", field(lower(address), quantity));
}

TEST(RpcQuorumNet, HeightsVotesAndTheBalanceCalls) {
  RpcStandins s(json::array({
      {{"height", 99}, {"balances", {{lower(kA), "0x5"}, {kB, "0x5"}}}},
      {{"height", 100}, {"balances", {{lower(kA), "0x5"}, {kB, "0x7"}}}},
      {{"height", 101}, {"balances", {{lower(kA), "0x7"}, {kB, "0x7"}}}},
  }));
  ChainStateTable table;
  auto r = wallet_balances_quorum(table, {1, {kA, kB, kC, kA}}, settings_for(s));
  EXPECT_EQ(entries_text(r), R"({"balances":[)" + entry(kA, R"("5")", "confirmed", "100", 2) + "," +
                                 entry(kB, R"("7")", "confirmed", "100", 2) + "," +
                                 entry(kC, R"("0")", "confirmed", "100", 3) + "," +
                                 entry(kA, R"("5")", "confirmed", "100", 2) + "]}");
  // Every endpoint asked for every address, in lower case, at the agreed height (0x64).
  const auto balances = s.log_of("eth_getBalance");
  ASSERT_EQ(balances.size(), 12u);
  std::set<std::pair<int, std::string>> asked;
  for (const auto& b : balances) {
    EXPECT_EQ(b["params"][1], "0x64");
    EXPECT_EQ(b["content_type"], "application/json");
    EXPECT_EQ(b["headers"], json::array({"content-length", "content-type", "host"}));
    asked.insert({b["endpoint"].get<int>(), b["params"][0].get<std::string>()});
    EXPECT_EQ(b["params"][0].get<std::string>(), lower(b["params"][0].get<std::string>()));
  }
  EXPECT_EQ(asked.size(), 9u);
  // The first post of the fresh client is its chain check, with id 1.
  const auto log = s.log();
  ASSERT_FALSE(log.empty());
  std::set<std::uint64_t> ids;
  for (const auto& e : log) ids.insert(e["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), log.size());  // no id twice
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(s.log_of("eth_chainId").size(), 3u);
}

TEST(RpcQuorumNet, TableOfEndpointFaultsInTheVote) {
  const std::string node_error = R"({"code":-32000,"message":"missing trie node"})";
  const struct {
    const char* name;
    json endpoints;
    std::string expected;
  } cases[] = {
      {"100/102 and a silent one",
       json::array({balances(kA, "0x5"), balances(kA, "0x5"), field("silent", true)}),
       entry(kA, R"("5")", "confirmed", "100", 2)},
      {"a single height",
       json::array(
           {json::object(), on("eth_blockNumber", field("status", 404)),
            on("eth_blockNumber",
               json{{"status", 301}, {"headers", field("location", "https://127.0.0.1:1/")}})}),
       entry(kA, "null", "unconfirmed", "null", 0)},
      {"5, 7 and a node error",
       json::array({balances(kA, "0x5"), balances(kA, "0x7"),
                    on("eth_getBalance", field("error", json::parse(node_error)))}),
       entry(kA, "null", "unconfirmed", "100", 1)},
      {"three failures",
       json::array(
           {on("eth_getBalance", field("raw", R"({"id":{id},"result":"0x1","result":"0x1"})")),
            on("eth_getBalance", field("raw", R"({"id":"{id}","result":"0x1"})")),
            on("eth_getBalance", field("result", "0x1000000000000000000000000000000000"))}),
       entry(kA, "null", "unconfirmed", "100", 0)},
      {"0x0a and 0xA agree",
       json::array({balances(kA, "0x0a"), balances(kA, "0xA"), balances(kA, "0x5")}),
       entry(kA, R"("10")", "confirmed", "100", 2)},
      {"a height failure still asks that endpoint for the balance",
       json::array({balances(kA, "0x3"),
                    on("eth_blockNumber", field("result", "0X64"), balances(kA, "0x3")),
                    balances(kA, "0x4")}),
       entry(kA, R"("3")", "confirmed", "100", 2)},
  };
  for (const auto& c : cases) {
    RpcStandins s(c.endpoints);
    ChainStateTable table;
    auto r = wallet_balances_quorum(table, {1, {kA}},
                                    settings_for(s, 1, std::chrono::milliseconds(800)));
    EXPECT_EQ(entries_text(r), R"({"balances":[)" + c.expected + "]}") << c.name;
  }
}

TEST(RpcQuorumNet, AnotherChainFailsTheRequestAndIsCheckedAgain) {
  RpcStandins s(json::array({json::object(), json::object(), field("chain_id", 5)}));
  ChainStateTable table;
  const auto settings = settings_for(s);
  auto first = wallet_balances_quorum(table, {1, {kA}}, settings);
  EXPECT_EQ(entries_text(first), "a node answered for another chain");
  ASSERT_EQ(table.size(), 1u);
  RpcClient& client = *table.at(1);
  EXPECT_TRUE(client.verified(0));
  EXPECT_TRUE(client.verified(1));
  EXPECT_FALSE(client.verified(2));
  const auto checks_before = s.log_of("eth_chainId").size();
  std::uint64_t max_id = 0;
  for (const auto& e : s.log()) max_id = std::max(max_id, e["id"].get<std::uint64_t>());
  const auto seen = s.log().size();

  auto second = wallet_balances_quorum(table, {1, {kA}}, settings);
  EXPECT_EQ(entries_text(second), "a node answered for another chain");
  const auto log = s.log();
  for (std::size_t i = seen; i < log.size(); ++i) {
    EXPECT_GT(log[i]["id"].get<std::uint64_t>(), max_id);  // numbering continues
    if (log[i]["method"] == "eth_chainId") {
      EXPECT_EQ(log[i]["endpoint"], 2);
    }
  }
  EXPECT_EQ(s.log_of("eth_chainId").size(), checks_before + 1);
}

TEST(RpcQuorumNet, VerifiedEndpointsAreNotAskedForTheChainAgain) {
  RpcStandins s(json::array({field("tls", false), json::object(), json::object()}));
  ChainStateTable table;
  const auto settings = settings_for(s);
  ASSERT_TRUE(wallet_balances_quorum(table, {1, {kA, kB}}, settings));
  const auto seen = s.log().size();
  std::uint64_t max_id = 0;
  for (const auto& e : s.log()) max_id = std::max(max_id, e["id"].get<std::uint64_t>());
  EXPECT_EQ(max_id, seen);  // ids 1..n, one per post
  ASSERT_TRUE(wallet_balances_quorum(table, {1, {kA, kB}}, settings));
  const auto log = s.log();
  EXPECT_EQ(log.size(), seen + 9);  // 3 heights + 6 balances, no chain checks
  for (std::size_t i = seen; i < log.size(); ++i) {
    EXPECT_NE(log[i]["method"], "eth_chainId");
    EXPECT_GT(log[i]["id"].get<std::uint64_t>(), max_id);
  }
}

TEST(RpcQuorumNet, SilentEndpointsGiveNoHeightEntriesAtTheQueryLimit) {
  RpcStandins s(json::array({field("silent", true), field("silent", true), field("silent", true)}));
  ChainStateTable table;
  const auto start = std::chrono::steady_clock::now();
  auto r = wallet_balances_quorum(
      table, {1, {kA, kB}},
      settings_for(s, 1, std::chrono::milliseconds(10'000), std::chrono::milliseconds(1'500)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(entries_text(r), R"({"balances":[)" + entry(kA, "null", "unconfirmed", "null", 0) +
                                 "," + entry(kB, "null", "unconfirmed", "null", 0) + "]}");
  EXPECT_GE(took, std::chrono::milliseconds(1'400));
  EXPECT_LT(took, std::chrono::milliseconds(9'000));  // before any request limit
}

// Each endpoint answers eth_blockNumber in one faulty way; every fault is that endpoint's alone.
TEST(RpcClientNet, TableOfReplyFaults) {
  const struct {
    json endpoint;
    std::string outcome;
  } cases[] = {
      {json::object(), "100"},
      {on("eth_blockNumber", field("raw", R"({"id":{id},"result":"0x1","result":"0x2"})")),
       "malformed RPC response: response is not valid JSON"},
      {on("eth_blockNumber", field("raw", R"({"id":"{id}","result":"0x1"})")),
       "malformed RPC response: response id mismatch"},
      {on("eth_blockNumber", field("raw", R"({"id":{id}.0,"result":"0x1"})")),
       "malformed RPC response: response id mismatch"},
      {on("eth_blockNumber", field("result", -1)),
       "malformed RPC response: quantity is not a string"},
      {on("eth_blockNumber", field("result", 1.5)),
       "malformed RPC response: quantity is not a string"},
      {on("eth_blockNumber", field("result", "0X10")),
       "malformed RPC response: quantity missing 0x prefix"},
      {on("eth_blockNumber", field("result", "0x1g")),
       "malformed RPC response: quantity is not hexadecimal"},
      {on("eth_blockNumber", field("result", "0x10000000000000000")),
       "numeric value exceeds supported range"},
      {on("eth_blockNumber", field("result", "0x0000ffffffffffffffff")), "18446744073709551615"},
      {on("eth_blockNumber", field("size", 262144)), "100"},
      {on("eth_blockNumber", field("size", 262145)), "response exceeds size limit"},
      {on("eth_blockNumber", field("announce", 300000)), "response exceeds size limit"},
      {on("eth_blockNumber", field("error", json{{"code", -32000}, {"message", "busy"}})),
       "RPC node error -32000: busy"},
      {on("eth_blockNumber", json{{"status", 301}, {"headers", field("location", "/")}}),
       "endpoint returned HTTP status 301"},
      {on("eth_blockNumber", field("status", 404)), "endpoint returned HTTP status 404"},
      {field("chain_id", 5), "endpoint reports chain id 5, expected 1"},
      {on("eth_chainId", field("result", "0x01")), "100"},
      {field("tls", false), "100"},
  };
  json endpoints = json::array();
  for (const auto& c : cases) endpoints.push_back(c.endpoint);
  RpcStandins s(endpoints);
  std::vector<vk::url::Url> urls;
  for (const auto& u : s.urls()) urls.push_back(*validate_rpc_endpoint(u));
  auto client = RpcClient::create(
      urls, 1, {std::chrono::milliseconds(2'000), std::chrono::milliseconds(4'000), s.ca_file()});
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = (*client)->block_number(i);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), cases[i].outcome) << i;
  }
  auto out_of_range = (*client)->block_number(std::size(cases));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "invalid chain configuration: endpoint index out of range");
  // Redirects are never followed: only the one request reached the endpoint.
  int redirected = 0;
  for (const auto& e : s.log()) redirected += e["endpoint"] == 14 ? 1 : 0;
  EXPECT_EQ(redirected, 2);  // chain check and the call
}

TEST(RpcClientNet, TheBodyOfACallAndTheBalanceParams) {
  RpcStandins s(json::array({balances(kA, "0xde0b6b3a7640000")}));
  auto client = RpcClient::create(
      {*validate_rpc_endpoint(s.urls()[0])}, 1,
      {std::chrono::milliseconds(2'000), std::chrono::milliseconds(4'000), s.ca_file()});
  ASSERT_TRUE(client);
  auto balance = (*client)->balance_at(0, *validate_address(kA), 255);
  ASSERT_TRUE(balance) << balance.error().message();
  EXPECT_EQ(u128_to_decimal(*balance), "1000000000000000000");
  const auto log = s.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"], R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})");
  EXPECT_EQ(log[1]["body"], R"({"id":2,"jsonrpc":"2.0","method":"eth_getBalance","params":[")" +
                                lower(kA) + R"(","0xff"]})");
}

// The shipped 10 s request limit, unscaled.
TEST(RpcClientNet, TheRealRequestLimit) {
  RpcStandins s(json::array({on("eth_blockNumber", field("delay_ms", 13'000))}));
  auto client = RpcClient::create(
      {*validate_rpc_endpoint(s.urls()[0])}, 1,
      {std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000), s.ca_file()});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->call(0, "eth_chainId"));
  const auto start = std::chrono::steady_clock::now();
  auto r = (*client)->block_number(0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timed out");
  // The answer would have come after 13 s: the limit ended the call, not the endpoint.
  EXPECT_GE(took, std::chrono::milliseconds(9'900));
}

// ---- The helper program
// ---------------------------------------------------------------------------

std::vector<std::pair<std::uint32_t, std::string>> exchange_with_helper(
    const std::vector<std::pair<std::uint32_t, vk::walletnet::WalletBalancesRequest>>& requests) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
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
  for (const auto& [id, r] : requests) {
    const vk::walletnet::Request request{vk::walletnet::Action::WalletBalances, r};
    EXPECT_TRUE(
        vk::walletnet::write_ipc_frame(in[1], id, *vk::walletnet::serialize_ipc_request(request))
            .empty());
  }
  close(in[1]);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    raw.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::pair<std::uint32_t, std::string>> replies;
  std::size_t at = 0;
  while (at + vk::walletnet::kHeaderSize <= raw.size()) {
    std::array<std::uint8_t, vk::walletnet::kHeaderSize> header{};
    std::memcpy(header.data(), raw.data() + at, header.size());
    const auto h = vk::walletnet::decode_header(header);
    at += header.size();
    std::uint32_t id = 0;
    std::memcpy(&id, h.request_id.data(), 4);
    replies.emplace_back(id, raw.substr(at, h.length));
    at += h.length;
  }
  return replies;
}

TEST(RpcQuorumNet, TheHelperProgramAnswersWalletBalances) {
  RpcStandins s(json::array({
      json{{"tls", false}, {"height", 99}, {"balances", field(lower(kA), "0x5")}},
      json{{"tls", false}, {"height", 100}, {"balances", field(lower(kA), "0x5")}},
      json{{"tls", false}, {"height", 101}, {"balances", field(lower(kA), "0x7")}},
      field("tls", false),
      json{{"tls", false}, {"chain_id", 5}},
  }));
  const auto& u = s.urls();
  const fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "vornakite-test";
  fs::create_directories(dir);
  std::ofstream(dir / "net.json")
      << json{{"time_scale", 0.2},
              {"chains", json::array({{{"chain_id", 1}, {"endpoints", {u[0], u[1], u[2]}}},
                                      {{"chain_id", 10}, {"endpoints", {u[3], u[4]}}}})}}
             .dump();
  const auto replies = exchange_with_helper({{7, {1, {kA}}}, {8, {10, {kA}}}, {9, {56, {kA}}}});
  fs::remove(dir / "net.json");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].first, 7u);
  EXPECT_EQ(replies[0].second, R"({"success":true,"data":{"balances":[)" +
                                   entry(kA, R"("5")", "confirmed", "100", 2) + "]}}");
  EXPECT_EQ(replies[1].second, R"({"success":false,"error":"a node answered for another chain"})");
  EXPECT_EQ(replies[2].second, R"({"success":false,"error":"unsupported chain id: 56"})");
  for (const auto& b : s.log_of("eth_getBalance")) {
    EXPECT_EQ(b["params"], json::array({lower(kA), "0x64"}));
  }
}

}  // namespace
