#include "vk/walletnet/wallet_balances.hpp"

#include <gtest/gtest.h>

#include "vk/walletnet/responses.hpp"

namespace vk::walletnet {
namespace {

std::expected<WalletBalancesResponse, std::string> read(std::string_view data) {
  auto v = codec::json::parse(data);
  EXPECT_TRUE(v.has_value()) << data;
  return read_wallet_balances_response(*v);
}

TEST(WalletBalancesReply, FullAndDefaultedEntries) {
  auto r = read(R"({"balances":[
      {"address":"0xAbC","wei":"1500000000000000000","status":"confirmed","block_number":19000000,
       "agreeing_sources":3,"extra":[1,2]},
      {"address":"0xdef"},
      {"address":"0x1","wei":null,"block_number":null,"status":"unconfirmed","agreeing_sources":255}],
      "note":"ignored"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->balances.size(), 3u);
  EXPECT_EQ(r->balances[0], (WalletBalanceEntry{"0xAbC", "1500000000000000000", WalletBalanceStatus::Confirmed,
                                                19000000u, 3}));
  EXPECT_EQ(r->balances[1], (WalletBalanceEntry{"0xdef", std::nullopt, WalletBalanceStatus::Unconfirmed,
                                                std::nullopt, 0}));
  EXPECT_EQ(r->balances[2].agreeing_sources, 255);
  EXPECT_TRUE(read(R"({"balances":[]})").has_value());
}

TEST(WalletBalancesReply, UnreadableReplies) {
  const char* cases[] = {
      R"([])",
      R"({})",
      R"({"balances":{}})",
      R"({"balances":[],"balances":[]})",
      R"({"balances":[1]})",
      R"({"balances":[{}]})",
      R"({"balances":[{"address":1}]})",
      R"({"balances":[{"address":"a","address":"a"}]})",
      R"({"balances":[{"address":"a","status":"CONFIRMED"}]})",
      R"({"balances":[{"address":"a","status":null}]})",
      R"({"balances":[{"address":"a","wei":1}]})",
      R"({"balances":[{"address":"a","block_number":-1}]})",
      R"({"balances":[{"address":"a","block_number":1.5}]})",
      R"({"balances":[{"address":"a","block_number":"1"}]})",
      R"({"balances":[{"address":"a","agreeing_sources":256}]})",
      R"({"balances":[{"address":"a","agreeing_sources":-1}]})",
      R"({"balances":[{"address":"a","agreeing_sources":2.0}]})",
      R"({"balances":[{"address":"a","agreeing_sources":null}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(read(c).has_value());
  }
}

TEST(WalletBalancesReply, ThroughTheEnvelope) {
  const DataReader<WalletBalancesResponse> reader = read_wallet_balances_response;
  auto body = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto ok = interpret_ipc_response<WalletBalancesResponse>(
      body(R"({"success":true,"data":{"balances":[{"address":"0x1"}]}})"), reader);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->balances.size(), 1u);
  EXPECT_FALSE(interpret_ipc_response<WalletBalancesResponse>(body(R"({"success":true})"), reader).has_value());
  EXPECT_FALSE(interpret_ipc_response<WalletBalancesResponse>(
                   body(R"({"success":true,"data":{"balances":[{"address":"0x1","agreeing_sources":256}]}})"), reader)
                   .has_value());
  EXPECT_FALSE(interpret_ipc_response<WalletBalancesResponse>(body(R"({"success":false})"), reader).has_value());
}

}  // namespace
}  // namespace vk::walletnet
