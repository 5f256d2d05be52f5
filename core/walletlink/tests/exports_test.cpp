// The committed exports made from the public test mnemonic by an independent BIP-32 library:
// scanned frame by frame as the scan command feeds them, read into accounts, and the first
// receiving addresses compared with that library's.
#include <gtest/gtest.h>

#include "vk/walletlink/watch/import.hpp"
#include "walletlink_test_support.hpp"

namespace vk::walletlink {
namespace {

using test::unhex;

const nlohmann::json& exports() {
  static const nlohmann::json j = test::load_vectors("exports.json");
  return j;
}

DecodedUr scan(const std::vector<std::string>& frames) {
  UrDecoder decoder;
  for (const auto& f : frames) {
    auto r = decoder.receive_ur_part(f);
    EXPECT_TRUE(r.has_value()) << f;
  }
  EXPECT_TRUE(decoder.is_complete());
  auto result = std::move(decoder).take_ur_result();
  return std::get<DecodedUr>(*result);
}

TEST(Exports, MultiPartAccountExportWithRepeatAndForeignFrame) {
  const auto& account = exports()["account"];
  auto parts = account["ur_parts"].get<std::vector<std::string>>();
  ASSERT_GE(parts.size(), 5u);

  UrDecoder decoder;
  ASSERT_TRUE(decoder.receive_ur_part(parts[0]).value());
  ASSERT_TRUE(decoder.receive_ur_part(parts[0]).value());  // the same frame twice
  EXPECT_FALSE(decoder.receive_ur_part(account["foreign_part"].get<std::string>()).value());
  EXPECT_EQ(decoder.received_parts(), 1u);
  EXPECT_EQ(decoder.expected_parts(), parts.size());
  for (std::size_t i = parts.size(); i-- > 1;) ASSERT_TRUE(decoder.receive_ur_part(parts[i]).value());
  ASSERT_TRUE(decoder.is_complete());
  const auto ur = std::get<DecodedUr>(*std::move(decoder).take_ur_result());
  EXPECT_EQ(ur.ur_type, "crypto-account");
  EXPECT_EQ(ur.message, unhex(account["cbor"].get<std::string>()));

  auto read = read_export_accounts(ur.ur_type, ur.message);
  ASSERT_TRUE(std::holds_alternative<ExportAccounts>(read));
  const auto& accounts = std::get<ExportAccounts>(read);
  EXPECT_EQ(accounts.skipped_non_evm, 1u);
  ASSERT_EQ(accounts.accounts.size(), 3u);
  EXPECT_EQ(compute_device_id(std::span(accounts.accounts)), exports()["master_fingerprint"].get<std::string>());
  EXPECT_FALSE(is_officially_supported_device(accounts.accounts));

  // Expected addresses in export order, the Bitcoin key left out.
  std::vector<std::string> expected;
  for (const auto& a : account["accounts"]) {
    if (a["path"].get<std::string>().rfind("m/84'", 0) != 0) expected.push_back(a["first_address"]);
  }
  for (std::size_t i = 0; i < accounts.accounts.size(); ++i) {
    auto address = derive_watch_address(accounts.accounts[i].account, 0);
    ASSERT_TRUE(address.has_value()) << address.error().display();
    EXPECT_EQ(format_eip55_address(*address), expected[i]);
  }
  EXPECT_EQ(account_label(accounts.accounts[0].account.name, 1), "Cold wallet");
  EXPECT_EQ(account_label(accounts.accounts[2].account.name, 3), "Account 3");
}

TEST(Exports, SinglePartKeys) {
  const auto ur = scan({exports()["hdkey"]["ur"].get<std::string>()});
  auto read = read_export_accounts(ur.ur_type, ur.message);
  ASSERT_TRUE(std::holds_alternative<ExportAccounts>(read));
  const auto& one = std::get<ExportAccounts>(read).accounts.at(0);
  EXPECT_EQ(one.hdkey_cbor, unhex(exports()["hdkey"]["cbor"].get<std::string>()));
  EXPECT_EQ(format_eip55_address(*derive_watch_address(one.account, 0)),
            exports()["hdkey"]["first_address"].get<std::string>());
  EXPECT_EQ(format_eip55_address(*derive_watch_address(one.account, 0)), "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");

  const auto ngrave_ur = scan({exports()["ngrave_hdkey"]["ur"].get<std::string>()});
  auto ngrave = std::get<ExportAccounts>(read_export_accounts(ngrave_ur.ur_type, ngrave_ur.message));
  EXPECT_TRUE(is_officially_supported_device(ngrave.accounts));
  EXPECT_EQ(detect_wallet_vendor(ngrave.accounts), "ngrave_zero");
  EXPECT_EQ(format_eip55_address(*derive_watch_address(ngrave.accounts[0].account, 0)),
            exports()["ngrave_hdkey"]["first_address"].get<std::string>());
}

TEST(Exports, ScannedSeedShowsNoSeedByte) {
  const auto ur = scan({exports()["crypto_seed_ur"].get<std::string>()});
  auto read = read_export_accounts(ur.ur_type, ur.message);
  ASSERT_TRUE(std::holds_alternative<ExportRefusal>(read));
  const auto& text = std::get<ExportRefusal>(read).text;
  EXPECT_NE(text.find("got 'crypto-seed' (23 bytes, begins A2 01 50). invalid UR type"), std::string::npos) << text;
  EXPECT_EQ(text.find("C7"), std::string::npos);
}

}  // namespace
}  // namespace vk::walletlink
