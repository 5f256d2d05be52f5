// Confirming a scanned export on a real login picture session: what the picture on disk holds
// afterwards, the acknowledgement rule, and the limits of the stored lists.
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

class WalletConfirmTest : public test::WalletSessionTest {
 protected:
  void scan(const std::vector<std::string>& frames) {
    ASSERT_TRUE(run_command(state_, "walletlink_scan_start", {{"purpose", "import"}}).ok);
    Answer last;
    for (const auto& f : frames) last = run_command(state_, "walletlink_scan_part", {{"part", f}});
    ASSERT_TRUE(last.ok) << last.wire;
    ASSERT_EQ(last.value["complete"], true);
  }
  std::vector<std::string> account_frames() { return exports()["account"]["ur_parts"].get<std::vector<std::string>>(); }
  Answer confirm(bool ack) { return run_command(state_, "walletlink_confirm_import", {{"acknowledged", ack}}); }
  vk::auth::LoginStegoPayloadV1 disk() {
    auto read = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read->payload) : vk::auth::LoginStegoPayloadV1{};
  }

};

TEST_F(WalletConfirmTest, UnsupportedDeviceNeedsTheAcknowledgement) {
  scan(account_frames());
  EXPECT_EQ(error_message(confirm(false)), "Validation error: This device requires an explicit confirmation");
  EXPECT_EQ(error_message(confirm(true)), "Validation error: No import awaiting confirmation");
  EXPECT_TRUE(disk().walletlink_accounts.empty());

  const auto generation = vk::test::copy_memory_payload(*state_).state_generation;
  scan(account_frames());
  auto a = confirm(true);
  ASSERT_TRUE(a.ok) << a.wire;
  ASSERT_EQ(a.value.size(), 3u);
  EXPECT_EQ(a.value[0]["label"], "Cold wallet");
  EXPECT_EQ(a.value[0]["firstAddress"], "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  EXPECT_EQ(a.value[0]["canDerive"], true);
  EXPECT_EQ(a.value[0]["vendor"], nullptr);
  EXPECT_NE(a.value[0]["id"], a.value[1]["id"]);
  EXPECT_EQ(a.value[0]["createdAt"], a.value[2]["createdAt"]);
  EXPECT_NE(a.wire.find(R"({"id":)"), std::string::npos);

  const auto p = disk();
  ASSERT_EQ(p.walletlink_accounts.size(), 3u);
  ASSERT_EQ(p.walletlink_acknowledged_devices.size(), 1u);
  EXPECT_EQ(p.walletlink_acknowledged_devices[0].view(), exports()["master_fingerprint"].get<std::string>());
  EXPECT_EQ(p.state_generation, generation + 1);

  // The same device later needs no acknowledgement, and nothing new is left to add.
  scan(account_frames());
  EXPECT_EQ(error_message(confirm(false)), "Validation error: All accounts of this export are already imported");
  EXPECT_EQ(disk().walletlink_acknowledged_devices.size(), 1u);
}

TEST_F(WalletConfirmTest, SupportedDeviceIsStoredWithoutAcknowledgement) {
  scan({exports()["ngrave_hdkey"]["ur"].get<std::string>()});
  auto a = confirm(false);
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value[0]["officiallySupported"], true);
  EXPECT_EQ(a.value[0]["vendor"], "ngrave_zero");
  const auto p = disk();
  ASSERT_EQ(p.walletlink_accounts.size(), 1u);
  EXPECT_EQ(p.walletlink_accounts[0].vendor, "ngrave_zero");
  EXPECT_TRUE(p.walletlink_acknowledged_devices.empty());
}

TEST_F(WalletConfirmTest, ChangeStepLimits) {
  vk::auth::WalletLinkAccountV1 r{"id", "label", {1}, false, "t", std::nullopt};
  std::vector<vk::auth::WalletLinkAccountV1> kept;

  // A device already recorded is not recorded again; a full list takes no more.
  vk::auth::LoginStegoPayloadV1 p;
  p.walletlink_acknowledged_devices.push_back(vk::auth::SecretText("dev"));
  ASSERT_TRUE(apply_wallet_import(p, {r}, "dev", true, kept));
  EXPECT_EQ(p.walletlink_acknowledged_devices.size(), 1u);
  vk::auth::LoginStegoPayloadV1 full;
  for (int i = 0; i < 256; ++i) full.walletlink_acknowledged_devices.push_back(vk::auth::SecretText(std::to_string(i)));
  ASSERT_TRUE(apply_wallet_import(full, {r}, "new", true, kept));
  EXPECT_EQ(full.walletlink_accounts.size(), 1u);
  EXPECT_EQ(full.walletlink_acknowledged_devices.size(), 256u);

  // 60 stored: 4 new fit, 5 do not, and nothing is added in part.
  auto with_stored = [] {
    vk::auth::LoginStegoPayloadV1 q;
    for (std::uint8_t i = 0; i < 60; ++i) q.walletlink_accounts.push_back({"s", "s", {i, 0xee}, false, "t", std::nullopt});
    return q;
  };
  auto news = [](int n) {
    std::vector<vk::auth::WalletLinkAccountV1> v;
    for (std::uint8_t i = 0; i < n; ++i) v.push_back({"n", "n", {i}, false, "t", std::nullopt});
    return v;
  };
  auto q4 = with_stored();
  EXPECT_TRUE(apply_wallet_import(q4, news(4), "d", false, kept));
  EXPECT_EQ(q4.walletlink_accounts.size(), 64u);
  auto q5 = with_stored();
  auto over = apply_wallet_import(q5, news(5), "d", true, kept);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Account limit reached \u2014 remove an account first");
  EXPECT_EQ(q5.walletlink_accounts.size(), 60u);
  EXPECT_TRUE(q5.walletlink_acknowledged_devices.empty());

  // Of three keys one is stored: the two others are added in order.
  auto q = with_stored();
  auto three = news(3);
  three[1].hdkey_cbor = q.walletlink_accounts[7].hdkey_cbor;
  ASSERT_TRUE(apply_wallet_import(q, three, "d", false, kept));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].hdkey_cbor, three[0].hdkey_cbor);
  EXPECT_EQ(kept[1].hdkey_cbor, three[2].hdkey_cbor);
}

TEST_F(WalletConfirmTest, DecoySessionIsRefusedFirst) {
  (void)state_->is_decoy_session.with([](bool& d) { d = true; });
  EXPECT_EQ(error_message(confirm(true)), "Validation error: Operation unavailable.");
}

}  // namespace
}  // namespace vk::app
