#include <gtest/gtest.h>

#include "vk/walletlink/watch/import.hpp"
#include "walletlink_test_support.hpp"

namespace vk::walletlink {
namespace {

using test::hex;
using test::unhex;
using V = CborValue;

V u(std::uint64_t n) { return V::unsigned_int(n); }
V T() { return V::boolean_value(true); }

const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kChain = "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508";

V key_map(std::optional<std::uint32_t> coin, std::optional<std::string> name = std::nullopt,
          std::optional<std::string> note = std::nullopt, std::vector<V> origin = {u(44), T(), u(60), T(), u(0), T()}) {
  std::vector<std::pair<V, V>> e;
  e.emplace_back(u(3), V::byte_string(unhex(kG)));
  e.emplace_back(u(4), V::byte_string(unhex(kChain)));
  if (coin) e.emplace_back(u(5), V::tagged(305, V::map({{u(1), u(*coin)}})));
  if (!origin.empty()) e.emplace_back(u(6), V::tagged(304, V::map({{u(1), V::array(std::move(origin))}})));
  if (name) e.emplace_back(u(9), V::text_string(*name));
  if (note) e.emplace_back(u(10), V::text_string(*note));
  return V::map(std::move(e));
}

Bytes account_export(std::vector<V> keys, std::uint32_t fingerprint = 0xabcd) {
  std::vector<V> d;
  for (auto& k : keys) d.push_back(V::tagged(404, V::tagged(303, std::move(k))));
  return *encode_cbor_value(V::map({{u(1), u(fingerprint)}, {u(2), V::array(std::move(d))}}));
}

TEST(Import, AccountExportKeepsEthereumKeysInOrder) {
  auto r = read_export_accounts("crypto-account", account_export({key_map(60), key_map(0), key_map(std::nullopt)}));
  ASSERT_TRUE(std::holds_alternative<ExportAccounts>(r));
  const auto& a = std::get<ExportAccounts>(r);
  ASSERT_EQ(a.accounts.size(), 2u);
  EXPECT_EQ(a.skipped_non_evm, 1u);
  EXPECT_EQ(a.accounts[0].account.coin_type, 60u);
  EXPECT_EQ(compute_device_id(std::span(a.accounts)), "0000abcd");
  EXPECT_EQ(a.accounts[0].hdkey_cbor, *encode_cbor_value(key_map(60)));
}

TEST(Import, RefusalsNameTheirCause) {
  auto refusal = [](const std::string& type, const Bytes& message) {
    auto r = read_export_accounts(type, message);
    EXPECT_TRUE(std::holds_alternative<ExportRefusal>(r));
    return std::get<ExportRefusal>(r);
  };
  // A Bitcoin-only key.
  auto btc = refusal("crypto-hdkey", *encode_cbor_value(key_map(std::nullopt, {}, {}, {u(84), T(), u(0), T(), u(0), T()})));
  EXPECT_EQ(btc.kind, ExportRefusal::Kind::NoEthereum);
  EXPECT_EQ(btc.text, "The export contains no Ethereum accounts");

  // The published Bitcoin account with multisig keys keeps nothing.
  const auto examples = test::load_vectors("registry_examples.json");
  auto bcr = refusal("crypto-account", unhex(examples["account"].get<std::string>()));
  EXPECT_EQ(bcr.text, "The export contains no Ethereum accounts");

  // Another UR type names type, size and leading structure.
  const Bytes psbt = unhex("a2015821aabbccddeeff00112233");
  auto other = refusal("crypto-psbt", psbt);
  EXPECT_EQ(other.kind, ExportRefusal::Kind::UnexpectedType);
  EXPECT_EQ(other.text,
            "Expected a watch-only account export (crypto-hdkey / crypto-account), got 'crypto-psbt' (14 bytes, "
            "begins A2 01 58 21). invalid UR type");

  // A bytes UR holding the integer 1.
  auto one = refusal("bytes", *encode_cbor_value(V::byte_string(Bytes{0x01})));
  EXPECT_EQ(one.text,
            "Expected a watch-only account export (crypto-hdkey / crypto-account), got 'bytes' (2 bytes, begins 41)."
            " invalid CBOR structure: ur:bytes payload is not a crypto-hdkey or crypto-account export");

  // A private key.
  auto map = key_map(60);
  map.entries.insert(map.entries.begin(), {u(2), T()});
  auto priv = refusal("crypto-hdkey", *encode_cbor_value(map));
  EXPECT_EQ(priv.kind, ExportRefusal::Kind::WalletLink);
  EXPECT_EQ(priv.text, "Wallet link error: payload contains private key material; rejected (invariant I1)");
}

TEST(Import, LeadingBytesStopBeforeStringContent) {
  // A seed export: map, key 1, a 16-byte string of seed bytes. Only the structure is shown.
  const Bytes seed = unhex("a20150c7098580125e2ab0981253468b2dbc5202c11947da");
  EXPECT_EQ(leading_structure_bytes(seed), "A2 01 50");
  EXPECT_EQ(leading_structure_bytes(unhex("d99d6ca20150c709")), "D9 9D 6C A2 01 50");
  EXPECT_EQ(leading_structure_bytes(unhex("6561626c6520")), "65");  // a word list starts with its text
  EXPECT_EQ(leading_structure_bytes(unhex("8301020304050607080900")), "83 01 02 03 04 05 06 07");
  EXPECT_EQ(leading_structure_bytes(unhex("a140")), "A1 40");  // an empty string has no content
  EXPECT_EQ(leading_structure_bytes(unhex("1a0102")), "1A 01 02");  // cut head
  EXPECT_EQ(leading_structure_bytes({}), "");
}

std::vector<ImportedAccount> accounts_named(std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> v) {
  std::vector<ImportedAccount> out;
  for (auto& [name, note] : v) {
    ImportedAccount a;
    a.account.name = name;
    a.account.note = note;
    out.push_back(a);
  }
  return out;
}

TEST(Import, DeviceRecognition) {
  struct Case {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> accounts;
    bool supported;
    std::optional<std::string> vendor;
  };
  const Case cases[] = {
      {{{"NGRAVE ZERO", std::nullopt}}, true, "ngrave_zero"},
      {{{"my ngrave", std::nullopt}}, true, "ngrave_zero"},
      {{{std::nullopt, "Zero wallet"}}, true, std::nullopt},
      {{{"Cold", std::nullopt}, {std::nullopt, "ngrave"}}, true, "ngrave_zero"},
      {{{"Cold wallet", "ledger"}}, false, std::nullopt},
      {{{std::nullopt, std::nullopt}}, false, std::nullopt},
      {{{"zéro", std::nullopt}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto accounts = accounts_named(c.accounts);
    EXPECT_EQ(is_officially_supported_device(accounts), c.supported);
    EXPECT_EQ(detect_wallet_vendor(accounts), c.vendor);
  }
}

TEST(Import, DeviceIdentifiers) {
  WatchAccount a;
  const auto key = unhex(kG);
  std::copy(key.begin(), key.end(), a.public_key.compressed.begin());
  std::vector<WatchAccount> none;
  EXPECT_EQ(compute_device_id(std::span<const WatchAccount>(none)), "");
  std::vector<WatchAccount> one{a};
  EXPECT_EQ(compute_device_id(std::span<const WatchAccount>(one)), kG);
  auto b = a;
  b.master_fingerprint = 43981;
  std::vector<WatchAccount> two{a, b};
  EXPECT_EQ(compute_device_id(std::span<const WatchAccount>(two)), "0000abcd");
}

TEST(Import, Labels) {
  EXPECT_EQ(account_label(std::nullopt, 2), "Account 2");
  EXPECT_EQ(account_label("  Cold wallet  ", 1), "Cold wallet");
  EXPECT_EQ(account_label("\u3000\u00a0 \t", 3), "Account 3");
  EXPECT_EQ(account_label(std::string(100, 'x'), 1), std::string(64, 'x'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "\u00e9";
  EXPECT_EQ(account_label(wide, 1), expected);  // scalar values, not bytes
  EXPECT_EQ(account_label("\u2003name\u2029", 1), "name");
}

}  // namespace
}  // namespace vk::walletlink
