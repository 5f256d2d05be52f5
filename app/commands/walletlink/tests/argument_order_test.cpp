// Every wallet command reads its arguments before anything else: an argument that is missing or of
// the wrong type answers the plain-text refusal whether the vault is open or not.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "wallet_session.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::run_command;

struct BadCall {
  const char* command;
  json args;
  const char* key;  // the argument the refusal names
};

const std::vector<BadCall>& bad_calls() {
  static const std::vector<BadCall> calls = {
      {"walletlink_get_addresses", {{"accountId", "acc-1"}, {"start", -1}, {"count", 1}}, "start"},
      {"walletlink_get_addresses", {{"accountId", "acc-1"}, {"start", 0}, {"count", "5"}}, "count"},
      {"walletlink_get_addresses", {{"accountId", 7}, {"start", 0}, {"count", 1}}, "accountId"},
      {"walletlink_get_addresses", {{"accountId", "acc-1"}, {"count", 1}}, "start"},
      {"walletlink_rename_account", {{"accountId", "acc-1"}, {"label", 3}}, "label"},
      {"walletlink_rename_account", {{"label", "x"}}, "accountId"},
      {"walletlink_remove_account", {{"accountId", nullptr}}, "accountId"},
      {"walletlink_scan_start", {{"purpose", 1}}, "purpose"},
      {"walletlink_scan_part", json::object(), "part"},
      {"walletlink_confirm_import", {{"acknowledged", "yes"}}, "acknowledged"},
  };
  return calls;
}

class WalletArgumentOrderTest : public test::WalletSessionTest {};

TEST_F(WalletArgumentOrderTest, BadArgumentsAnswerFirstLockedOrNot) {
  const auto locked = std::make_shared<AppState>();
  for (const auto& c : bad_calls()) {
    const auto open = run_command(state_, c.command, c.args);
    const auto shut = run_command(locked, c.command, c.args);
    for (const auto* a : {&open, &shut}) {
      const char* which = a == &open ? "unlocked" : "locked";
      EXPECT_FALSE(a->ok) << c.command << " " << which;
      EXPECT_TRUE(a->args_error) << c.command << " " << which << ": " << a->wire;
      EXPECT_NE(a->wire.find(c.key), std::string::npos) << c.command << " " << which << ": " << a->wire;
    }
    EXPECT_EQ(open.wire, shut.wire) << c.command;
  }
}

// Arguments of the right types reach the guard, which a locked vault still answers as before.
TEST_F(WalletArgumentOrderTest, GoodArgumentsMeetTheGuard) {
  const auto locked = std::make_shared<AppState>();
  const std::vector<std::pair<const char*, json>> calls = {
      {"walletlink_get_addresses", {{"accountId", "acc-1"}, {"start", 0}, {"count", 0}}},
      {"walletlink_rename_account", {{"accountId", "acc-1"}, {"label", "x"}}},
      {"walletlink_remove_account", {{"accountId", "acc-1"}}},
      {"walletlink_scan_start", {{"purpose", "other"}}},
      {"walletlink_scan_part", {{"part", "ur:x"}}},
      {"walletlink_confirm_import", {{"acknowledged", true}}},
  };
  for (const auto& [command, args] : calls) {
    const auto a = run_command(locked, command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_FALSE(a.args_error) << command << ": " << a.wire;
    EXPECT_EQ(test::error_message(a), "Validation error: Not authenticated. Please log in first.")
        << command;
  }
}

}  // namespace
}  // namespace vk::app
