/*
 * Checks how exchange records are fingerprinted and how an import plan sorts incoming records into
 * kept and skipped ones. Hashed fingerprints are compared with the output of the external b3sum
 * program, which must be installed, over bytes the test spells out; the others are compared as
 * plain text. The plan tests build a vault and an incoming payload in memory, call
 * plan_exchange_import, and compare the kept records and the skip reasons in order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vk/exchange/analysis.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::exchange {
namespace {

std::string hdkey_hex() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/exports.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str())["hdkey"]["cbor"].get<std::string>();
}

// What the b3sum program prints for these bytes.
std::string b3sum_of(const std::string& bytes) {
  vk::test::TempDir dir;
  const auto file = dir.path() / "input";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // b3sum opens the file. Binary mode keeps zero and control bytes as they are.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // A BLAKE3 digest prints as 64 hex digits and a newline, which fits. The zero fill makes the
  // result an empty string when nothing could be read.
  char line[128] = {};
  if (pipe != nullptr) {
    EXPECT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
  }
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Sets no id and no url, so the fingerprint falls back to name and user: the name Mail gives
// site:mail|user:u. Two calls with the same arguments are thus duplicates.
PasswordRecord login(std::string name, std::string user = "u") {
  PasswordRecord r;
  r.name = Text(name);
  r.username = Text(user);
  r.password = Text("p");
  r.created_at = Text("c");
  r.updated_at = Text("u");
  return r;
}

TEST(ExchangeFingerprints, NoteFingerprintIsBlake3OfElevenBytes) {
  NoteRecord n;
  n.title = Text("  Ab ");
  n.body = Text("x");
  // The title is trimmed and lower-cased, and a zero byte parts it from the body: 7 + 2 + 1 + 1 =
  // 11 bytes. The zero is added as a std::string because a plain literal would end at it.
  const std::string bytes = std::string("note-v1") + "ab" + std::string(1, '\0') + "x";
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(note_record_fingerprint(n).view(), "hash:" + b3sum_of(bytes));
}

TEST(ExchangeFingerprints, ChecklistWalletAndContactMatchB3sum) {
  ChecklistRecord c;
  c.title = Text(" ÄB ");
  ChecklistItem i;
  i.text = Text("x");
  i.done = true;
  c.items.push_back(i);
  // The literal is split after \xa4 because a following b would be read as one more hex digit of
  // the escape. The byte 01 after the item text is its done flag.
  EXPECT_EQ(checklist_record_fingerprint(c).view(),
            "hash:" + b3sum_of(std::string("checklist-v1") + "\xc3\xa4" "b" + std::string(1, '\0') +
                               "x\x01"));
  WalletRecord w;
  w.label = Text("L");
  w.hdkey_cbor_hex = Text("");
  EXPECT_EQ(wallet_record_fingerprint(w).view(), "hash:" + b3sum_of("watch-wallet-v1"));
  // Without an hdkey, eight zero bytes and the trimmed, lower-cased address follow the tag. The
  // label is in neither hash, so it does not tell two wallets apart.
  w.hdkey_cbor_hex.reset();
  w.addresses.emplace_back(" 0xAB ");
  EXPECT_EQ(wallet_record_fingerprint(w).view(),
            "hash:" + b3sum_of(std::string("watch-wallet-v1") + std::string(8, '\0') + "0xab"));
  ContactRecord k;
  k.name = Text("Ann");
  k.group = Text(" Family ");
  EXPECT_EQ(contact_record_fingerprint(k).view(),
            "hash:" + b3sum_of(std::string("contact-v1") + "ann" + std::string(1, '\0') + "family"));
}

// Of these ids only the dashed UUID is trimmed and lower-cased; one in braces or without dashes
// comes back unchanged, so there letter case matters.
TEST(ExchangeFingerprints, IdsAndSites) {
  struct Case {
    std::string id;
    std::string normalized;
  };
  const Case ids[] = {
      {" 0E9F5C2A-1B2C-4D3E-8F90-ABCDEFABCDEF ", "0e9f5c2a-1b2c-4d3e-8f90-abcdefabcdef"},
      {"ABC", "ABC"},
      {"{0E9F5C2A-1B2C-4D3E-8F90-ABCDEFABCDEF}", "{0E9F5C2A-1B2C-4D3E-8F90-ABCDEFABCDEF}"},
      {"0E9F5C2A1B2C4D3E8F90ABCDEFABCDEF", "0E9F5C2A1B2C4D3E8F90ABCDEFABCDEF"},
  };
  for (const auto& c : ids) EXPECT_EQ(normalize_record_id(c.id), c.normalized) << c.id;

  PasswordRecord a = login("Mail");
  PasswordRecord b = login("Mail");
  b.url = Text("");
  EXPECT_EQ(password_record_fingerprint(a).view(), "site:mail|user:u");
  EXPECT_EQ(password_record_fingerprint(b).view(), "site:mail|user:u");
  // A url of one space still counts as given: it trims to an empty site and the name is no longer
  // used. An id, set next, takes precedence over both.
  b.url = Text(" ");
  EXPECT_EQ(password_record_fingerprint(b).view(), "site:|user:u");
  b.id = Text("X");
  EXPECT_EQ(password_record_fingerprint(b).view(), "id:X");
  TotpRecord t;
  // The id plays no part in a TOTP fingerprint, unlike a login's. Issuer and account are trimmed
  // and lower-cased, while the secret loses its space and goes to upper case.
  t.id = Text("same");
  t.issuer = Text(" Git ");
  t.account = Text("Ann");
  t.secret = Text("S e");
  EXPECT_EQ(totp_record_fingerprint(t).view(), "git|ann|SE");
}

std::vector<std::pair<std::string, std::string>> skipped_of(const ExchangeImportPlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : plan.skipped) out.emplace_back(s.label, std::string(skip_reason_text(s.reason)));
  return out;
}

TEST(ExchangeAnalysis, DuplicatesAndCaps) {
  ExchangePayload vault;
  // 499 logins leave one free place under the cap of 500. The first new1 takes it; the second is
  // still reported as a duplicate and v4 as already here, so both duplicate checks come before the
  // cap check and only new2 meets the limit.
  for (int i = 0; i < 499; ++i) vault.passwords.push_back(login("v" + std::to_string(i)));
  ExchangePayload incoming;
  incoming.passwords.push_back(login("v3"));
  incoming.passwords.push_back(login("new1"));
  incoming.passwords.push_back(login("new1"));
  incoming.passwords.push_back(login("new2"));
  incoming.passwords.push_back(login("v4"));
  const auto plan = plan_exchange_import(vault, incoming);
  ASSERT_EQ(plan.passwords.size(), 1u);
  EXPECT_EQ(plan.passwords[0].name.view(), "new1");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(skipped_of(plan), (std::vector<P>{{"v3", "already_here"},
                                              {"new1", "duplicate_in_batch"},
                                              {"new2", "limit_exceeded"},
                                              {"v4", "already_here"}}));
}

TEST(ExchangeAnalysis, SectionRules) {
  auto totp = [](std::string secret, std::string algorithm, std::uint32_t digits,
                 std::uint32_t period) {
    TotpRecord t;
    t.issuer = Text("Git");
    // The account joins all parameters, so each record has its own fingerprint and none is skipped
    // as a duplicate. It also shows in the label which record was refused.
    t.account = Text(secret + algorithm + std::to_string(digits) + std::to_string(period));
    t.secret = Text(secret);
    t.algorithm = Text(algorithm);
    t.digits = digits;
    t.period = period;
    return t;
  };
  ExchangePayload in;
  // Sixteen base32 characters carry 16 * 5 = 80 bits, exactly ten bytes; the fifteen of the next
  // row carry 75. The algorithm name is matched without regard to case, yet SHA-256 with a dash is
  // refused.
  in.totp.push_back(totp("JBSWY3DPEHPK3PXP", "sha256", 6, 30));           // accepted (10 bytes)
  in.totp.push_back(totp("JBSWY3DPEHPK3PX", "SHA1", 6, 30));              // 15 characters
  in.totp.push_back(totp("", "SHA1", 6, 30));                              // missing
  in.totp.push_back(totp("   ", "SHA1", 6, 30));                           // unusable
  in.totp.push_back(totp("JBSWY3DPEHPK3PXP", "SHA-256", 6, 30));
  in.totp.push_back(totp("JBSWY3DPEHPK3PXP", "SHA1", 9, 30));
  in.totp.push_back(totp("JBSWY3DPEHPK3PXP", "SHA1", 6, 10));
  // Without dash and spaces this has 18 characters, and six padding signs fill it to 24, a
  // multiple of 8. The next row already has 16, so its six signs make 22 and the secret is
  // refused.
  in.totp.push_back(totp("GEZD-GNBV GY3TQOJQGE====== ", "SHA512", 8, 60));  // accepted
  in.totp.push_back(totp("JBSW-Y3DP EHPK3PXP======", "SHA512", 8, 60));  // padding not needed
  NoteRecord blank_body;
  blank_body.title = Text("n");
  blank_body.body = Text(" ");
  in.notes.push_back(blank_body);
  ChecklistRecord empty;
  empty.title = Text("c");
  in.checklists.push_back(empty);
  ChecklistRecord blank_item = empty;
  blank_item.title = Text("d");
  blank_item.items.push_back({std::nullopt, Text(" "), false});
  in.checklists.push_back(blank_item);
  const auto plan = plan_exchange_import({}, in);
  EXPECT_EQ(plan.totp.size(), 2u);
  EXPECT_EQ(plan.checklists.size(), 1u);
  std::vector<std::string> reasons;
  for (const auto& s : plan.skipped) reasons.emplace_back(skip_reason_text(s.reason));
  EXPECT_EQ(reasons, (std::vector<std::string>{"unusable_totp", "missing_field", "unusable_totp",
                                               "unusable_totp", "unusable_totp", "unusable_totp",
                                               "unusable_totp", "missing_field", "missing_field"}));
  EXPECT_EQ(plan.skipped[0].label, "Git (JBSWY3DPEHPK3PXSHA1630)");
}

// A secret is compared in the form it is stored in: without white space or padding, upper case.
TEST(ExchangeAnalysis, TotpSecretsCompareInTheirStoredForm) {
  auto totp = [](std::string secret) {
    TotpRecord t;
    t.issuer = Text("Git");
    t.account = Text("ann");
    t.secret = Text(secret);
    t.algorithm = Text("SHA1");
    t.digits = 6;
    t.period = 30;
    return t;
  };
  struct Case {
    std::vector<std::string> vault;
    std::vector<std::string> package;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {{}, {"GEZDGNBVGY3TQOJQGE======", "GEZDGNBVGY3TQOJQGE"}, {"duplicate_in_batch"}},
      {{}, {"gezdgnbvgy3tqojqge", "GEZD GNBV GY3T QOJQ GE======"}, {"duplicate_in_batch"}},
      {{"GEZDGNBVGY3TQOJQGE"}, {"GEZDGNBVGY3TQOJQGE======"}, {"already_here"}},
      {{"gezdgnbvgy3tqojqge======"}, {"GEZDGNBVGY3TQOJQGE"}, {"already_here"}},
      // A different secret of the same account is no duplicate.
      {{"GEZDGNBVGY3TQOJQGE"}, {"GEZDGNBVGY3TQOJQGA======"}, {}},
  };
  for (const auto& c : cases) {
    ExchangePayload vault, in;
    for (const auto& s : c.vault) vault.totp.push_back(totp(s));
    for (const auto& s : c.package) in.totp.push_back(totp(s));
    const auto plan = plan_exchange_import(vault, in);
    std::vector<std::string> reasons;
    for (const auto& s : plan.skipped) reasons.emplace_back(skip_reason_text(s.reason));
    EXPECT_EQ(reasons, c.reasons) << c.package.front();
    EXPECT_EQ(plan.totp.size(), c.package.size() - c.reasons.size()) << c.package.front();
  }
}

TEST(ExchangeAnalysis, WalletTable) {
  // Three rows break the good vector in one way each: substr(1) makes the digit count odd, zz
  // keeps the length but is no hex, and 00 is valid hex that leaves a byte after the CBOR value.
  const std::string hex = hdkey_hex();
  struct Case {
    const char* what;
    std::optional<std::string> hdkey;
    std::vector<std::string> addresses;
    std::optional<std::string> password;
    bool usable;
  };
  const Case cases[] = {
      {"hdkey", hex, {}, std::nullopt, true},
      {"hdkey with spaces", " " + std::string(hex) + " ", {}, std::nullopt, true},
      {"odd hex", hex.substr(1), {}, std::nullopt, false},
      {"not hex", "zz" + hex.substr(2), {}, std::nullopt, false},
      {"trailing byte", hex + "00", {}, std::nullopt, false},
      {"empty hdkey", std::string(), {}, std::nullopt, false},
      {"one address", std::nullopt, {"0xabc"}, std::nullopt, true},
      {"blank address", std::nullopt, {"0xabc", "  "}, std::nullopt, false},
      {"password only", std::nullopt, {}, "pw", true},
      {"empty password", std::nullopt, {}, "", false},
      {"nothing", std::nullopt, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    WalletRecord w;
    w.label = Text(c.what);
    w.created_at = Text("c");
    if (c.hdkey) w.hdkey_cbor_hex = Text(*c.hdkey);
    for (const auto& a : c.addresses) w.addresses.emplace_back(a);
    if (c.password) w.password = Text(*c.password);
    EXPECT_EQ(check_wallet_record_usable(w).has_value(), c.usable) << c.what;
    ExchangePayload in;
    in.wallets.push_back(w);
    const auto plan = plan_exchange_import({}, in);
    EXPECT_EQ(plan.wallets.size(), c.usable ? 1u : 0u) << c.what;
    if (!c.usable) {
      ASSERT_EQ(plan.skipped.size(), 1u);
      EXPECT_EQ(plan.skipped[0].reason, SkipReason::UnusableWallet) << c.what;
    }
  }
}

}  // namespace
}  // namespace vk::exchange
