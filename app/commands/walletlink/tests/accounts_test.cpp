// Listing, addresses, rename and removal of stored accounts on a real login picture session.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/rigs/command_rig.hpp"
#include "wallet_session.hpp"
#include "vk/test/login_session.hpp"
#include "walletlink/walletlink_commands.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;

json exports() { return test::wallet_exports(); }

std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class WalletAccountsTest : public test::WalletSessionTest {
 protected:
  void SetUp() override {
    WalletSessionTest::SetUp();
    (void)state_->login_stego_payload.with([](auto& p) {
      p->walletlink_accounts.push_back({"acc-1", "Cold wallet", unhex(exports()["hdkey"]["cbor"].get<std::string>()),
                                        false, "2026-01-01T00:00:00+00:00", std::nullopt});
    });
  }

  Answer addresses(const std::string& id, std::uint64_t start, std::uint64_t count) {
    return run_command(state_, "walletlink_get_addresses", {{"accountId", id}, {"start", start}, {"count", count}});
  }
  vk::auth::LoginStegoPayloadV1 disk() {
    auto read = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read->payload) : vk::auth::LoginStegoPayloadV1{};
  }

};

TEST_F(WalletAccountsTest, ListAndAddresses) {
  auto list = run_command(state_, "walletlink_list_accounts", json::object());
  ASSERT_TRUE(list.ok) << list.wire;
  EXPECT_EQ(list.wire, R"([{"id":"acc-1","label":"Cold wallet","officiallySupported":false,"vendor":null,)"
                       R"("canDerive":true,"firstAddress":"0x9858EfFD232B4033E47d90003D41EC34EcaEda94",)"
                       R"("createdAt":"2026-01-01T00:00:00+00:00"}])");

  auto page = addresses("acc-1", 0, 50);
  ASSERT_TRUE(page.ok) << page.wire;
  ASSERT_EQ(page.value.size(), 50u);
  EXPECT_EQ(page.value[0]["address"], "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  EXPECT_EQ(page.value[49]["index"], 49);
  auto top = addresses("acc-1", 999950, 50);
  ASSERT_TRUE(top.ok);
  EXPECT_EQ(top.value[49]["index"], 999999);

  EXPECT_EQ(error_message(addresses("acc-1", 0, 0)), "Validation error: Address count must be 1..=50");
  EXPECT_EQ(error_message(addresses("acc-1", 0, 51)), "Validation error: Address count must be 1..=50");
  EXPECT_EQ(error_message(addresses("acc-1", 999951, 50)), "Validation error: Address index out of range");
  EXPECT_EQ(error_message(addresses("acc-1", 4294967295ULL, 1)), "Validation error: Address index out of range");
  EXPECT_FALSE(addresses("ACC-1", 0, 1).ok);

  (void)state_->is_decoy_session.with([](bool& d) { d = true; });
  EXPECT_EQ(run_command(state_, "walletlink_list_accounts", json::object()).wire, "[]");
  EXPECT_FALSE(addresses("acc-1", 0, 1).ok);
  EXPECT_EQ(error_message(addresses("acc-1", 0, 0)), "Validation error: Address count must be 1..=50");
  EXPECT_EQ(error_message(run_command(state_, "walletlink_remove_account", {{"accountId", "acc-1"}})),
            "Validation error: Operation unavailable.");
}

TEST_F(WalletAccountsTest, RenameAndRemoveReachThePicture) {
  const auto generation = vk::test::copy_memory_payload(*state_).state_generation;
  ASSERT_TRUE(run_command(state_, "walletlink_rename_account", {{"accountId", "acc-1"}, {"label", "   "}}).ok);
  auto p = disk();
  ASSERT_EQ(p.walletlink_accounts.size(), 1u);
  EXPECT_EQ(p.walletlink_accounts[0].label, "Account");
  EXPECT_EQ(p.state_generation, generation + 1);
  ASSERT_TRUE(run_command(state_, "walletlink_rename_account",
                          {{"accountId", "acc-1"}, {"label", "  " + std::string(63, 'x') + " y  "}})
                  .ok);
  EXPECT_EQ(disk().walletlink_accounts[0].label, std::string(63, 'x') + " ");

  EXPECT_FALSE(run_command(state_, "walletlink_remove_account", {{"accountId", "Acc-1"}}).ok);
  ASSERT_TRUE(run_command(state_, "walletlink_remove_account", {{"accountId", "acc-1"}}).ok);
  EXPECT_TRUE(disk().walletlink_accounts.empty());
  EXPECT_FALSE(run_command(state_, "walletlink_remove_account", {{"accountId", "acc-1"}}).ok);
}

}  // namespace
}  // namespace vk::app
