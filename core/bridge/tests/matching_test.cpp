// Hosts and registrable domains: the abstract rule set and cases of the embedded list come from
// tests/vectors/registrable-domains.json, which the interface's own matching tests share.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vk/bridge/matching.hpp"

namespace {

using vk::bridge::extract_url_host;
using vk::bridge::registrable_domain;

nlohmann::json vectors() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/registrable-domains.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

vk::bridge::PublicSuffixRules abstract_rules(const nlohmann::json& v) {
  std::string text = "// a rule set of the tests\n";
  for (const auto& rule : v["abstract"]["rules"]) text += rule.get<std::string>() + "\n";
  return vk::bridge::parse_public_suffix_list(text);
}

TEST(RegistrableDomain, AbstractRuleSet) {
  const auto v = vectors();
  const auto rules = abstract_rules(v);
  for (const auto& c : v["abstract"]["cases"]) {
    EXPECT_EQ(registrable_domain(c[0].get<std::string>(), rules), c[1].get<std::string>())
        << "host \"" << c[0].get<std::string>() << "\"";
  }
}

TEST(RegistrableDomain, RuleSetsPutTogetherByHandAnswerTheSame) {
  const auto v = vectors();
  const auto parsed = abstract_rules(v);
  vk::bridge::PublicSuffixRules by_hand;
  by_hand.rules = parsed.rules;
  by_hand.wildcard_rules = parsed.wildcard_rules;
  by_hand.exception_rules = parsed.exception_rules;
  ASSERT_EQ(by_hand.index, nullptr);
  for (const auto& c : v["abstract"]["cases"]) {
    EXPECT_EQ(registrable_domain(c[0].get<std::string>(), by_hand), c[1].get<std::string>());
  }
  // A copy of a parsed rule set shares its index and answers alike.
  const auto copy = parsed;
  EXPECT_EQ(registrable_domain("a.b.t.s", copy), "b.t.s");
  // Hosts with more labels than the stack array holds.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "a.";
  EXPECT_EQ(registrable_domain(many + "b.t.s", parsed), "b.t.s");
  EXPECT_EQ(registrable_domain(many + "b.t.s", by_hand), "b.t.s");
}

TEST(RegistrableDomain, EmbeddedListCasesThatHoldInEveryEdition) {
  const auto v = vectors();
  for (const auto& c : v["embedded"]) {
    EXPECT_EQ(registrable_domain(c[0].get<std::string>()), c[1].get<std::string>())
        << "host \"" << c[0].get<std::string>() << "\"";
  }
}

TEST(RegistrableDomain, EmbeddedListIsCarriedWholeAndParsedIntoAllThreeSets) {
  const auto text = vk::bridge::embedded_public_suffix_list();
  EXPECT_TRUE(text.starts_with("// This Source Code Form"));
  EXPECT_NE(text.find("===END PRIVATE DOMAINS==="), std::string_view::npos);
  const auto rules = vk::bridge::load_public_suffix_set();
  EXPECT_TRUE(rules.rules.contains("co.uk"));
  EXPECT_TRUE(rules.wildcard_rules.contains("kawasaki.jp"));
  EXPECT_TRUE(rules.exception_rules.contains("city.kawasaki.jp"));
  // An international rule is held in its ASCII form only.
  EXPECT_TRUE(rules.rules.contains("xn--55qx5d.cn"));
  EXPECT_FALSE(rules.rules.contains("公司.cn"));
  for (const auto* set : {&rules.rules, &rules.wildcard_rules, &rules.exception_rules}) {
    for (const auto& rule : *set) {
      for (char c : rule) {
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z')) << rule;
      }
    }
  }
}

TEST(RegistrableDomain, ListParsingTakesTheFirstTokenAndNormalisesRules) {
  const std::string text =
      "// comment\r\n"
      "   \t \n"
      "  Foo.S  trailing words are ignored\r\n"
      "\u3000bar.s\u00A0// after a Unicode space\n"
      "*.W\n"
      "!E.W\n"
      "b\u00FCcher.s\n"
      "foo.s\n"
      "exa mple\n"
      "a\u0001b.s\n"
      "//*.ignored\n"
      "no-newline-at-end";
  const auto rules = vk::bridge::parse_public_suffix_list(text);
  EXPECT_EQ(rules.rules, (vk::bridge::TextSet{"foo.s", "bar.s", "xn--bcher-kva.s", "exa",
                                              "a\u0001b.s", "no-newline-at-end"}));
  EXPECT_EQ(rules.wildcard_rules, (vk::bridge::TextSet{"w"}));
  EXPECT_EQ(rules.exception_rules, (vk::bridge::TextSet{"e.w"}));

  // A non-ASCII rule that gives no host through the URL parser is dropped without notice.
  const auto dropped = vk::bridge::parse_public_suffix_list("\u00FC<x.s\n\u00FC/x\nok\n");
  EXPECT_EQ(dropped.rules, (vk::bridge::TextSet{"ok", "xn--tda"}));
}

TEST(ExtractUrlHost, HostsOfAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"example.com/login", "example.com"},
      {"EXAMPLE.com:8443/path?q", "example.com"},
      {"https://User:Pw@WWW.Example.COM:443/x", "www.example.com"},
      {"https://[::1]:8080/", "[::1]"},
      {"https://[0:0::1]/", "[::1]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://münchen.de/", "xn--mnchen-3ya.de"},
      {"sc://Opaque.HOST/x", "opaque.host"},
      {"sc://%C3%BC/x", "%c3%bc"},
      {"file:///x", std::nullopt},
      {"file://server/share", "server"},
      {"mailto:someone@example.com", "example.com"},  // read as https://mailto:someone@...
      {"sc:opaque", std::nullopt},  // read as https://sc:opaque, whose port does not parse
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"mailto://", std::nullopt},
      {"https://a\xFF.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extract_url_host(c.url), c.host);
  }
}

TEST(RegistrableDomain, FirstUseFromManyThreadsBuildsTheSetsOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = registrable_domain("a.b.example.co.uk"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "example.co.uk");
}

}  // namespace
