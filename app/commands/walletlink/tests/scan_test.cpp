// The scan commands on a real login picture session: frames fed one call at a time, the preview
// of a completed export, and the refusals of each step in their order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/rigs/command_rig.hpp"
#include "wallet_session.hpp"
#include "vk/test/login_session.hpp"
#include "vk/walletlink/bytewords.hpp"
#include "walletlink/walletlink_commands.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;

json exports() { return test::wallet_exports(); }

class WalletScanTest : public test::WalletSessionTest {
 protected:
  Answer start(const std::string& purpose = "import") {
    return run_command(state_, "walletlink_scan_start", {{"purpose", purpose}});
  }
  Answer part(const std::string& text) { return run_command(state_, "walletlink_scan_part", {{"part", text}}); }
  bool has_pending() {
    auto g = state_->walletlink_pending_import.lock();
    return g && (*g)->has_value();
  }
  void set_decoy(bool v) { (void)state_->is_decoy_session.with([&](bool& d) { d = v; }); }

};

TEST_F(WalletScanTest, MultiPartExportCompletesWithAPreview) {
  const auto e = exports();
  const auto parts = e["account"]["ur_parts"].get<std::vector<std::string>>();
  ASSERT_TRUE(start().ok);

  auto first = part(parts[0]);
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_EQ(first.wire, R"({"accepted":true,"receivedParts":1,"expectedParts":)" +
                            std::to_string(parts.size()) + R"(,"complete":false,"importPreview":null})");
  auto again = part(parts[0]);
  EXPECT_EQ(again.wire, first.wire);
  auto foreign = part(e["account"]["foreign_part"].get<std::string>());
  EXPECT_EQ(foreign.value["accepted"], false);
  EXPECT_EQ(foreign.value["receivedParts"], 1);
  auto web = part("https://example.org/");
  EXPECT_EQ(web.value["accepted"], false);
  EXPECT_EQ(web.value["complete"], false);

  Answer last;
  for (std::size_t i = 1; i < parts.size(); ++i) last = part(parts[i]);
  ASSERT_TRUE(last.ok) << last.wire;
  EXPECT_EQ(last.value["complete"], true);
  const auto& preview = last.value["importPreview"];
  EXPECT_EQ(preview["deviceId"], e["master_fingerprint"]);
  EXPECT_EQ(preview["deviceName"], "Cold wallet");
  EXPECT_EQ(preview["officiallySupported"], false);
  EXPECT_EQ(preview["vendor"], nullptr);
  EXPECT_EQ(preview["needsAcknowledgment"], true);
  EXPECT_EQ(preview["skippedNonEvm"], 1);
  ASSERT_EQ(preview["accounts"].size(), 3u);
  EXPECT_EQ(preview["accounts"][0]["label"], "Cold wallet");
  EXPECT_EQ(preview["accounts"][0]["firstAddress"], "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  EXPECT_EQ(preview["accounts"][2]["label"], "Account 3");
  // Key order of the preview as the page reads it.
  EXPECT_NE(last.wire.find(R"({"deviceId":)"), std::string::npos);
  EXPECT_LT(last.wire.find("skippedNonEvm"), last.wire.size());
  EXPECT_TRUE(has_pending());

  // The scan is over.
  EXPECT_EQ(error_message(part(parts[0])), "Validation error: No scan in progress");
}

TEST_F(WalletScanTest, SinglePartKeyOfASupportedDevice) {
  ASSERT_TRUE(start().ok);
  auto a = part(exports()["ngrave_hdkey"]["ur"].get<std::string>());
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["accepted"], true);
  EXPECT_EQ(a.value["receivedParts"], 0);
  EXPECT_EQ(a.value["expectedParts"], nullptr);
  EXPECT_EQ(a.value["complete"], true);
  EXPECT_EQ(a.value["importPreview"]["officiallySupported"], true);
  EXPECT_EQ(a.value["importPreview"]["vendor"], "ngrave_zero");
  EXPECT_EQ(a.value["importPreview"]["needsAcknowledgment"], false);
  EXPECT_EQ(a.value["importPreview"]["deviceId"], exports()["master_fingerprint"]);
}

TEST_F(WalletScanTest, RefusalsInStepOrder) {
  EXPECT_EQ(error_message(start("Import")), "Validation error: Scan purpose must be 'import'");
  EXPECT_EQ(error_message(start(" import")), "Validation error: Scan purpose must be 'import'");
  EXPECT_EQ(error_message(part("ur:x")), "Validation error: No scan in progress");
  EXPECT_EQ(error_message(part(std::string(4097, 'a'))), "Validation error: Scanned code is too large");
  ASSERT_TRUE(start().ok);
  auto max = part(std::string(4096, 'a'));
  ASSERT_TRUE(max.ok);
  EXPECT_EQ(max.value["accepted"], false);

  set_decoy(true);
  EXPECT_EQ(error_message(start("Import")), "Validation error: Operation unavailable.");
  EXPECT_EQ(error_message(part(std::string(4097, 'a'))), "Validation error: Operation unavailable.");
  EXPECT_TRUE(run_command(state_, "walletlink_scan_cancel", json::object()).ok);
  auto status = run_command(state_, "walletlink_get_status", json::object());
  EXPECT_EQ(status.wire, R"({"enabled":true,"accountCount":0})");
  set_decoy(false);
  EXPECT_EQ(error_message(part("ur:x")), "Validation error: No scan in progress");  // the cancel ended it
}

TEST_F(WalletScanTest, FailedExportsEndTheScan) {
  const auto e = exports();
  // A crypto-seed scanned by mistake: its structure is named, none of its bytes.
  ASSERT_TRUE(start().ok);
  auto seed = part(e["crypto_seed_ur"].get<std::string>());
  ASSERT_FALSE(seed.ok);
  const auto text = error_message(seed);
  EXPECT_NE(text.find("got 'crypto-seed' (23 bytes, begins A2 01 50). invalid UR type"), std::string::npos) << text;
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(error_message(part(e["hdkey"]["ur"].get<std::string>())), "Validation error: No scan in progress");

  // A multi-part message whose parts agree on a checksum the message does not have.
  ASSERT_TRUE(start().ok);
  const vk::walletlink::Bytes message(40, 0x5a);
  Answer last;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    vk::walletlink::FountainPart p{n, 4, 40, vk::walletlink::crc32(message) ^ 1,
                                   vk::walletlink::Bytes(message.begin() + (n - 1) * 10, message.begin() + n * 10)};
    last = part("ur:crypto-account/" + std::to_string(n) + "-4/" +
                vk::walletlink::encode_minimal_bytewords(vk::walletlink::encode_fountain_part(p)));
  }
  EXPECT_EQ(error_message(last), "Validation error: Wallet link error: fountain decoder checksum mismatch");
  EXPECT_EQ(error_message(part("ur:x")), "Validation error: No scan in progress");
}

TEST_F(WalletScanTest, NewStartDropsTheScanAndThePendingImport) {
  const auto e = exports();
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(part(e["hdkey"]["ur"].get<std::string>()).ok);
  EXPECT_TRUE(has_pending());
  ASSERT_TRUE(start().ok);
  EXPECT_FALSE(has_pending());
  ASSERT_TRUE(part(e["account"]["ur_parts"][0].get<std::string>()).ok);
  ASSERT_TRUE(start().ok);
  auto fresh = part("not a code");
  EXPECT_EQ(fresh.wire, R"({"accepted":false,"receivedParts":0,"expectedParts":null,"complete":false,"importPreview":null})");
}

TEST_F(WalletScanTest, StatusCountsStoredAccounts) {
  (void)state_->login_stego_payload.with([](auto& p) {
    p->walletlink_accounts.resize(2);
  });
  EXPECT_EQ(run_command(state_, "walletlink_get_status", json::object()).wire, R"({"enabled":true,"accountCount":2})");
}

}  // namespace
}  // namespace vk::app
