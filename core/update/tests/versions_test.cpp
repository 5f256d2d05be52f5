#include <gtest/gtest.h>

#include "vk/update/versions.hpp"

namespace vk::update {
namespace {

TEST(ReleaseVersion, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> expected;
  };
  const Case cases[] = {
      {"1.9.3", ReleaseVersion{1, 9, 3}},
      {"  1.9.3\n", ReleaseVersion{1, 9, 3}},
      {"1.9.3-rc.1", ReleaseVersion{1, 9, 3}},
      {"1.9.3+build.5", ReleaseVersion{1, 9, 3}},
      {"1.9.3-rc.1+x", ReleaseVersion{1, 9, 3}},
      {"01.009.3", ReleaseVersion{1, 9, 3}},
      {"18446744073709551615.0.0", ReleaseVersion{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.9", std::nullopt},
      {"1.9.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.9.3", std::nullopt},
      {"", std::nullopt},
      {"-1.9.3", std::nullopt},
      {"1.9.3a", std::nullopt},
      {"1. 9.3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_release_version(c.text), c.expected) << c.text;
  }
}

TEST(ReleaseVersion, OrdersNumerically) {
  EXPECT_GT(*parse_release_version("1.10.0"), *parse_release_version("1.9.3"));
  EXPECT_LT(*parse_release_version("1.9.3"), *parse_release_version("1.9.4"));
  EXPECT_EQ(*parse_release_version("2.0.0-rc1"), *parse_release_version("2.0.0"));
}

TEST(ReleaseVersion, MinimumIsOneEightSeven) {
  for (const char* ok : {"1.8.7", "1.8.10", "1.9.0", "1.10.0", "2.0.0", "1.9.0-beta"}) {
    EXPECT_TRUE(meets_minimum_update_version(ok)) << ok;
  }
  for (const char* no : {"1.8.6", "1.7.99", "0.99.99", "1.9", "junk"}) {
    EXPECT_FALSE(meets_minimum_update_version(no)) << no;
  }
  EXPECT_FALSE(meets_minimum_update_version(std::nullopt));
}

TEST(ManifestVersion, ReadsTheVersionStringUntrimmed) {
  struct Case {
    std::string manifest;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"version":"2.0.0"})", "2.0.0"},
      {R"({"version":" 1.9.4","x":1})", " 1.9.4"},
      {R"({"version":194})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      {R"({"version":"   "})", std::nullopt},
      {R"({"other":"1.9.4"})", std::nullopt},
      {R"(["1.9.4"])", std::nullopt},
      {R"({"version":"1.9.4"} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_manifest_version(c.manifest), c.expected) << c.manifest;
  }
  EXPECT_EQ(parse_release_version(*read_manifest_version(R"({"version":" 1.9.4"})")),
            (ReleaseVersion{1, 9, 4}));
}

}  // namespace
}  // namespace vk::update
