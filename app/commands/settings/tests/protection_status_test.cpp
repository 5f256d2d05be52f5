// The fixed protection answers through the dispatcher, in a process whose start-up recorded no
// isolation level.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "tests/rigs/lock_fixture.hpp"

namespace vk::app::test {
namespace {

TEST(ProtectionStatus, FixedAnswersInKeyOrder) {
  Program p;  // locked: none of these needs the vault
  const std::pair<const char*, const char*> cases[] = {
      {"get_screen_capture_protection_status",
       R"({"supported":false,"requested":true,"limitationCode":"SCREEN_CAPTURE_UNPROTECTED"})"},
      {"get_firewall_status",
       R"({"configured":false,"supported":false,"isolationLevel":"none"})"},
  };
  for (const auto& [name, wire] : cases) {
    auto a = run_command(p.state, name, json::object());
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.wire, wire);
    EXPECT_TRUE(p.call(name).first);
  }
  auto refused = p.call("setup_firewall_rules");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second["code"], "FIREWALL_NOT_APPLICABLE");
  EXPECT_EQ(refused.second["message"],
            "Windows Firewall rules are not used on this operating system. Internet traffic runs "
            "through the separate helper process; see the isolation level for what the system "
            "enforces.");
}

}  // namespace
}  // namespace vk::app::test
