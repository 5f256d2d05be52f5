// What the differential against Node cannot show: the record behind the attributes, text that is
// not UTF-8, the stability of serialization, and input sizes far beyond real addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "vk/url/url.hpp"

namespace {

using vk::url::HostKind;
using vk::url::parse_url;
using vk::url::UrlErrorKind;

TEST(UrlParser, RefusesTextThatIsNotUtf8) {
  for (const std::string& bad :
       {std::string("https://a\xFF.com/"), std::string("https://x/\xC0\xAF"),
        std::string("https://x/\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
    const auto result = parse_url(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UrlErrorKind::InvalidUtf8);
  }
}

TEST(UrlParser, HostKindsAndRecord) {
  struct Case {
    const char* input;
    HostKind kind;
  };
  for (const auto& c :
       {Case{"https://example.com/", HostKind::Domain}, Case{"https://0x7f.1/", HostKind::Ipv4},
        Case{"https://[::1]/", HostKind::Ipv6}, Case{"sc://Host/", HostKind::Opaque},
        Case{"sc:///x", HostKind::Empty}, Case{"file:///x", HostKind::Empty},
        Case{"file://localhost/x", HostKind::Empty}}) {
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_TRUE(u->has_host()) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
  }
  const auto opaque = parse_url("mailto:a@b?x#y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->query(), "x");
  EXPECT_EQ(opaque->fragment(), "y");
  const auto u = parse_url("https://x:8080/a/b?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port_number(), 8080);
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u->query(), "");  // present but empty: search() is "" and href keeps the "?"
  EXPECT_EQ(u->href(), "https://x:8080/a/b?#");
}

TEST(UrlParser, SerializationParsesBackToTheSameAddress) {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/url/node-url.json");
  ASSERT_TRUE(in.good());
  const auto vectors = nlohmann::json::parse(in);
  for (const auto& c : vectors["urls"]) {
    if (c.contains("base")) continue;
    const auto first = parse_url(c["input"].get<std::string>());
    if (!first) continue;
    const auto again = parse_url(first->href());
    ASSERT_TRUE(again) << first->href();
    EXPECT_EQ(*again, *first) << first->href();
    EXPECT_EQ(again->href(), first->href());
  }
  // The "/." that keeps a path starting with an empty segment from reading as a host.
  const auto u = parse_url("web+demo:/.//not-a-host/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "web+demo:/.//not-a-host/");
  EXPECT_FALSE(u->has_host());
}

TEST(DomainToAscii, FastPathAndIcu) {
  EXPECT_EQ(vk::url::domain_to_ascii("ExAmPlE.CoM"), "example.com");
  EXPECT_EQ(vk::url::domain_to_ascii("XN--MNCHEN-3YA.DE"), "xn--mnchen-3ya.de");
  EXPECT_EQ(vk::url::domain_to_ascii("M\u00DCNCHEN.de"), "xn--mnchen-3ya.de");
  EXPECT_EQ(vk::url::domain_to_ascii("fa\u00DF.de"), "xn--fa-hia.de");  // non-transitional
  EXPECT_EQ(vk::url::domain_to_ascii("-a-.ab--c"), "-a-.ab--c");        // hyphens allowed
  EXPECT_EQ(vk::url::domain_to_ascii("a..b"), "a..b");                  // empty labels allowed
  EXPECT_EQ(vk::url::domain_to_ascii(std::string(300, 'a') + "\u00E4"),
            "xn--" + std::string(300, 'a') + "-u2y");  // no DNS length limit (as Node gives it)
  for (const char* bad : {"", "a%b", "a b", "a\u200Db", "xn--a", "\uFF1C"}) {
    EXPECT_FALSE(vk::url::domain_to_ascii(bad)) << bad;
  }
  // Soft hyphens vanish: a host of nothing else is empty, which fails.
  EXPECT_FALSE(vk::url::domain_to_ascii("\u00AD"));
}

TEST(UrlParser, LargeInputsStayProportional) {
  std::string emoji;
  for (int i = 0; i < 20000; ++i) emoji += "\U0001F600";
  const auto path = parse_url("https://x/" + emoji);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->pathname().size(), 1 + 20000 * 12);

  std::string dots = "https://";
  for (int i = 0; i < 50000; ++i) dots += "1.";
  dots += "/";
  EXPECT_FALSE(parse_url(dots));

  std::string digits = "https://" + std::string(100000, '9') + "/";
  EXPECT_FALSE(parse_url(digits));
  std::string port = "https://x:" + std::string(100000, '0') + "1/";
  ASSERT_TRUE(parse_url(port));
  EXPECT_EQ(parse_url(port)->port(), "1");

  std::string dotdot = "https://x";
  for (int i = 0; i < 50000; ++i) dotdot += "/a/..";
  ASSERT_TRUE(parse_url(dotdot));
  EXPECT_EQ(parse_url(dotdot)->pathname(), "/");
}

}  // namespace
