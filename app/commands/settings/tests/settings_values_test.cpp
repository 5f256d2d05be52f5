// The vault settings commands through the dispatcher on a real login picture: limits, the
// argument forms of the backup mode, key order and derived flags, the decoy record, the
// generation counter in the picture and a failed write.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "settings_fixture.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/registry.hpp"

namespace vk::app::test {
namespace {

// Changes the vault settings through the commands and checks the outcome in the answer, in the
// matching getter and in the payload read back from the picture. In a real session a successful
// setter saves the picture and raises state_generation by one, so an unchanged counter shows that
// nothing was saved. A decoy session keeps its values in memory and leaves the picture alone. A
// malformed argument is answered with a string before the body runs, a value over its limit with
// an object holding code and message. The last tests make the file rename fail and poison the
// decoy settings.
class SettingsValuesTest : public ::testing::Test {
 protected:
  SettingsSession s;
};

TEST_F(SettingsValuesTest, AutoLockLimitAndBackupIntervalLimit) {
  struct Case {
    const char* command;
    json args;
    const char* getter;
    json expect_after;  // null: the setter must fail with `error`
    const char* error;
  };
  // Both limits are tried at 0, at the maximum and one above it: 1440 minutes is stored and 1441
  // refused, 8760 hours is stored and 8761 refused.
  const Case cases[] = {
      {"set_auto_lock_timeout", {{"minutes", 0}}, "get_auto_lock_timeout", 0, ""},
      {"set_auto_lock_timeout", {{"minutes", 1440}}, "get_auto_lock_timeout", 1440, ""},
      {"set_auto_lock_timeout", {{"minutes", 1441}}, "get_auto_lock_timeout", nullptr,
       "Validation error: Auto-lock timeout max 1440 minutes (24h)"},
      {"set_backup_settings",
       {{"enabled", true}, {"mode", "cloud"}, {"intervalHours", 0}},
       "get_backup_settings",
       {{"backupEnabled", true}, {"backupMode", "cloud"}, {"backupIntervalHours", 0}},
       ""},
      {"set_backup_settings",
       {{"enabled", false}, {"mode", "localOnly"}, {"intervalHours", 8760}},
       "get_backup_settings",
       {{"backupEnabled", false}, {"backupMode", "localOnly"}, {"backupIntervalHours", 8760}},
       ""},
      {"set_backup_settings",
       {{"enabled", true}, {"mode", "cloud"}, {"intervalHours", 8761}},
       "get_backup_settings",
       nullptr,
       "Validation error: Backup interval max 8760 hours (1 year)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto before = s.call(c.getter);
    // Taken from the picture and not from memory, so that it counts real saves.
    const auto generation = s.disk_payload().state_generation;
    const auto answer = s.call(c.command, c.args);
    // Null can mark a refusal because neither getter in the table answers null after a successful
    // set.
    if (c.expect_after.is_null()) {
      EXPECT_FALSE(answer.first);
      EXPECT_EQ(answer.second["code"], "VALIDATION_ERROR");
      EXPECT_EQ(message_of(answer), c.error);
      EXPECT_EQ(s.call(c.getter).second, before.second);
      // A refused value must reach neither the getter nor the picture.
      EXPECT_EQ(s.disk_payload().state_generation, generation);
    } else {
      ASSERT_TRUE(answer.first) << answer.second;
      EXPECT_TRUE(answer.second.is_null());
      EXPECT_EQ(s.call(c.getter).second, c.expect_after);
      // Exactly one more: a setter that saved twice would fail here.
      EXPECT_EQ(s.disk_payload().state_generation, generation + 1);
    }
  }
}

TEST_F(SettingsValuesTest, ClipboardDelayDefaultsAndIsCutSilently) {
  struct Case {
    json args;
    json expect;
  };
  // A missing delay and a null one both mean 30 s, while 0 is kept as a value of its own. Anything
  // above 300 is stored as 300 and the command still succeeds, unlike the limits for auto-lock and
  // backup, which refuse.
  const Case cases[] = {
      {{{"enabled", true}}, json::array({true, 30})},
      {{{"enabled", true}, {"delaySeconds", nullptr}}, json::array({true, 30})},
      {{{"enabled", true}, {"delaySeconds", 0}}, json::array({true, 0})},
      {{{"enabled", true}, {"delaySeconds", 300}}, json::array({true, 300})},
      {{{"enabled", true}, {"delaySeconds", 301}}, json::array({true, 300})},
      {{{"enabled", true}, {"delaySeconds", 4294967295u}}, json::array({true, 300})},
      {{{"enabled", false}}, json::array({false, 30})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_TRUE(s.call("set_clipboard_clear", c.args).first);
    EXPECT_EQ(s.call("get_clipboard_clear").second, c.expect);
  }
  // The last case named no delay and the one before it stored 300, so the default of 30 is written
  // out and does not leave the old number in place.
  EXPECT_EQ(s.disk_payload().clipboard_clear_seconds, 30u);
}

TEST_F(SettingsValuesTest, BackupModeFormsAndBadArgumentsNeverRunTheBody) {
  // The mode may be a bare string or an object whose single key is the mode and whose value is
  // null. Both forms read back as the bare string.
  const json accepted[] = {"cloud", "localOnly", {{"cloud", nullptr}}, {{"localOnly", nullptr}}};
  for (const json& mode : accepted) {
    SCOPED_TRACE(mode.dump());
    auto a = s.call("set_backup_settings",
                    {{"enabled", true}, {"mode", mode}, {"intervalHours", 1}});
    ASSERT_TRUE(a.first) << a.second;
    std::string name;
    if (mode.is_string()) {
      name = mode.get<std::string>();
    } else {
      // An accepted object has just one key, so the loop sets the name once.
      for (const auto& item : mode.items()) name = item.key();
    }
    EXPECT_EQ(s.call("get_backup_settings").second["backupMode"], name);
  }
  // Read after the accepted modes have been saved, as the base for the check at the end that no
  // refused call wrote anything.
  const auto generation = s.disk_payload().state_generation;
  // Refused are the wrong case, an unknown name, a key with a value other than null, an object
  // with no key or with two, and types other than string or object.
  const json refused[] = {"Cloud",
                          "local",
                          {{"cloud", true}},
                          json::object(),
                          {{"cloud", nullptr}, {"localOnly", nullptr}},
                          1,
                          nullptr,
                          json::array({"cloud"})};
  for (const json& mode : refused) {
    SCOPED_TRACE(mode.dump());
    auto a = s.call("set_backup_settings",
                    {{"enabled", true}, {"mode", mode}, {"intervalHours", 1}});
    EXPECT_FALSE(a.first);
    ASSERT_TRUE(a.second.is_string()) << a.second;  // the shell's argument error
    // The error has to name the argument at fault, so that the caller can tell which one was
    // refused.
    EXPECT_NE(a.second.get<std::string>().find("mode"), std::string::npos);
  }
  // A negative number, a fraction, 4294967296, which is one more than a uint32 can hold, a number
  // in quotes and a bool. None is converted or cut to fit.
  const json bad_numbers[] = {-1, 5.5, 4294967296ull, "5", true};
  for (const json& n : bad_numbers) {
    SCOPED_TRACE(n.dump());
    auto a = s.call("set_auto_lock_timeout", {{"minutes", n}});
    EXPECT_FALSE(a.first);
    EXPECT_TRUE(a.second.is_string());
  }
  auto missing = s.call("set_backup_settings", {{"enabled", true}, {"intervalHours", 1}});
  EXPECT_TRUE(missing.second.is_string());
  EXPECT_EQ(s.disk_payload().state_generation, generation);
}

TEST_F(SettingsValuesTest, LockedVaultAnswersTheGuardBeforeTheLimit) {
  (void)s.state->is_unlocked.with([](bool& v) { v = false; });
  // 5000 is also over the limit of 1440, so two errors are possible, and the message shows that
  // the login check comes first.
  auto a = s.call("set_auto_lock_timeout", {{"minutes", 5000}});
  EXPECT_FALSE(a.first);
  EXPECT_EQ(message_of(a), "Validation error: Not authenticated. Please log in first.");
  EXPECT_EQ(message_of(s.call("get_settings")),
            "Validation error: Not authenticated. Please log in first.");
}

TEST_F(SettingsValuesTest, GetSettingsKeyOrderAndDerivedFlags) {
  struct Case {
    bool sealed_login;
    std::vector<bool> credentials;
    bool mobile;
    bool expect_registered;
    bool expect_required;
  };
  // A key counts as registered once at least one credential is sealed, and it is required only if
  // the login is sealed too. In the third row the login is sealed but its one credential is not,
  // so both flags are false; in the fourth a second, sealed credential turns both on.
  const Case cases[] = {
      {false, {}, false, false, false},
      {false, {false, true}, true, true, false},
      {true, {false}, false, false, false},
      {true, {false, true}, false, true, true},
  };
  for (const Case& c : cases) {
    s.with_payload([&](vk::auth::LoginStegoPayloadV1& p) {
      p.login_stego_sealed = c.sealed_login;
      // The payload is kept from one case to the next, so the credentials and the mobile key of
      // the case before have to be removed.
      p.fido2_credentials.clear();
      for (bool sealed : c.credentials) {
        vk::auth::StoredCredential cred;
        cred.sealed = sealed;
        p.fido2_credentials.push_back(cred);
      }
      if (c.mobile) {
        p.recovery_mobile_pubkey.emplace();
      } else {
        p.recovery_mobile_pubkey.reset();
      }
    });
    auto responder = std::make_shared<RecordingResponder>();
    auto a = s.call("get_settings");
    ASSERT_TRUE(a.first);
    std::vector<std::string> keys;
    // The wire order: the dispatcher's answer keeps the body's order.
    install_commands();
    const auto* row = find_command("get_settings");
    ASSERT_NE(row, nullptr);
    CommandContext ctx{"get_settings", Args("get_settings", json::object()), s.state, nullptr,
                       responder};
    // The body runs directly with a recording responder, which gives the test the value as the
    // body built it.
    run_command_body(row->body, ctx);
    for (const auto& [k, v] : responder->answer.value.items()) keys.push_back(k);
    // Comparing vectors makes the order of the keys count as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"autoLockMinutes", "clearClipboard",
                                              "clipboardClearSeconds", "hasMobilePaired",
                                              "requireHardwareKeyForLogin",
                                              "hasHardwareKeyRegistered", "strictHostMatching",
                                              "backupEnabled", "backupMode",
                                              "backupIntervalHours"}));
    EXPECT_EQ(a.second["hasHardwareKeyRegistered"], c.expect_registered);
    EXPECT_EQ(a.second["requireHardwareKeyForLogin"], c.expect_required);
    EXPECT_EQ(a.second["hasMobilePaired"], c.mobile);
    EXPECT_EQ(s.call("is_mobile_paired").second, c.mobile);
  }
}

TEST_F(SettingsValuesTest, NoPayloadIsAnInternalErrorButNotPairedIsFalse) {
  (void)s.state->login_stego_payload.with([](auto& p) { p.reset(); });
  // A missing payload and an unpaired phone give the same answer, so false alone does not prove
  // that a payload was read.
  EXPECT_EQ(s.call("is_mobile_paired").second, false);
  for (const char* getter : {"get_settings", "get_auto_lock_timeout", "get_clipboard_clear",
                             "get_backup_settings"}) {
    auto a = s.call(getter);
    EXPECT_FALSE(a.first) << getter;
    EXPECT_EQ(a.second["code"], "INTERNAL_ERROR") << getter;
  }
}

TEST_F(SettingsValuesTest, DecoySessionNeverTouchesThePictureAndLockRestoresStartValues) {
  // These values must not show in a decoy session: had the answers come from the payload,
  // get_settings below would report a paired phone and a registered and required key.
  s.with_payload([](vk::auth::LoginStegoPayloadV1& p) {
    p.recovery_mobile_pubkey.emplace();
    p.auto_lock_minutes = 17;
    vk::auth::StoredCredential cred;
    cred.sealed = true;
    p.fido2_credentials.push_back(cred);
    p.login_stego_sealed = true;
  });
  s.become_decoy();
  // A pending container upgrade does not refuse a decoy setter.
  (void)s.state->hidden_vault_session.with([](auto& h) { h.emplace(); });
  // The same two steps make a real setter fail in PendingUpgradeRefusesARealSetter.
  s.state->container_writes_blocked = true;
  const auto bytes = file_bytes(s.picture);
  // The time is compared as well as the bytes, because a rewrite with the same content would leave
  // the bytes equal.
  const auto mtime = mtime_ns(s.picture);

  // The rules for values are those of a real session: the delay of 900 is cut to 300, and the
  // object form of the mode reads back as cloud.
  const std::pair<const char*, json> setters[] = {
      {"set_auto_lock_timeout", {{"minutes", 42}}},
      {"set_clipboard_clear", {{"enabled", false}, {"delaySeconds", 900}}},
      {"set_strict_host_matching", {{"enabled", true}}},
      {"set_backup_settings", {{"enabled", true}, {"mode", {{"cloud", nullptr}}}, {"intervalHours", 24}}},
  };
  for (const auto& [name, args] : setters) {
    auto a = s.call(name, args);
    ASSERT_TRUE(a.first) << name << a.second;
    EXPECT_TRUE(a.second.is_null());
  }
  EXPECT_EQ(s.call("get_settings").second,
            json({{"autoLockMinutes", 42},
                  {"clearClipboard", false},
                  {"clipboardClearSeconds", 300},
                  {"hasMobilePaired", false},
                  {"requireHardwareKeyForLogin", false},
                  {"hasHardwareKeyRegistered", false},
                  {"strictHostMatching", true},
                  {"backupEnabled", true},
                  {"backupMode", "cloud"},
                  {"backupIntervalHours", 24}}));
  EXPECT_EQ(s.call("is_mobile_paired").second, false);
  EXPECT_EQ(file_bytes(s.picture), bytes);
  EXPECT_EQ(mtime_ns(s.picture), mtime);

  lock_and_wipe_serialized(*s.state);
  // The wipe dropped the payload, so an empty one is put in and the decoy flag raised by hand for
  // a second decoy session. Nothing of the first may be left: the 42 minutes are back at 5, the
  // delay at 30 s and the backup at off, localOnly and 0 hours.
  s.unlock();
  (void)s.state->is_decoy_session.with([](bool& v) { v = true; });
  (void)s.state->login_stego_payload.with([](auto& p) { p.emplace(); });
  EXPECT_EQ(s.call("get_settings").second,
            json({{"autoLockMinutes", 5},
                  {"clearClipboard", true},
                  {"clipboardClearSeconds", 30},
                  {"hasMobilePaired", false},
                  {"requireHardwareKeyForLogin", false},
                  {"hasHardwareKeyRegistered", false},
                  {"strictHostMatching", false},
                  {"backupEnabled", false},
                  {"backupMode", "localOnly"},
                  {"backupIntervalHours", 0}}));
}

TEST_F(SettingsValuesTest, PendingUpgradeRefusesARealSetter) {
  (void)s.state->hidden_vault_session.with([](auto& h) { h.emplace(); });
  // With a hidden vault session present and container writes blocked, a real setter has to stop,
  // because it would save to the picture.
  s.state->container_writes_blocked = true;
  auto a = s.call("set_strict_host_matching", {{"enabled", true}});
  EXPECT_EQ(message_of(a), "Validation error: CONTAINER_UPGRADE_PENDING");
}

TEST_F(SettingsValuesTest, TwoSettersRaiseTheGenerationByTwoEvenWithoutAChange) {
  // The counter follows saves, not changes: the second call stores the same false again and still
  // adds one.
  const auto before = s.disk_payload().state_generation;
  ASSERT_TRUE(s.call("set_strict_host_matching", {{"enabled", false}}).first);
  ASSERT_TRUE(s.call("set_strict_host_matching", {{"enabled", false}}).first);
  EXPECT_EQ(s.disk_payload().state_generation, before + 2);
}

TEST_F(SettingsValuesTest, FailedWriteKeepsOldValuesInMemoryAndOnDisk) {
  // Saved with working services first, so that memory and picture share a known value to fall back
  // on.
  ASSERT_TRUE(s.call("set_auto_lock_timeout", {{"minutes", 7}}).first);
  const auto bytes = file_bytes(s.picture);
  auto services = vk::test::test_carrier_services();
  // The picture is saved by way of a rename, so an error from this step makes the whole save fail,
  // whatever was written before it.
  services.rename_file = [](const std::filesystem::path&, const std::filesystem::path&) {
    return EACCES;
  };
  install_carrier_services(services);
  auto a = s.call("set_auto_lock_timeout", {{"minutes", 9}});
  EXPECT_FALSE(a.first);
  // The getter must still answer 7. If memory took the 9 although the save failed, the session
  // would run with a limit that the picture does not hold.
  EXPECT_EQ(s.call("get_auto_lock_timeout").second, 7);
  EXPECT_EQ(file_bytes(s.picture), bytes);
  // The usual services go back in before the payload is read, so this last check no longer depends
  // on the failing ones.
  install_carrier_services(vk::test::test_carrier_services());
  EXPECT_EQ(s.disk_payload().auto_lock_minutes, 7u);
}

TEST_F(SettingsValuesTest, PoisonedDecoySettingsNamesTheMember) {
  // A decoy session keeps its settings in decoy_settings, so the setter needs that member and
  // fails once it is poisoned.
  s.become_decoy();
  poison(s.state->decoy_settings);
  auto a = s.call("set_auto_lock_timeout", {{"minutes", 3}});
  EXPECT_EQ(a.second["code"], "INTERNAL_ERROR");
  // The answer is checked for its code only; taking the lock directly gives the text that names
  // the member.
  auto guard = lock_decoy_settings(*s.state);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "State lock poisoned: decoy_settings");
}

}  // namespace
}  // namespace vk::app::test
