// A call whose arguments do not decode keeps no copy of the passphrases it carried.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/rigs/command_rig.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"

namespace vk::app {
namespace {

struct Case {
  std::string command;
  nlohmann::json args;
  std::vector<std::string> secrets;  // members whose texts must be gone after the answer
};

TEST(ExchangeArgs, UndecodedCallsWipeTheirSecretTexts) {
  const std::string passphrase = "correct horse battery staple";
  const std::string master = "the master password";
  const std::vector<Case> cases = {
      // The passphrase fails before the master password was taken, and the other way round.
      {"exchange_export_create",
       {{"passphrase", 12}, {"currentPassword", master}},
       {"currentPassword"}},
      {"exchange_export_create", {{"currentPassword", master}}, {"currentPassword"}},
      // The package text fails before the passphrase was taken.
      {"exchange_import_preview", {{"passphrase", passphrase}}, {"passphrase"}},
      {"exchange_import_preview",
       {{"envelopeBase64", nullptr}, {"passphrase", passphrase}},
       {"passphrase"}},
      {"exchange_import_apply",
       {{"passphrase", passphrase}, {"expectedPackageId", std::string(64, 'a')}},
       {"passphrase"}},
      {"exchange_export_save_file",
       {{"passphrase", passphrase}, {"path", "/tmp/out.vkexchange"}},
       {"passphrase"}},
      // The same holds for every command: the answer to an undecoded call wipes the call's texts.
      {"create_login_stego", {{"inputCarrier", 7}, {"password", master}}, {"password"}},
      {"change_pin", {{"oldPin", nullptr}, {"newPin", "246810"}}, {"newPin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    install_commands();
    const CommandSpec* command = find_command(c.command);
    ASSERT_NE(command, nullptr);
    auto responder = std::make_shared<test::RecordingResponder>();
    CommandContext ctx{c.command, Args(c.command, c.args), nullptr, nullptr, responder};
    run_command_body(command->body, ctx);
    ASSERT_EQ(responder->count, 1);
    EXPECT_TRUE(responder->answer.args_error) << responder->answer.wire;
    for (const auto& key : c.secrets) {
      const nlohmann::json* member = ctx.args.member(key);
      ASSERT_NE(member, nullptr) << key;
      ASSERT_TRUE(member->is_string()) << key;
      EXPECT_EQ(member->get_ref<const std::string&>(), "") << key;
    }
  }
}

}  // namespace
}  // namespace vk::app
