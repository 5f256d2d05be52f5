// The look-alike check, and the strict Punycode decoder against RFC 3492's samples.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vk/codec/utf8.hpp"
#include "../src/unicode_text.hpp"
#include "vk/bridge/lookalike.hpp"
#include "vk/url/url.hpp"

namespace {

using vk::bridge::check_lookalike_domain;
using vk::bridge::decode_punycode_label;
using vk::bridge::LookalikeKind;
using vk::bridge::LookalikeWarning;

std::optional<LookalikeWarning> check(std::string_view host, std::vector<std::string> known) {
  return check_lookalike_domain(host, known);
}

LookalikeWarning warn(LookalikeKind kind, std::string of) {
  return {kind, std::move(of)};
}

TEST(LookalikeDomain, NoKnownDomainsNoWarning) {
  EXPECT_EQ(check("examp1e.com", {}), std::nullopt);
  EXPECT_EQ(check("examp1e.com", {"", "  ", "\t\u3000"}), std::nullopt);
}

TEST(LookalikeDomain, AHostOfAKnownDomainIsNoLookalike) {
  // The known domain is also embedded in the host, yet the host belongs to it.
  EXPECT_EQ(check("login.example.com", {"example.com"}), std::nullopt);
  EXPECT_EQ(check("www.example.com", {"other.org", "example.com"}), std::nullopt);
}

TEST(LookalikeDomain, EmbeddedDomain) {
  EXPECT_EQ(check("example.com.evil.net", {"example.com"}),
            warn(LookalikeKind::EmbeddedDomain, "example.com"));
  EXPECT_EQ(check("login.example.com.evil.co.uk", {"example.com"}),
            warn(LookalikeKind::EmbeddedDomain, "example.com"));
  // Glued onto a longer label: not embedded (and too far for the distance rule).
  EXPECT_EQ(check("secure-example.com.evil.net", {"example.com"}), std::nullopt);
  EXPECT_EQ(check("myexample.com", {"example.com"}), std::nullopt);
}

TEST(LookalikeDomain, EditDistance) {
  EXPECT_EQ(check("examp1e.com", {"example.com"}),
            warn(LookalikeKind::EditDistance, "example.com"));
  EXPECT_EQ(check("exampe.com", {"example.com"}), warn(LookalikeKind::EditDistance, "example.com"));
  EXPECT_EQ(check("examplee.com", {"example.com"}),
            warn(LookalikeKind::EditDistance, "example.com"));
  EXPECT_EQ(check("www.examp1e.com", {"example.com"}),
            warn(LookalikeKind::EditDistance, "example.com"));
  // Two edits: no warning; a transposition counts as two.
  EXPECT_EQ(check("exmp1e.com", {"example.com"}), std::nullopt);
  EXPECT_EQ(check("examlpe.com", {"example.com"}), std::nullopt);
  // Known domains of 5 characters never give it; 6 characters do.
  EXPECT_EQ(check("ab.io", {"ac.io"}), std::nullopt);
  EXPECT_EQ(check("abc.io", {"abd.io"}), warn(LookalikeKind::EditDistance, "abd.io"));
  // Characters, not bytes: one replaced letter of a non-ASCII known domain is one edit.
  EXPECT_EQ(check("xn--bcher-kva.de", {"bücher.de"}), std::nullopt);
  EXPECT_EQ(check("bucher.de", {"bücher.de"}), warn(LookalikeKind::EditDistance, "bücher.de"));
}

TEST(LookalikeDomain, PunycodeConfusableComesBeforeTheOtherSteps) {
  // "аррӏе.com" in Cyrillic letters.
  const auto apple = vk::url::parse_url("https://\u0430\u0440\u0440\u04CF\u0435.com/");
  ASSERT_TRUE(apple);
  EXPECT_EQ(check(apple->hostname(), {"apple.com"}),
            warn(LookalikeKind::PunycodeConfusable, "apple.com"));
  // Greek omicron in "google.com": also one edit away, yet the confusable step answers first.
  const auto google = vk::url::parse_url("https://g\u03BFogle.com/");
  ASSERT_TRUE(google);
  EXPECT_EQ(check(google->hostname(), {"google.com"}),
            warn(LookalikeKind::PunycodeConfusable, "google.com"));
  // A Latin letter with a diacritic is in no table: no confusable, but the distance rule still
  // runs on the registrable domain as it stands ("xn--ggle-0ra.com" is far from "google.com";
  // "xn--gogle-kua.com" is not).
  const auto umlaut = vk::url::parse_url("https://g\u00F6ogle.com/");
  ASSERT_TRUE(umlaut);
  EXPECT_EQ(check(umlaut->hostname(), {"google.com"}), std::nullopt);
  EXPECT_EQ(check(umlaut->hostname(), {umlaut->hostname() + "x"}),
            warn(LookalikeKind::EditDistance, umlaut->hostname() + "x"));
}

TEST(LookalikeDomain, EveryLetterOfTheConfusableTable) {
  const std::pair<char32_t, char> table[] = {
      {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
      {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0501, 'd'}, {0x04BB, 'h'},
      {0x04CF, 'l'}, {0x051B, 'q'}, {0x051D, 'w'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B9, 'i'},
      {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'}, {0x03C5, 'u'},
      {0x03C7, 'x'}, {0x03C9, 'w'}};
  for (const auto& [letter, latin] : table) {
    std::string spoof;
    vk::codec::append_utf8(spoof, letter);
    spoof += "zzqqtest.org";
    const auto url = vk::url::parse_url("https://" + spoof + "/");
    ASSERT_TRUE(url) << spoof;
    const std::string known = std::string(1, latin) + "zzqqtest.org";
    EXPECT_EQ(check(url->hostname(), {"unrelated.net", known}),
              warn(LookalikeKind::PunycodeConfusable, known))
        << std::hex << static_cast<std::uint32_t>(letter);
  }
}

TEST(LookalikeDomain, UndecodableLabelsSkipOnlyTheConfusableStep) {
  // Upper-case Punycode digits fail the strict decoder; the host is then compared as it stands.
  EXPECT_EQ(check("xn--Mnchen-3ya.de.example.com.evil.net", {"example.com"}),
            warn(LookalikeKind::EmbeddedDomain, "example.com"));
  // A label that decodes past U+10FFFF: the embedded step still answers.
  EXPECT_EQ(check("example.com.xn--en32g.net", {"example.com"}),
            warn(LookalikeKind::EmbeddedDomain, "example.com"));
}

TEST(LookalikeDomain, FirstFittingMemberIsNamedAndTextsKeptAsGiven) {
  EXPECT_EQ(check("examp1e.com", {"examp1e.co", "example.com"}),
            warn(LookalikeKind::EditDistance, "examp1e.co"));
  // Blank members are skipped; the others are compared untrimmed.
  EXPECT_EQ(check("examp1e.com", {" ", " example.com", "example.com"}),
            warn(LookalikeKind::EditDistance, "example.com"));
  EXPECT_EQ(check("example.com", {" example.com "}), std::nullopt);
  EXPECT_EQ(check("a.example.com.evil.net", {"evil.org", "com.evil.net", "example.com"}),
            warn(LookalikeKind::EmbeddedDomain, "com.evil.net"));
}

TEST(LookalikeDomain, KindTexts) {
  EXPECT_EQ(vk::bridge::lookalike_kind_text(LookalikeKind::PunycodeConfusable),
            "punycode_confusable");
  EXPECT_EQ(vk::bridge::lookalike_kind_text(LookalikeKind::EditDistance), "edit_distance");
  EXPECT_EQ(vk::bridge::lookalike_kind_text(LookalikeKind::EmbeddedDomain), "embedded_domain");
}

TEST(PunycodeLabel, Rfc3492Samples) {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/punycode-rfc3492.json");
  ASSERT_TRUE(in.good());
  const auto samples = nlohmann::json::parse(in);
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    const std::string label = s["label"];
    SCOPED_TRACE("sample " + s["sample"].get<std::string>() + " " + label);
    const auto decoded = decode_punycode_label(label);
    if (s["must_fail"].get<bool>()) {
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_TRUE(decoded);
    std::u32string expected;
    for (const auto& cp : s["code_points"]) expected.push_back(cp.get<char32_t>());
    EXPECT_EQ(vk::bridge::detail::decode_lenient(*decoded), expected);
  }
}

TEST(PunycodeLabel, StrictRules) {
  // Labels without the lower-case prefix come back unchanged.
  for (const char* label : {"", "xn-", "abc", "XN--mnchen-3ya", "Xn--zca", "example"}) {
    EXPECT_EQ(decode_punycode_label(label), std::string(label));
  }
  EXPECT_EQ(decode_punycode_label("xn--mnchen-3ya"), "m\u00FCnchen");
  EXPECT_EQ(decode_punycode_label("xn--ls8h"), "\U0001F4A9");
  EXPECT_FALSE(decode_punycode_label("xn--mnchen-3YA"));        // upper-case digits
  EXPECT_FALSE(decode_punycode_label("xn--m\u00FCnchen-3ya"));  // basic code point above U+007F
  EXPECT_EQ(decode_punycode_label("xn--abc-"), "abc");          // basic code points only
  EXPECT_FALSE(decode_punycode_label("xn--a+b"));               // not a digit
  EXPECT_FALSE(decode_punycode_label("xn--mnchen-3"));          // truncated
  EXPECT_FALSE(decode_punycode_label("xn--99999999999"));       // 32-bit overflow
  EXPECT_EQ(decode_punycode_label("xn--dn32g"), "\U0010FFFF");  // the last scalar value
  EXPECT_FALSE(decode_punycode_label("xn--en32g"));             // U+110000
  EXPECT_FALSE(decode_punycode_label("xn--ib9b"));              // U+D800
  EXPECT_FALSE(decode_punycode_label("xn--a-qo7g"));            // "a" and U+DFFF
}

}  // namespace
