// The kill code and the duress password through the dispatcher: the answer window on a clock
// moved by hand, the decision order, the decoy session's own comparisons, a failed save and the
// kill code as the sign-in sees it.
#include <gtest/gtest.h>

#include <thread>

#include "settings_fixture.hpp"
#include "vk/app/kill_code.hpp"
#include "vk/app/runtime.hpp"
#include "vk/stegoseal/attempt_key.hpp"

namespace vk::app::test {
namespace {

using namespace std::chrono_literals;

// Drives both setters as a caller would and moves the clock by hand, so a window of 172 seconds
// costs a test almost no waiting. With the probe answering true, the tests expect 8 seconds for
// the kill code and 12 for the duress password.
class KillDuressTest : public ::testing::Test {
 protected:
  // The probe is set through a free function, outside the fixture, so each test starts by setting
  // it and ends by clearing it. A test that switches it to false midway therefore leaves nothing
  // behind for the next one.
  void SetUp() override { set_seal_provider_probe([] { return true; }); }
  void TearDown() override { set_seal_provider_probe({}); }

  // Starts the command, waits until its answer is held for the window, then checks that it comes
  // only once `window` seconds have passed on the state's clock.
  std::pair<bool, json> call_through_window(const std::string& name, json args,
                                            std::uint32_t window) {
    DeadlineTimer& timer = shared_runtime().timer();
    // Read before the command starts. Taken later, the count could already include the held
    // answer, and the loop below would wait for a change that had already happened.
    const std::size_t before = timer.pending();
    auto responder = s.start(name, std::move(args));
    // Polls in real time, at most 3000 times 5 ms, or 15 seconds, because the work before the hold
    // does not depend on the hand-moved clock. A command that answers early also ends the loop and
    // then fails the next check.
    for (int i = 0; i < 3000 && timer.pending() == before && !responder->answered(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pair cannot do.
    EXPECT_FALSE(responder->answered()) << name << " answered before its window";
    // Stops 1 ms short of the end: for a window of 8 the clock moves 7.999 seconds, then the last
    // millisecond further down. The window must be at least 1, or this step would be negative.
    s.pass(std::chrono::seconds(window) - 1ms);
    timer.recheck();
    // Gives an answer released too early real time to arrive; without the pause the check could
    // run before it and pass wrongly.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(responder->answered()) << name << " answered 1 ms early";
    s.pass(1ms);
    timer.recheck();
    return responder->wait();
  }

  std::optional<Digest32> kill_hash() {
    // Two layers: value() unwraps the result of the access, and the optional that remains is empty
    // while no kill code is held.
    return s.state->kill_code_hash.with([](auto& h) { return h; }).value();
  }

  SettingsSession s;
};

// These calls never move the clock, so a refusal for length has to arrive without the window. Both
// secrets in the table are seven bytes, one below the limit.
TEST_F(KillDuressTest, ShortSecretsAnswerAtOnce) {
  struct Case {
    const char* command;
    const char* key;
    std::string secret;
    const char* message;
  };
  const Case cases[] = {
      {"set_kill_code", "killCode", "1234567", "Validation error: Code too short"},
      {"set_duress_password", "duressPassword", "abcdefg", "Validation error: Password too short"},
  };
  for (const Case& c : cases) {
    auto a = s.call(c.command, {{c.key, c.secret}, {"currentPassword", kMaster}});
    EXPECT_EQ(message_of(a), c.message);
  }
  // Eight bytes in two four-byte characters pass the length check and wait for the window.
  auto a = call_through_window("set_kill_code",
                               {{"killCode", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
                                {"currentPassword", kMaster}},
                               8);
  EXPECT_TRUE(a.first) << a.second;
}

// Rows run in order on one session and what they store carries over, so the refusals come before
// the two rows that succeed. Refusals are held for the full 8 seconds too, so the delay does not
// tell them from a success.
TEST_F(KillDuressTest, KillCodeDecisionTable) {
  s.add_duress();
  struct Case {
    std::string code;
    std::string current;
    const char* message;  // empty: success
  };
  // The first row breaks two rules at once and gets the current-password error, so that check
  // comes first. The equal secrets get the "must differ" message though they are also within the
  // similarity limit, so equality is tested before similarity. The rows with one and two X marks
  // are refused and the one with three passes. The last row shows the duress password accepted as
  // the current one.
  const Case cases[] = {
      {std::string(kMaster), "wrong password!", "Validation error: CURRENT_PASSWORD_INVALID"},
      {std::string(kMaster), std::string(kMaster),
       "Validation error: Kill code must differ from the real password"},
      {std::string(kDuress), std::string(kMaster),
       "Validation error: Kill code must differ from the duress password"},
      {"correct horse battXry", std::string(kMaster), "Validation error: KILL_CODE_TOO_SIMILAR"},
      {"correct horse bXttXry", std::string(kMaster), "Validation error: KILL_CODE_TOO_SIMILAR"},
      {"cXrrect horse bXttXry", std::string(kMaster), ""},
      {"entirely different", std::string(kDuress), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.current);
    auto a = call_through_window("set_kill_code",
                                 {{"killCode", c.code}, {"currentPassword", c.current}}, 8);
    if (*c.message == '\0') {
      EXPECT_TRUE(a.first) << a.second;
      // Success carries no data, just null.
      EXPECT_TRUE(a.second.is_null());
    } else {
      EXPECT_EQ(message_of(a), c.message);
    }
  }
  EXPECT_EQ(s.call("get_duress_status").second,
            json({{"duressActive", true}, {"killCodeActive", true}}));
}

TEST_F(KillDuressTest, DuressDecisionTable) {
  // A kill code has to be held first, or the row that reuses "zebra quantum 77" would have nothing
  // to collide with.
  ASSERT_TRUE(call_through_window("set_kill_code",
                                  {{"killCode", "zebra quantum 77"}, {"currentPassword", kMaster}},
                                  8)
                  .first);
  struct Case {
    std::string duress;
    std::string current;
    const char* message;
  };
  const Case cases[] = {
      {"fresh duress one", "nope nope nope", "Validation error: CURRENT_PASSWORD_INVALID"},
      {std::string(kMaster), std::string(kMaster),
       "Validation error: Duress password must differ from the real password"},
      {"correct horse batte", std::string(kMaster),
       "Validation error: DURESS_PASSWORD_TOO_SIMILAR"},
      {"zebra quantum 77", std::string(kMaster),
       "Validation error: Duress password must differ from the kill code"},
      {std::string(kDuress), std::string(kMaster), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duress);
    // Read afresh for each row: a success must raise the stored generation by exactly one, and a
    // refusal must leave it alone, which shows that nothing was saved.
    const auto generation = s.disk_payload().state_generation;
    auto a = call_through_window("set_duress_password",
                                 {{"duressPassword", c.duress}, {"currentPassword", c.current}},
                                 12);
    if (*c.message == '\0') {
      EXPECT_TRUE(a.first) << a.second;
      const auto disk = s.disk_payload();
      ASSERT_TRUE(disk.duress.has_value());
      const Digest32 expected = low_hash(kDuress);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), disk.duress->hash.begin()));
      // The duress entry is stored with the real password's salt, not with one of its own.
      EXPECT_TRUE(std::equal(disk.real_salt.begin(), disk.real_salt.end(),
                             disk.duress->salt.begin()));
      EXPECT_EQ(disk.state_generation, generation + 1);
    } else {
      EXPECT_EQ(message_of(a), c.message);
      EXPECT_EQ(s.disk_payload().state_generation, generation);
    }
  }
  // The duress password now opens the setters as the current password.
  auto a = call_through_window(
      "set_kill_code", {{"killCode", "another kill code"}, {"currentPassword", kDuress}}, 8);
  EXPECT_TRUE(a.first) << a.second;
}

// Even a wrong current password is held for the longer windows that apply when the probe answers
// false: 88 seconds for the kill code and 172 for the duress password.
TEST_F(KillDuressTest, WindowsByChipAndCarrierSize) {
  set_seal_provider_probe([] { return false; });
  auto a = call_through_window("set_kill_code",
                               {{"killCode", "wrong but long"}, {"currentPassword", "not it at all"}},
                               88);
  EXPECT_EQ(message_of(a), "Validation error: CURRENT_PASSWORD_INVALID");
  a = call_through_window("set_duress_password",
                          {{"duressPassword", "whatever long"}, {"currentPassword", "not it"}},
                          172);
  EXPECT_EQ(message_of(a), "Validation error: CURRENT_PASSWORD_INVALID");

  // The duress window grows with the picture's size (a sparse file stands in for it).
  const auto big = s.dir.path() / "big.png";
  vk::test::write_file(big, {});
  (void)s.state->session.with([&](auto& session) {
    // Only the session's path is redirected, which is enough for the budget to follow the size of
    // the file found there.
    session->path = vk::memory::SecretString(big.string());
  });
  struct Case {
    std::uint64_t size;
    bool chip;
    std::uint32_t seconds;
  };
  // Each limit belongs to the lower step: 8 MiB exactly gives 12 seconds and one byte more gives
  // 18; the same holds at 32 MiB (18, then 30) and 128 MiB (30, then 60). Without the chip the
  // duress window is 160 seconds longer at both sizes tried: 60 becomes 220 and 12 becomes 172.
  const Case cases[] = {
      {8'388'608, true, 12},   {8'388'609, true, 18},   {33'554'432, true, 18},
      {33'554'433, true, 30},  {134'217'728, true, 30}, {134'217'729, true, 60},
      {134'217'729, false, 220}, {0, false, 172},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::resize_file(big, c.size);
    set_seal_provider_probe([chip = c.chip] { return chip; });
    EXPECT_EQ(secret_change_time_budget(*s.state, false), c.seconds);
    // With true as the second argument the budget is the kill code's, which ignores the picture's
    // size: 8 or 88 seconds in every row.
    EXPECT_EQ(secret_change_time_budget(*s.state, true), c.chip ? 8u : 88u);
  }
  std::filesystem::remove(big);
  // The last row left the probe at false; without this line the check below would get 172 instead
  // of 12.
  set_seal_provider_probe([] { return true; });
  EXPECT_EQ(secret_change_time_budget(*s.state, false), 12u);  // unreadable: size 0
}

TEST_F(KillDuressTest, KillCodeWithoutStegoSealSessionWritesNothingAndIsSeenAtSignIn) {
  (void)s.state->login_stego_v2_session.with([](auto& v) { v.reset(); });
  // Taken before the command, so that the comparison afterwards covers the whole picture file.
  const auto bytes = file_bytes(s.picture);
  auto a = call_through_window(
      "set_kill_code", {{"killCode", "burn it all down"}, {"currentPassword", kMaster}}, 8);
  ASSERT_TRUE(a.first) << a.second;
  EXPECT_EQ(file_bytes(s.picture), bytes);
  const std::string code = "burn it all down";
  auto seen = kill_code_matches(*s.state, std::span<const std::uint8_t>(
                                              reinterpret_cast<const std::uint8_t*>(code.data()),
                                              code.size()));
  // The outer result says whether the comparison could be made, the inner one whether the code
  // matched; both have to be checked.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  EXPECT_EQ(s.call("get_duress_status").second,
            json({{"duressActive", false}, {"killCodeActive", true}}));
}

// The picture gets a key derived from the kill code's hash and the session's carrier handle. The
// test repeats that derivation on its own, so a change to either input shows up here.
TEST_F(KillDuressTest, KillCodeWithStegoSealSessionStoresItsVerifyKey) {
  auto a = call_through_window(
      "set_kill_code", {{"killCode", "burn it all down"}, {"currentPassword", kMaster}}, 8);
  ASSERT_TRUE(a.first) << a.second;
  const auto disk = s.disk_payload();
  ASSERT_TRUE(disk.kill_verify_key.has_value());
  const Digest32 kill_hash = low_hash("burn it all down");
  Digest32 handle{};
  (void)s.state->login_stego_v2_session.with([&](auto& v) { handle = v->carrier_handle; });
  const auto expected = vk::stegoseal::derive_stegoseal_verify_key(
      std::span<const std::uint8_t, 32>(kill_hash), std::span<const std::uint8_t, 32>(handle));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), disk.kill_verify_key->begin()));
}

TEST_F(KillDuressTest, FailedSaveIsTheAnswerAndLeavesNoKillCode) {
  // Starts from the working test services and breaks the rename alone, so the save fails at that
  // step and the rest behaves as usual.
  auto services = vk::test::test_carrier_services();
  services.rename_file = [](const std::filesystem::path&, const std::filesystem::path&) {
    return EACCES;
  };
  install_carrier_services(services);
  auto a = call_through_window(
      "set_kill_code", {{"killCode", "burn it all down"}, {"currentPassword", kMaster}}, 8);
  EXPECT_FALSE(a.first);
  // The code must not stay in memory when its save failed, or the sign-in would recognise a code
  // whose setter reported an error.
  EXPECT_FALSE(kill_hash().has_value());
  auto d = call_through_window(
      "set_duress_password", {{"duressPassword", "a new duress pw"}, {"currentPassword", kMaster}},
      12);
  EXPECT_FALSE(d.first);
  // The working services go back before the picture is read. The checks above are all non-fatal,
  // so a failed one does not skip this line.
  install_carrier_services(vk::test::test_carrier_services());
  EXPECT_FALSE(s.disk_payload().duress.has_value());
  (void)s.state->login_stego_payload.with([](auto& p) { EXPECT_FALSE(p->duress.has_value()); });
}

TEST_F(KillDuressTest, DecoySessionComparesWithTheDuressVerifierOnly) {
  // The duress password has to exist before the session turns into a decoy, since it is what the
  // decoy accepts as the current password.
  s.add_duress();
  // A kill code held from the real session: a decoy duress password equal to it is not refused,
  // since nothing is compared with it there.
  ASSERT_TRUE(store_kill_code(*s.state, std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>("same as kill"),
                                            12)));
  s.become_decoy();
  const auto bytes = file_bytes(s.picture);
  // The time is compared as well as the bytes, because rewriting the file with identical content
  // would leave the bytes equal.
  const auto mtime = mtime_ns(s.picture);

  auto a = call_through_window(
      "set_kill_code", {{"killCode", "some kill code"}, {"currentPassword", kMaster}}, 8);
  EXPECT_EQ(message_of(a), "Validation error: CURRENT_PASSWORD_INVALID");
  a = call_through_window("set_duress_password",
                          {{"duressPassword", std::string(kMaster)}, {"currentPassword", kMaster}},
                          12);
  EXPECT_EQ(message_of(a), "Validation error: CURRENT_PASSWORD_INVALID");
  // Both flags read false although a kill code is held and a duress password exists: the decoy
  // reports its own settings and so does not reveal the real ones.
  EXPECT_EQ(s.call("get_duress_status").second,
            json({{"duressActive", false}, {"killCodeActive", false}}));

  a = call_through_window("set_kill_code",
                          {{"killCode", "some kill code"}, {"currentPassword", kDuress}}, 8);
  EXPECT_TRUE(a.first) << a.second;
  // Setting a code here turns on the decoy's own flag only; the duress flag follows once its
  // setter has succeeded too.
  EXPECT_EQ(s.call("get_duress_status").second,
            json({{"duressActive", false}, {"killCodeActive", true}}));
  a = call_through_window("set_duress_password",
                          {{"duressPassword", "same as kill"}, {"currentPassword", kDuress}}, 12);
  EXPECT_TRUE(a.first) << a.second;
  EXPECT_EQ(s.call("get_duress_status").second,
            json({{"duressActive", true}, {"killCodeActive", true}}));
  EXPECT_EQ(file_bytes(s.picture), bytes);
  EXPECT_EQ(mtime_ns(s.picture), mtime);
  // The real kill code is untouched.
  auto still = kill_code_matches(*s.state, std::span<const std::uint8_t>(
                                               reinterpret_cast<const std::uint8_t*>("same as kill"),
                                               12));
  EXPECT_TRUE(still && *still);
  // Locking also resets the decoy's flags, so the two settings made above do not outlast the
  // session.
  lock_and_wipe_serialized(*s.state);
  auto decoy = s.state->decoy_settings.with([](DecoySettings& d) { return d; });
  EXPECT_FALSE(decoy->duress_active);
  EXPECT_FALSE(decoy->kill_code_active);
}

TEST_F(KillDuressTest, GuardsAndMissingPayloadAnswerAtOnce) {
  (void)s.state->login_stego_payload.with([](auto& p) { p.reset(); });
  EXPECT_EQ(s.call("set_kill_code", {{"killCode", "12345678"}, {"currentPassword", "x"}})
                .second["code"],
            "INTERNAL_ERROR");
  EXPECT_EQ(s.call("get_duress_status").second["code"], "INTERNAL_ERROR");
  (void)s.state->is_unlocked.with([](bool& v) { v = false; });
  // The one-character password would fail the length check as well, so this message shows that the
  // sign-in check comes first.
  EXPECT_EQ(message_of(s.call("set_duress_password",
                              {{"duressPassword", "1"}, {"currentPassword", "x"}})),
            "Validation error: Not authenticated. Please log in first.");
  // The code is a JSON number here, not a string. The refusal is then a bare string, unlike the
  // object with a "code" field that the missing payload gives.
  auto args = s.call("set_kill_code", {{"killCode", 12345678}, {"currentPassword", "x"}});
  EXPECT_TRUE(args.second.is_string());
}

TEST_F(KillDuressTest, BadArgon2ParametersAreKdfFailedAtOnce) {
  // Argon2 needs at least 8 KiB for each lane, so 1 KiB makes the derivation itself fail. That is
  // reported as an internal error, not as a wrong password, and without the window.
  s.with_payload([](vk::auth::LoginStegoPayloadV1& p) { p.argon2.memory_kib = 1; });
  auto a = s.call("set_kill_code", {{"killCode", "12345678"}, {"currentPassword", "whatever"}});
  EXPECT_EQ(a.second["code"], "INTERNAL_ERROR");
}

TEST(IsTooSimilar, EditDistanceOverScalarValues) {
  struct Case {
    std::string a;
    std::string b;
    bool similar;
  };
  // Compared with itself, so the distance is 0; the expected false can only come from the length.
  // At 512 characters, the next string, an identical pair still counts as similar.
  const std::string long_a(513, 'a');
  const std::string long_b = std::string(512, 'a');
  // Two edits are similar, three are not: "pa55word" against "p455word". Distance counts
  // characters, not bytes: changing two umlauts to "ou" is two edits, while in bytes it would be
  // four and the row would fail. The literals are split before "abcde" because a hex escape would
  // otherwise swallow those letters as further digits.
  const Case cases[] = {
      {"password", "password", true},
      {"password", "passw0rd", true},
      {"password", "pa55word", true},
      {"password", "p455word", false},
      {"password", "passwordxy", true},
      {"password", "passwordxyz", false},
      {"\xC3\xA4\xC3\xB6\xC3\xBC" "abcde", "aouabcde", false},  // three scalar substitutions
      {"\xC3\xA4\xC3\xB6\xC3\xBC" "abcde", "\xC3\xA4oubcde", false},
      {"\xC3\xA4\xC3\xB6\xC3\xBC" "abcde", "\xC3\xA4ouabcde", true},
      {long_a, long_a, false},
      {long_b, long_b, true},
      {"", "ab", true},
      {"", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_too_similar(c.a, c.b), c.similar) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vk::app::test
