// The parser against Node's WHATWG URL implementation: tests/vectors/url/node-url.json holds what
// Node made of a fixed list of addresses (tests/vectors/url/generate.mjs). Every attribute must
// agree, except for the few inputs listed below with the reason they differ.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "known_differences.hpp"
#include "vk/url/url.hpp"

namespace {

nlohmann::json load_vectors() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/url/node-url.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

std::map<std::string, std::string> fields_of(const vk::url::Url& u) {
  return {{"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
          {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
          {"port", u.port()},         {"pathname", u.pathname()}, {"search", u.search()},
          {"hash", u.hash()}};
}

TEST(UrlNodeVectors, EveryAttributeAgreesWithNode) {
  const auto vectors = load_vectors();
  ASSERT_FALSE(vectors["urls"].empty());
  for (const auto& c : vectors["urls"]) {
    const std::string input = c["input"];
    const std::string label =
        c.contains("base") ? input + " against " + c["base"].get<std::string>() : input;
    if (vk::url::test::known_url_difference(input)) continue;
    std::optional<vk::url::Url> base;
    if (c.contains("base")) {
      auto parsed = vk::url::parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(parsed) << label;
      base = std::move(*parsed);
    }
    const auto result = vk::url::parse_url(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(result) << label << " parsed as " << (result ? result->href() : "");
      continue;
    }
    ASSERT_TRUE(result) << label << ": " << (result ? "" : result.error().message);
    for (const auto& [name, value] : fields_of(*result)) {
      EXPECT_EQ(value, c[name].get<std::string>()) << name << " of " << label;
    }
  }
}

TEST(UrlNodeVectors, DomainToAsciiAgreesWithNode) {
  const auto vectors = load_vectors();
  for (const auto& c : vectors["domainToASCII"]) {
    const std::string input = c["input"];
    if (vk::url::test::known_domain_difference(input)) continue;
    const std::string expected = c["output"];
    // Node answers the empty text for a failure; its domainToASCII also runs the host parser, so
    // IPv4 forms come back normalised.
    const auto parsed = vk::url::parse_url("https://" + input + "/");
    if (expected.empty()) {
      EXPECT_FALSE(parsed && !parsed->hostname().empty()) << input;
    } else {
      ASSERT_TRUE(parsed) << input;
      EXPECT_EQ(parsed->hostname(), expected) << input;
    }
  }
}

}  // namespace
