#include <gtest/gtest.h>

#if defined(VORNAKITE_TEST_HOOKS)

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vk/test/temp_dir.hpp"
#include "vk/walletnet/test_config.hpp"

using namespace vk::walletnet::testing;

namespace {

TEST(TestNetConfig, EntriesAreOptionalAndUnknownOnesSkipped) {
  auto all = parse_test_net_config(R"({
    "connect_to": ["api.vornakite.invalid:443:127.0.0.1:4000"],
    "ca_file": "/tmp/ca.pem",
    "server_public_keys_b64": ["a2V5"],
    "time_scale": 0.5,
    "later_entry": {"x": 1}
  })");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->connect_to.at(0), "api.vornakite.invalid:443:127.0.0.1:4000");
  EXPECT_EQ(all->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(all->server_public_keys_b64.at(0), "a2V5");
  EXPECT_DOUBLE_EQ(all->time_scale, 0.5);
  auto empty = parse_test_net_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_DOUBLE_EQ(empty->time_scale, 1.0);
  EXPECT_FALSE(empty->ca_file);
  EXPECT_FALSE(parse_test_net_config(R"({"connect_to":"x"})"));
  EXPECT_FALSE(parse_test_net_config(R"({"time_scale":0})"));
  EXPECT_FALSE(empty->chains);
  auto chains = parse_test_net_config(
      R"({"chains":[{"chain_id":1,"endpoints":["http://127.0.0.1:1","http://127.0.0.1:2"]},)"
      R"({"chain_id":10,"endpoints":[]}]})");
  ASSERT_TRUE(chains) << chains.error();
  ASSERT_EQ(chains->chains->size(), 2u);
  EXPECT_EQ(chains->chains->at(0).chain_id, 1u);
  EXPECT_EQ(chains->chains->at(0).endpoints.at(1), "http://127.0.0.1:2");
  EXPECT_EQ(chains->chains->at(1).chain_id, 10u);
  EXPECT_FALSE(parse_test_net_config(R"({"chains":{}})"));
  EXPECT_FALSE(parse_test_net_config(R"({"chains":[{"chain_id":-1,"endpoints":[]}]})"));
  EXPECT_FALSE(parse_test_net_config(R"({"chains":[{"endpoints":[]}]})"));
  EXPECT_FALSE(parse_test_net_config("[]"));
  EXPECT_FALSE(parse_test_net_config("{"));
}

TEST(TestNetConfig, ReadFromTheConfigFolder) {
  vk::test::TempDir dir;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto none = read_test_net_config();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::filesystem::create_directories(dir / "vornakite-test");
  std::ofstream(dir / "vornakite-test" / "net.json") << R"({"ca_file":"/x.pem"})";
  auto some = read_test_net_config();
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->ca_file, "/x.pem");
  std::ofstream(dir / "vornakite-test" / "net.json") << "{";
  EXPECT_FALSE(read_test_net_config());
  if (saved) setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
}

}  // namespace

#endif
