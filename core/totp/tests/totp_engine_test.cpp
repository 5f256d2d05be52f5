#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vk/crypto/crypto.hpp"
#include "vk/totp/domain.hpp"
#include "vk/totp/import.hpp"
#include "vk/totp/parameter_text.hpp"
#include "vk/totp/totp.hpp"

namespace {

using namespace vk::totp;

WallTime at(std::int64_t seconds) {
  return WallTime{} + std::chrono::seconds(seconds);
}

std::string base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

const std::string kSeed20 = "12345678901234567890";
const std::string kSeed32 = "12345678901234567890123456789012";
const std::string kSeed64 = "1234567890123456789012345678901234567890123456789012345678901234";

TEST(TotpEngine, Rfc4226AppendixD) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  auto generator = totp_from_base32(base32(kSeed20), {30, 6, TotpAlgorithm::Sha1});
  ASSERT_TRUE(generator);
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(totp_code_at(*generator, counter).view(), expected[counter]) << counter;
  }
}

TEST(TotpEngine, Rfc6238AppendixB) {
  struct Row {
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Row rows[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  auto g1 = totp_from_base32(base32(kSeed20), {30, 8, TotpAlgorithm::Sha1});
  auto g256 = totp_from_base32(base32(kSeed32), {30, 8, TotpAlgorithm::Sha256});
  auto g512 = totp_from_base32(base32(kSeed64), {30, 8, TotpAlgorithm::Sha512});
  ASSERT_TRUE(g1 && g256 && g512);
  for (const Row& row : rows) {
    EXPECT_EQ(totp_now(*g1, at(row.time))->view(), row.sha1) << row.time;
    EXPECT_EQ(totp_now(*g256, at(row.time))->view(), row.sha256) << row.time;
    EXPECT_EQ(totp_now(*g512, at(row.time))->view(), row.sha512) << row.time;
  }
}

TEST(TotpEngine, ChecksInOrder) {
  const std::string good = base32(kSeed20);
  struct Case {
    std::string secret;
    std::uint32_t digits;
    std::uint64_t period;
    std::optional<TotpErrorKind> error;
  };
  const Case cases[] = {
      {good, 5, 30, TotpErrorKind::InvalidDigits},
      {good, 9, 30, TotpErrorKind::InvalidDigits},
      {good, 6, 14, TotpErrorKind::InvalidPeriod},
      {good, 6, 61, TotpErrorKind::InvalidPeriod},
      {"!!", 9, 10, TotpErrorKind::InvalidDigits},  // digits first
      {good + "=", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNO0", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNO1", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNO8", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNO9", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNOé", 6, 30, TotpErrorKind::InvalidBase32},
      {"ABCDEFGHIJKLMNO", 6, 30, TotpErrorKind::SecretTooShort},
      {"ABCDEFGHIJKLMNOP", 6, 30, std::nullopt},
      {" - -\t", 6, 30, TotpErrorKind::SecretTooShort},
      {"", 6, 30, TotpErrorKind::SecretTooShort},
      {good, 8, 60, std::nullopt},
      {good, 6, 15, std::nullopt},
  };
  for (const Case& c : cases) {
    auto g = totp_from_base32(c.secret, {c.period, c.digits, TotpAlgorithm::Sha1});
    if (c.error) {
      ASSERT_FALSE(g) << c.secret;
      EXPECT_EQ(g.error().kind, *c.error) << c.secret;
    } else {
      ASSERT_TRUE(g) << c.secret;
    }
  }
  auto ten = totp_from_base32("ABCDEFGHIJKLMNOP", {30, 6, TotpAlgorithm::Sha1});
  EXPECT_EQ(ten->secret.size(), 10u);
}

TEST(TotpEngine, Rfc4648PaddingOnlyWhereExactlyRight) {
  // The RFC 4648 section 10 vectors lose exactly their padding; anything else keeps its '='.
  struct Case {
    std::string_view text;
    std::string_view kept;
  };
  const Case cases[] = {
      {"", ""},
      {"MY======", "MY"},
      {"MZXQ====", "MZXQ"},
      {"MZXW6===", "MZXW6"},
      {"MZXW6YQ=", "MZXW6YQ"},
      {"MZXW6YTB", "MZXW6YTB"},
      {"MZXW6YTBOI======", "MZXW6YTBOI"},
      {"MZXW-6YQ=", "MZXW-6YQ"},          // '-' is a separator, not a character
      {"MY=====", "MY====="},             // one too few
      {"MY=======", "MY======="},         // one too many
      {"MZXW6YTB========", "MZXW6YTB========"},  // after a complete group
      {"M=======", "M======="},           // one character is no base32 length
      {"MZX=====", "MZX====="},           // nor are three
      {"MZ=XW6YQ=", "MZ=XW6YQ="},         // padding in the middle
      {"MZXW6=YQ", "MZXW6=YQ"},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_base32_padding(c.text), c.kept) << c.text;

  // Secrets whose last group is 1 to 4 bytes decode to the same key padded as unpadded; wrong
  // padding is still refused as base32.
  for (std::size_t length = 10; length <= 15; ++length) {
    const std::string bytes = kSeed20.substr(0, length);
    const std::string plain = base32(bytes);
    std::string padded = plain;
    while (padded.size() % 8 != 0) padded.push_back('=');
    auto reference = totp_from_base32(plain, {});
    auto g = totp_from_base32(padded, {});
    ASSERT_TRUE(reference && g) << padded;
    EXPECT_EQ(std::string(g->secret.bytes().begin(), g->secret.bytes().end()), bytes) << padded;
    EXPECT_EQ(totp_code_at(*g, 1).view(), totp_code_at(*reference, 1).view()) << padded;
    EXPECT_EQ(normalize_totp_secret(" " + padded + " ").view(), plain) << padded;
    EXPECT_TRUE(totp_from_base32(vk::totp::ascii_lower(padded), {})) << padded;
    for (const std::string wrong : {padded + "=", plain + "=" + plain.substr(0, 1),
                                    "=" + padded}) {
      auto refused = totp_from_base32(wrong, {});
      ASSERT_FALSE(refused) << wrong;
      EXPECT_EQ(refused.error().kind, TotpErrorKind::InvalidBase32) << wrong;
      EXPECT_NE(normalize_totp_secret(wrong).view(), plain) << wrong;
    }
  }
}

TEST(TotpEngine, SeparatorsCaseAndSharpS) {
  const std::string plain = "JBSWY3DPEHPK3PXP";
  auto reference = totp_from_base32(plain, {});
  ASSERT_TRUE(reference);
  for (const std::string text : {"jbsw y3dp ehpk 3pxp", "JBSW\tY3DP\nEHPK\r3PXP",
                                 "jbsw-y3dp-ehpk-3pxp", "\u00A0JBSWY3DP\u3000EHPK3PXP\u2028"}) {
    auto g = totp_from_base32(text, {});
    ASSERT_TRUE(g) << text;
    EXPECT_TRUE(std::equal(g->secret.bytes().begin(), g->secret.bytes().end(),
                           reference->secret.bytes().begin(), reference->secret.bytes().end()));
  }
  // "ß" upper-cases to "SS": sixteen valid characters.
  auto sharp = totp_from_base32("ABCDEFGHIJKLMN\u00DF", {});
  auto ss = totp_from_base32("ABCDEFGHIJKLMNSS", {});
  ASSERT_TRUE(sharp && ss);
  EXPECT_TRUE(std::equal(sharp->secret.bytes().begin(), sharp->secret.bytes().end(),
                         ss->secret.bytes().begin(), ss->secret.bytes().end()));
}

TEST(TotpEngine, PaddingSecondsAndErrors) {
  auto g = totp_from_base32(base32(kSeed20), {30, 6, TotpAlgorithm::Sha1});
  // Every code has exactly six characters, leading zeros kept.
  bool saw_leading_zero = false;
  for (std::uint64_t c = 0; c < 400; ++c) {
    auto code = totp_code_at(*g, c);
    ASSERT_EQ(code.size(), 6u);
    saw_leading_zero |= code.view().front() == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
  EXPECT_EQ(totp_seconds_remaining(30, at(60)), 30u);
  EXPECT_EQ(totp_seconds_remaining(30, at(61)), 29u);
  EXPECT_EQ(totp_seconds_remaining(30, at(-1)), 0u);
  auto before = totp_now(*g, at(-5));
  ASSERT_FALSE(before);
  EXPECT_EQ(format_totp_error_debug(before.error()),
            "TimeError(\"second time provided was later than self\")");
  EXPECT_EQ(format_totp_error_debug({TotpErrorKind::InvalidBase32, {}}), "InvalidBase32");
  EXPECT_EQ(parse_totp_algorithm("sha256"), TotpAlgorithm::Sha256);
  EXPECT_EQ(parse_totp_algorithm("Sha512"), TotpAlgorithm::Sha512);
  EXPECT_EQ(parse_totp_algorithm("MD5"), TotpAlgorithm::Sha1);
  EXPECT_EQ(parse_totp_algorithm(""), TotpAlgorithm::Sha1);
}

TEST(TotpParameterTextTest, ReadTable) {
  struct Case {
    std::optional<std::string> text;
    std::string algorithm;
    std::optional<std::string> domain;
    std::uint32_t digits;
    std::uint32_t period;
  };
  const std::string d253(253, 'a');
  const Case cases[] = {
      {std::nullopt, "SHA1", std::nullopt, 6, 30},
      {"", "SHA1", std::nullopt, 6, 30},
      {"totp:", "SHA1", std::nullopt, 6, 30},
      {"TOTP:digits=8", "SHA1", std::nullopt, 6, 30},
      {"digits=8", "SHA1", std::nullopt, 8, 30},
      {"totp: Digits = 7 ; PERIOD=45", "SHA1", std::nullopt, 7, 45},
      {"totp:digits=4;period=5", "SHA1", std::nullopt, 6, 15},
      {"totp:digits=12;period=500", "SHA1", std::nullopt, 10, 120},
      {"totp:digits=-7", "SHA1", std::nullopt, 6, 30},
      {"totp:digits=+", "SHA1", std::nullopt, 6, 30},
      {"totp:digits=+7", "SHA1", std::nullopt, 7, 30},
      {"totp:digits=99999999999", "SHA1", std::nullopt, 6, 30},
      {"totp:algo=sha256", "SHA256", std::nullopt, 6, 30},
      {"totp:algo=MD5", "SHA1", std::nullopt, 6, 30},
      {"totp:algorithm=SHA512", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=Example.COM", "SHA1", "Example.COM", 6, 30},
      {"totp:domain=" + d253, "SHA1", d253, 6, 30},
      {"totp:domain=" + d253 + "a", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=a b", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=a_b", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=a/b", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=", "SHA1", std::nullopt, 6, 30},
      {"totp:domain=ok.com;domain=bad host", "SHA1", "ok.com", 6, 30},
      {"totp:digits=7;digits=8", "SHA1", std::nullopt, 8, 30},
  };
  for (const Case& c : cases) {
    auto p =
        parse_totp_parameter_text(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(p.algorithm, c.algorithm) << c.text.value_or("<none>");
    EXPECT_EQ(p.domain, c.domain) << c.text.value_or("<none>");
    EXPECT_EQ(p.digits, c.digits) << c.text.value_or("<none>");
    EXPECT_EQ(p.period, c.period) << c.text.value_or("<none>");
  }
}

TEST(TotpParameterTextTest, WriteAndRoundTrip) {
  EXPECT_EQ(format_totp_parameter_text({}), "totp:digits=6;period=30");
  EXPECT_EQ(format_totp_parameter_text({"sha1", std::nullopt, 6, 30}), "totp:digits=6;period=30");
  EXPECT_EQ(format_totp_parameter_text({"sha512", std::nullopt, 6, 30}),
            "totp:digits=6;period=30;algo=SHA512");
  EXPECT_EQ(format_totp_parameter_text({"", std::nullopt, 6, 30}), "totp:digits=6;period=30;algo=");
  EXPECT_EQ(format_totp_parameter_text({"SHA256", "bad host", 8, 60}),
            "totp:digits=8;period=60;algo=SHA256");
  EXPECT_EQ(format_totp_parameter_text({"SHA256", "Git.Example", 8, 60}),
            "totp:digits=8;period=60;algo=SHA256;domain=Git.Example");
  for (const char* algo : {"sha1", "Sha256", "SHA512"}) {
    TotpParameterText record{algo, "host.example", 9, 120};
    auto back = parse_totp_parameter_text(format_totp_parameter_text(record));
    record.algorithm = ascii_upper(record.algorithm);
    EXPECT_EQ(back, record);
  }
}

TEST(TotpImport, BareSecrets) {
  EXPECT_EQ(parse_totp_import_text("   ").error(), TotpImportError::Empty);
  auto r = parse_totp_import_text(" jbsw y3dp ehpk 3pxp ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret.view(), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(r->name, "Neues 2FA Konto");
  EXPECT_FALSE(r->issuer);
  EXPECT_EQ(r->digits, 6u);
  EXPECT_EQ(r->period, 30u);
  EXPECT_EQ(r->algorithm, "SHA1");
  EXPECT_EQ(r->domain, "");
  EXPECT_FALSE(r->domain_auto_detected);
  auto hyphen = parse_totp_import_text("JBSW-Y3DP-EHPK-3PXP");
  ASSERT_TRUE(hyphen);
  EXPECT_EQ(hyphen->secret.view(), "JBSW-Y3DP-EHPK-3PXP");
  EXPECT_EQ(parse_totp_import_text("ABCDEFGHIJKLMNO").error(), TotpImportError::InvalidSecret);
  EXPECT_EQ(parse_totp_import_text("JBSWY3DPEHPK3PXP====").error(), TotpImportError::InvalidSecret);
}

TEST(TotpImport, Links) {
  const std::string s = "secret=JBSWY3DPEHPK3PXP";
  struct Case {
    std::string link;
    std::optional<TotpImportError> error;
    std::string name;
    std::optional<std::string> issuer;
    std::uint32_t digits = 6;
    std::uint64_t period = 30;
    std::string algorithm = "SHA1";
    std::string domain = "";
  };
  const Case cases[] = {
      {"OTPAUTH://TOTP/Alice?" + s, {}, "Alice", std::nullopt},
      {"otpauth://hotp/Alice?" + s, TotpImportError::NotTotp, "", std::nullopt},
      {"otpauth://totp:99999/x?" + s, TotpImportError::InvalidUri, "", std::nullopt},
      {"otpauth://totp/GitLab:alice?" + s + "&issuer=GitHub",
       {},
       "alice",
       "GitHub",
       6,
       30,
       "SHA1",
       "github.com"},
      {"otpauth://totp/ACME%3Abob%20smith?" + s, {}, "bob smith", "ACME"},
      {"otpauth://totp/ACME:?" + s, {}, "ACME", std::nullopt},
      {"otpauth://totp/ACME:?" + s + "&issuer=Corp", {}, "ACME", "Corp"},
      {"otpauth://totp?" + s + "&issuer=GitHub",
       {},
       "Authenticator",
       "GitHub",
       6,
       30,
       "SHA1",
       "github.com"},
      {"otpauth://totp/:?" + s + "&issuer=Zeta", {}, "Zeta", "Zeta"},
      {"otpauth://totp/a?" + s + "&digits=4", {}, "a", std::nullopt, 6},
      {"otpauth://totp/a?" + s + "&digits=10", TotpImportError::InvalidSecret, "", std::nullopt},
      {"otpauth://totp/a?" + s + "&period=90", TotpImportError::InvalidSecret, "", std::nullopt},
      {"otpauth://totp/a?" + s + "&digits=abc", {}, "a", std::nullopt, 6},
      {"otpauth://totp/a?" + s + "&digits=8&digits=x", {}, "a", std::nullopt, 6},
      {"otpauth://totp/a?" + s + "&digits=%2B8&period=60", {}, "a", std::nullopt, 8, 60},
      {"otpauth://totp/a?" + s + "&digits=+8", {}, "a", std::nullopt, 6},
      {"otpauth://totp/a?" + s + "&algorithm=sha512", {}, "a", std::nullopt, 6, 30, "SHA512"},
      {"otpauth://totp/a?" + s + "&algorithm=MD5", {}, "a", std::nullopt, 6, 30, "SHA1"},
      {"otpauth://totp/a", TotpImportError::InvalidSecret, "", std::nullopt},
      {"otpauth://totp/a?secret=%20%20", TotpImportError::InvalidSecret, "", std::nullopt},
      {"otpauth://totp/a?secret=+", TotpImportError::InvalidSecret, "", std::nullopt},
      {"otpauth://totp/a%FF?" + s, {}, "a\uFFFD", std::nullopt},
      {"otpauth://totp/a?" + s + "&SECRET=&issuer=%20", {}, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_totp_import_text(c.link);
    if (c.error) {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error(), *c.error) << c.link;
      continue;
    }
    ASSERT_TRUE(r) << c.link;
    EXPECT_EQ(r->name, c.name) << c.link;
    EXPECT_EQ(r->issuer, c.issuer) << c.link;
    EXPECT_EQ(r->digits, c.digits) << c.link;
    EXPECT_EQ(r->period, c.period) << c.link;
    EXPECT_EQ(r->algorithm, c.algorithm) << c.link;
    EXPECT_EQ(r->domain, c.domain) << c.link;
    EXPECT_EQ(r->domain_auto_detected, !c.domain.empty()) << c.link;
    EXPECT_EQ(r->secret.view(), "JBSWY3DPEHPK3PXP");
  }
}

TEST(TotpImport, PaddedSecretsImportLikeUnpadded) {
  // Eleven bytes: the last group is one byte, six '=' of padding.
  const std::string plain = base32(kSeed20.substr(0, 11));
  const std::string padded = plain + "======";
  auto reference = totp_from_base32(plain, {});
  ASSERT_TRUE(reference);
  struct Case {
    std::string input;
    bool accepted;
  };
  const Case cases[] = {
      {padded, true},
      {"otpauth://totp/Acme:ann?secret=" + padded + "&issuer=Acme", true},
      {"otpauth://totp/Acme:ann?secret=" + plain + "%3D%3D%3D%3D%3D%3D", true},
      {"otpauth://totp/Acme:ann?issuer=Acme&secret=" + vk::totp::ascii_lower(padded), true},
      {plain + "=====", false},
      {"otpauth://totp/Acme:ann?secret=" + plain + "=======", false},
      {"otpauth://totp/Acme:ann?secret=" + plain.substr(0, 8) + "=" + plain.substr(8), false},
  };
  for (const Case& c : cases) {
    auto r = parse_totp_import_text(c.input);
    if (!c.accepted) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), TotpImportError::InvalidSecret) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->secret.view(), plain) << c.input;  // stored unpadded, as ever
    auto g = totp_from_base32(r->secret.view(), {r->period, r->digits, TotpAlgorithm::Sha1});
    ASSERT_TRUE(g) << c.input;
    for (const std::uint64_t counter : {0ULL, 1ULL, 56666666ULL}) {
      EXPECT_EQ(totp_code_at(*g, counter).view(), totp_code_at(*reference, counter).view());
    }
  }
}

TEST(TotpDomain, Normalize) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://WWW.GitHub.com/login?x=1", "github.com"},
      {"github.com", "github.com"},
      {"  www.github.com  ", "github.com"},
      {"github.com:8443/path", "github.com"},
      {"192.168.1.10:8080/admin", "192.168.1.10"},
      {"https://[::1]:99/", "[::1]"},
      {"www.", ""},
      {"", ""},
      {"   ", ""},
      {"https://bücher.example", "xn--bcher-kva.example"},
      {"not a host", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_totp_domain(in), out) << in;
}

TEST(TotpDomain, IssuerLookup) {
  const std::pair<std::string, DomainDetection> cases[] = {
      {"GitHub", {"github.com", true}},
      {"  Google Workspace ", {"accounts.google.com", true}},
      {"Epic Games Store", {"epicgames.com", true}},
      {"X", {"x.com", true}},
      {"X Corp", {"x.com", true}},
      {"Foxit", {"", false}},
      {"Steam", {"store.steampowered.com", true}},
      {"EA Play", {"ea.com", true}},
      {"https://Login.Example.org/", {"login.example.org", true}},
      {"Acme Inc. Corp", {"", false}},
      {"", {"", false}},
      {"x gitlab", {"x.com", true}},
  };
  for (const auto& [issuer, want] : cases) {
    EXPECT_EQ(lookup_issuer_domain(issuer), want) << issuer;
  }
}

TEST(TotpDomain, Resolve) {
  LoginDomainIndex index;
  add_login_to_domain_index(index, " Work Mail ", "https://mail.example.com/x");
  add_login_to_domain_index(index, "dup", "a.example");
  add_login_to_domain_index(index, "DUP", "b.example");
  add_login_to_domain_index(index, "   ", "c.example");
  add_login_to_domain_index(index, "nourl", std::nullopt);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(resolve_totp_domain("WWW.Stored.Example", "work mail", "GitHub", index),
            (DomainDetection{"stored.example", false}));
  EXPECT_EQ(resolve_totp_domain(std::nullopt, "WORK MAIL", "", index),
            (DomainDetection{"mail.example.com", true}));
  EXPECT_EQ(resolve_totp_domain(std::nullopt, "dup", "GitHub", index),
            (DomainDetection{"github.com", true}));
  EXPECT_EQ(resolve_totp_domain("", "nobody", "", index), (DomainDetection{"", false}));
  EXPECT_TRUE(is_totp_category_name("AUTHENTICATOR"));
  EXPECT_TRUE(is_totp_category_name("2FA"));
  EXPECT_FALSE(is_totp_category_name(" totp"));
}

TEST(TotpDomain, IssuerTableIsFrozen) {
  const auto table = issuer_domain_table();
  ASSERT_EQ(table.size(), 71u);
  std::string joined;
  for (const auto& row : table) {
    EXPECT_EQ(normalize_totp_domain(row.host), row.host) << row.key;
    joined.append(row.key).append("\t").append(row.host).append("\n");
  }
  EXPECT_EQ(table[7].host, table[6].host);
  EXPECT_EQ(table[43].host, table[42].host);
  EXPECT_EQ(table[62].host, table[61].host);
  EXPECT_EQ(table[63].host, table[61].host);
  EXPECT_EQ(table[55].key, table[55].host);
  EXPECT_EQ(table[10].key, "x");
  EXPECT_EQ(table[28].key, "epic games");
  const auto digest = vk::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
  std::string hex;
  for (auto b : digest) {
    static constexpr char k[] = "0123456789abcdef";
    hex.push_back(k[b >> 4]);
    hex.push_back(k[b & 15]);
  }
  EXPECT_EQ(hex, "587dd7ebeb48d6590c070e2a4f49daa5a1e4285c99e0b2b35aaa5ebfa90160a7");
}

}  // namespace
