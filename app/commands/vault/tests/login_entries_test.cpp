// Entry writes and reads on a real login picture session.
#include <gtest/gtest.h>

#include <limits>

#include "tests/rigs/command_rig.hpp"
#include "vault/vault_commands.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;
using vk::auth::StegoEntryList;

// The first entry is made with notes and a pin field, and the false on the second leaves its notes
// empty; the read tests depend on that difference. Its name stays name-id-b, while the first is
// renamed to a plain word that the duplicate checks can vary in case and spacing.
StegoEntryList base_entries() {
  StegoEntryList list;
  auto github = vk::test::make_entry("id-github", "pw-github");
  github.name = vk::auth::SecretText("github");
  list.push_back(std::move(github));
  list.push_back(vk::test::make_entry("id-b", "pw-b", false));
  return list;
}

// One entry against two real ones, so a count alone tells the lists apart.
StegoEntryList decoy_entries() {
  StegoEntryList list;
  list.push_back(vk::test::make_entry("decoy-1", "decoy-pw"));
  return list;
}

// A complete create request that tests then alter at one point, so that a refusal can be traced to
// that change. The category is passed on as given, and notes is null, which is accepted for a
// login but not for a note.
json create_request(const std::string& name, const std::string& category = "login") {
  return {{"request",
           {{"name", name},
            {"username", "alice"},
            {"password", "Correct-Horse-9"},
            {"url", "https://example.com"},
            {"category", category},
            {"notes", nullptr}}}};
}

// Copies each name into its own string, so the result stays valid when the list passed in is a
// temporary, as it is in several checks.
std::vector<std::string> names_of(const StegoEntryList& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.name.view());
  return out;
}

class LoginEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_ / "login.png";
    vk::test::create_login_picture(picture_, base_entries(), decoy_entries());
    state_ = std::make_shared<AppState>();
    // Opened with the lists the picture was made from; otherwise the store and the disk would
    // differ before the first command.
    vk::test::open_login_session(*state_, picture_, base_entries(), decoy_entries());
  }
  // One test installs services whose rename fails. If an assertion ends it early, this still puts
  // the working ones back for the next test.
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  // Reads the picture afresh, so checks see what was written and not what is in memory. A failed
  // read is recorded and gives an empty state, letting the test go on. The error text is fetched
  // only when the check fails, so error() is not called on a good result.
  vk::test::LoginDiskState disk() {
    auto read = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(*read) : vk::test::LoginDiskState{};
  }
  // Backup count first, generation second, both taken from the payload in memory. Expected pairs
  // in the tests follow this order.
  std::pair<std::uint32_t, std::uint64_t> counters() {
    auto p = vk::test::copy_memory_payload(*state_);
    return {p.changes_since_backup, p.state_generation};
  }
  // Sets the values in memory alone; the picture gets them with the next successful write.
  void set_counters(std::uint32_t changes, std::uint64_t generation) {
    (void)state_->login_stego_payload.with([&](auto& p) {
      p->changes_since_backup = changes;
      p->state_generation = generation;
    });
  }
  // The picture and the store are untouched.
  void expect_no_write(const std::vector<std::uint8_t>& picture_before,
                       std::pair<std::uint32_t, std::uint64_t> counters_before) {
    // Bytes are compared, so even a rewrite with equal content but a different encoding would be
    // noticed.
    EXPECT_EQ(vk::test::read_file(picture_), picture_before);
    EXPECT_EQ(counters(), counters_before);
    // The names are those of base_entries(), so this helper fits only tests that have not yet
    // changed the list.
    EXPECT_EQ(names_of(vk::test::open_store_entries(*state_)),
              (std::vector<std::string>{"github", "name-id-b"}));
  }

  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(LoginEntriesTest, CreateUpdateDeleteReachThePictureAndRaiseBothCounters) {
  // The two trailing spaces must survive: names are trimmed for comparison but stored and returned
  // as typed.
  auto created = run_command(state_, "create_entry", create_request("Mail  "));
  ASSERT_TRUE(created.ok) << created.wire;
  const std::string id = created.value["id"];
  EXPECT_TRUE(vk::codec::parse_uuid(id));
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character form, index 14 is the version digit, and 4 marks a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(created.value["name"], "Mail  ");
  // A new entry carries one and the same time in both fields, written with a numeric UTC offset
  // and not with Z.
  EXPECT_EQ(created.value["createdAt"], created.value["updatedAt"]);
  EXPECT_TRUE(std::string(created.value["createdAt"]).ends_with("+00:00"));
  // Both counters start at 0 in a fresh picture, and one write raises each by one.
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
  auto on_disk = disk().payload.entries;
  ASSERT_EQ(names_of(on_disk), (std::vector<std::string>{"github", "name-id-b", "Mail  "}));
  EXPECT_EQ(on_disk.back().password.view(), "Correct-Horse-9");
  // The null notes of the request become an absent value and not an empty string.
  EXPECT_FALSE(on_disk.back().notes.has_value());
  EXPECT_EQ(on_disk.back().entry_type.view(), "login");
  // The payload in memory holds no entries again: they live in the store.
  EXPECT_TRUE(vk::test::copy_memory_payload(*state_).entries.empty());

  // Sends the id and the password alone; fields left out of an update keep their values.
  auto updated = run_command(state_, "update_entry",
                             {{"request", {{"id", id}, {"password", "New-Secret-77"}}}});
  ASSERT_TRUE(updated.ok) << updated.wire;
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint64_t>{2, 2}));
  on_disk = disk().payload.entries;
  EXPECT_EQ(on_disk.back().password.view(), "New-Secret-77");
  // Must hold before the first history item is read below. The replaced password has moved into
  // the history.
  ASSERT_EQ(on_disk.back().password_history.size(), 1u);
  EXPECT_EQ(on_disk.back().password_history[0].password.view(), "Correct-Horse-9");

  // Counters stay at their largest values.
  set_counters(std::numeric_limits<std::uint32_t>::max(),
               std::numeric_limits<std::uint64_t>::max());
  // One more write at the limits: the counters must stop there, since wrapping to 0 would make the
  // vault look freshly backed up.
  auto deleted = run_command(state_, "delete_entry", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.wire;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(counters(),
            (std::pair<std::uint32_t, std::uint64_t>{std::numeric_limits<std::uint32_t>::max(),
                                                     std::numeric_limits<std::uint64_t>::max()}));
  // The count set in memory above has reached the picture together with the deletion.
  const auto final_disk = disk().payload;
  EXPECT_EQ(names_of(final_disk.entries), (std::vector<std::string>{"github", "name-id-b"}));
  EXPECT_EQ(final_disk.changes_since_backup, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(LoginEntriesTest, RefusedRequestsChangeNothing) {
  // Taken once for all cases, which works because none of them may write. A case that did would
  // also upset those after it.
  const auto picture_before = vk::test::read_file(picture_);
  const auto counters_before = counters();
  struct Case {
    const char* what;
    std::string command;
    json args;
    std::string code;
    std::string message;
  };
  // The category Notes makes this a note, as secure-note does in the table, so the rule that notes
  // are required applies.
  json notes_blank = create_request("Diary", "Notes");
  // A space and a tab count as no notes at all.
  notes_blank["request"]["notes"] = " \t";
  json custom_bad = create_request("Bank");
  // The kind is compared with its case: the wire form is password in small letters, so a capital P
  // is unknown.
  custom_bad["request"]["customFields"] =
      json::array({{{"label", "PIN"}, {"value", "1"}, {"kind", "Password"}}});
  // The blank name contains an ideographic space, so trimming goes beyond ASCII. Both duplicate
  // cases differ from github in capitals and outer spaces, which the comparison ignores. Ids are
  // compared exactly: ID-B does not find id-b, and the message repeats the id as sent.
  const Case cases[] = {
      {"blank name", "create_entry", create_request(" \u3000 "), "VALIDATION_ERROR",
       "Validation error: NAME_REQUIRED"},
      {"note without notes", "create_entry", create_request("Diary", "secure-note"),
       "VALIDATION_ERROR", "Validation error: NOTES_REQUIRED"},
      {"note with blank notes", "create_entry", notes_blank, "VALIDATION_ERROR",
       "Validation error: NOTES_REQUIRED"},
      {"same kind, same name", "create_entry", create_request("GitHub "), "VALIDATION_ERROR",
       "Validation error: DUPLICATE_NAME"},
      {"unknown custom kind", "create_entry", custom_bad, "VALIDATION_ERROR",
       "Validation error: CUSTOM_FIELD_KIND_INVALID"},
      {"rename onto another",
       "update_entry",
       {{"request", {{"id", "id-b"}, {"name", " GITHUB"}}}},
       "VALIDATION_ERROR",
       "Validation error: DUPLICATE_NAME"},
      {"update unknown id",
       "update_entry",
       {{"request", {{"id", "ID-B"}}}},
       "ENTRY_NOT_FOUND",
       "Entry not found: ID-B"},
      {"delete unknown id",
       "delete_entry",
       {{"id", "nope"}},
       "ENTRY_NOT_FOUND",
       "Entry not found: nope"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all of them share the same checks.
    SCOPED_TRACE(c.what);
    auto answer = run_command(state_, c.command, c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], c.code);
    EXPECT_EQ(error_message(answer), c.message);
    expect_no_write(picture_before, counters_before);
  }
}

TEST_F(LoginEntriesTest, SameNameUnderAnotherKindIsAccepted) {
  auto note = create_request("github", "Notes");
  // Without this text the request would be refused for its missing notes and the name rule would
  // not be reached.
  note["request"]["notes"] = "keys";
  auto created = run_command(state_, "create_entry", note);
  ASSERT_TRUE(created.ok) << created.wire;
  // The category Notes is turned into the entry type note, which is also what the picture stores.
  // Duplicate names are looked for within one type, so the github login is no obstacle.
  EXPECT_EQ(created.value["entryType"], "note");
  EXPECT_EQ(disk().payload.entries.back().entry_type.view(), "note");
}

TEST_F(LoginEntriesTest, ArgumentErrorsAreRefusedBeforeTheBody) {
  const auto picture_before = vk::test::read_file(picture_);
  json wrong_name = create_request("x");
  wrong_name["request"]["name"] = 5;
  json null_tags = create_request("x");
  // Null is accepted for notes but not for tags: a list may be left out, yet if given it has to be
  // a sequence.
  null_tags["request"]["tags"] = nullptr;
  json bad_field = create_request("x");
  // Only the missing value is reported, although kind is absent too; kind has a default.
  bad_field["request"]["customFields"] = json::array({{{"label", "a"}}});
  const std::pair<json, std::string> cases[] = {
      {json::object(),
       "invalid args `request` for command `create_entry`: command create_entry missing required "
       "key request"},
      {wrong_name,
       "invalid args `request` for command `create_entry`: invalid type: integer `5`, expected a "
       "string"},
      {null_tags,
       "invalid args `request` for command `create_entry`: invalid type: null, expected a "
       "sequence"},
      {bad_field, "invalid args `request` for command `create_entry`: missing field `value`"},
      {{{"request", "text"}},
       "invalid args `request` for command `create_entry`: invalid type: string, expected struct "
       "CreateEntryRequest"},
  };
  for (const auto& [args, text] : cases) {
    auto answer = run_command(state_, "create_entry", args);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.args_error);
    // An argument error is a bare string, without the code and message that a refusal from the
    // command body carries.
    EXPECT_EQ(answer.value, text);
  }
  // The id is what an update cannot do without; the name given here does not replace it.
  auto no_id = run_command(state_, "update_entry", {{"request", {{"name", "x"}}}});
  EXPECT_EQ(no_id.value, "invalid args `request` for command `update_entry`: missing field `id`");
  EXPECT_EQ(vk::test::read_file(picture_), picture_before);
}

TEST_F(LoginEntriesTest, DecoySessionRefusesEveryWrite) {
  (void)state_->is_decoy_session.with([](bool& v) { v = true; });
  const auto picture_before = vk::test::read_file(picture_);
  const auto counters_before = counters();
  // The last deletion names an id that is in neither list and still gets the same answer as the
  // others. The refusal therefore comes before any lookup and does not reveal whether an entry
  // exists.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"create_entry", create_request("New")},
           {"update_entry", {{"request", {{"id", "decoy-1"}, {"name", "x"}}}}},
           {"delete_entry", {{"id", "decoy-1"}}},
           {"delete_entry", {{"id", "no-such"}}}}) {
    auto answer = run_command(state_, command, args);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_EQ(error_message(answer), "Validation error: Operation unavailable.");
  }
  // The store read here holds the real entries, which a decoy session must leave as they were.
  expect_no_write(picture_before, counters_before);
}

TEST_F(LoginEntriesTest, FailedWriteLeavesPictureCountAndStoreAsBefore) {
  auto services = vk::test::test_carrier_services();
  // With this the write fails at the rename, so the old picture has to stay byte for byte, and the
  // change already prepared in memory must not remain.
  services.rename_file = [](const fs::path&, const fs::path&) { return EIO; };
  install_carrier_services(services);
  // One snapshot serves all three commands: each has to leave the starting state behind for the
  // next.
  const auto picture_before = vk::test::read_file(picture_);
  const auto counters_before = counters();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"create_entry", create_request("New")},
           {"update_entry", {{"request", {{"id", "id-b"}, {"password", "changed-pw"}}}}},
           {"delete_entry", {{"id", "id-b"}}}}) {
    auto answer = run_command(state_, command, args);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value["code"], "INTERNAL_ERROR");
    expect_no_write(picture_before, counters_before);
  }
  // Needed before the last deletion, which has to reach the disk this time.
  install_carrier_services(vk::test::test_carrier_services());
  // The entry is still there and a later deletion works.
  ASSERT_TRUE(run_command(state_, "delete_entry", {{"id", "id-b"}}).ok);
  EXPECT_EQ(names_of(disk().payload.entries), (std::vector<std::string>{"github"}));
}

TEST_F(LoginEntriesTest, SealedPayloadCarriesEntriesOnlySealed) {
  (void)state_->login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; });
  (void)state_->login_stego_seal_secret.with(
      [](auto& s) { s = vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, 0x33)); });
  // Uses the seal flag and the 32-byte secret put into the state above; the write needs both.
  ASSERT_TRUE(run_command(state_, "create_entry", create_request("Sealed")).ok);
  auto payload = disk().payload;
  // In a sealed payload the plain list must be empty, or the entries would lie beside their sealed
  // form.
  EXPECT_TRUE(payload.entries.empty());
  // Has to stop the test if it fails, as the next line dereferences the value.
  ASSERT_TRUE(payload.sealed_entries.has_value());
  EXPECT_FALSE(payload.sealed_entries->empty());
  // Sealing concerns the picture; the store still gives out the entries in order.
  EXPECT_EQ(names_of(vk::test::open_store_entries(*state_)),
            (std::vector<std::string>{"github", "name-id-b", "Sealed"}));

  // Without the seal secret nothing is written and the entry stays.
  (void)state_->login_stego_seal_secret.with([](auto& s) { s.reset(); });
  // Taken after the creation, which changed the picture, so it covers the refused deletion alone.
  const auto picture_before = vk::test::read_file(picture_);
  auto refused = run_command(state_, "delete_entry", {{"id", "id-b"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "INTERNAL_ERROR");
  EXPECT_EQ(vk::test::read_file(picture_), picture_before);
  // Two starting entries and the one created above: the deletion must be undone in the store when
  // the payload cannot be sealed.
  EXPECT_EQ(vk::test::open_store_entries(*state_).size(), 3u);
}

TEST_F(LoginEntriesTest, UpdateRules) {
  // Six password changes keep the five newest former passwords, newest first.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(
        run_command(state_, "update_entry",
                    {{"request", {{"id", "id-b"}, {"password", "pw-" + std::to_string(i)}}}})
            .ok);
  }
  // The same password again and an empty one add nothing.
  ASSERT_TRUE(
      run_command(state_, "update_entry", {{"request", {{"id", "id-b"}, {"password", "pw-6"}}}})
          .ok);
  // An empty password is accepted as a request, but it does not push pw-6 into the history.
  ASSERT_TRUE(
      run_command(state_, "update_entry", {{"request", {{"id", "id-b"}, {"password", ""}}}}).ok);
  auto history = run_command(state_, "get_entry_password_history", {{"id", "id-b"}});
  ASSERT_TRUE(history.ok);
  // The answer holds passwords and must be marked as secret.
  EXPECT_TRUE(history.secret);
  std::vector<std::string> former;
  for (const auto& item : history.value) former.push_back(item["password"]);
  // The entry began with pw-b, so six changes leave six former passwords: pw-b and pw-1 to pw-5.
  // The limit of five drops the oldest, pw-b. pw-6 is missing because no later change has replaced
  // it.
  EXPECT_EQ(former, (std::vector<std::string>{"pw-5", "pw-4", "pw-3", "pw-2", "pw-1"}));
  EXPECT_EQ(history.value[0].begin().key(), "password");

  // Tags [b, a, B] in folder Work; eleven custom fields keep ten; url " " kept.
  json fields = json::array();
  for (int i = 0; i < 11; ++i)
    fields.push_back({{"label", "f" + std::to_string(i)}, {"value", "v"}});
  // Set in an update of its own, so that the next one, which does not mention the folder, can show
  // that it is kept.
  ASSERT_TRUE(
      run_command(state_, "update_entry", {{"request", {{"id", "id-b"}, {"folder", "Work"}}}}).ok);
  auto updated = run_command(state_, "update_entry",
                             {{"request",
                               {{"id", "id-b"},
                                {"tags", {"b", "a", "B"}},
                                {"customFields", fields},
                                {"url", " "},
                                {"category", "Notes"}}}});
  ASSERT_TRUE(updated.ok) << updated.wire;
  // B repeats b when case is ignored. The first spelling stays and the order is that of the
  // request, not alphabetical.
  EXPECT_EQ(updated.value["tags"], json({"b", "a"}));
  EXPECT_EQ(updated.value["folder"], "Work");
  EXPECT_EQ(updated.value["url"], " ");
  // The entry type is derived from the category, while the category is returned as sent. This
  // entry has no notes, so the rule that refuses such a note on creation does not stop an update.
  EXPECT_EQ(updated.value["entryType"], "note");
  EXPECT_EQ(updated.value["category"], "Notes");
  auto custom = run_command(state_, "get_entry_custom_fields", {{"id", "id-b"}});
  // The eleventh field is dropped without an error, and f0 is still the first.
  EXPECT_EQ(custom.value.size(), 10u);
  // Neither sensitive nor kind was sent, so this shows their defaults: false and text.
  EXPECT_TRUE(
      custom.wire.starts_with(R"([{"label":"f0","value":"v","sensitive":false,"kind":"text"})"))
      << custom.wire;
  // An update with only the id still writes and moves updated_at.
  const auto before = counters();
  ASSERT_TRUE(run_command(state_, "update_entry", {{"request", {{"id", "id-b"}}}}).ok);
  // Fields that stay equal do not save the write, so the backup count rises by one here too.
  EXPECT_EQ(counters().first, before.first + 1);
}

TEST_F(LoginEntriesTest, ReadsAndWireOrder) {
  auto list = run_command(state_, "get_entries", json::object());
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_TRUE(
      list.wire.starts_with(R"([{"id":"id-github","name":"github","username":"user-id-gith)"))
      << list.wire;
  std::vector<std::string> keys;
  for (auto it = list.value[0].begin(); it != list.value[0].end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names. There is no password, notes or custom
  // field among them; those have commands of their own.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "username", "url", "entryType",
                                            "category", "tags", "folder", "favorite", "strength",
                                            "lastUsed", "createdAt", "updatedAt"}));
  EXPECT_EQ(list.value[0]["strength"], "weak");

  auto one = run_command(state_, "get_entry", {{"id", "id-b"}});
  // The single read gives the same object as the list, so the two cannot drift apart unnoticed.
  EXPECT_EQ(one.value, list.value[1]);
  EXPECT_EQ(run_command(state_, "get_entry_password", {{"id", "id-b"}}).value, "pw-b");
  // Missing notes are answered with an empty string and not with null.
  EXPECT_EQ(run_command(state_, "get_entry_notes", {{"id", "id-b"}}).value, "");
  EXPECT_EQ(run_command(state_, "get_entry_notes", {{"id", "id-github"}}).value,
            "notes of id-github");
  auto pin = run_command(state_, "get_entry_custom_fields", {{"id", "id-github"}});
  // A field of the kind password comes out as sensitive, unlike the text default.
  EXPECT_EQ(pin.wire, R"([{"label":"pin","value":"0000","sensitive":true,"kind":"password"}])");
  EXPECT_EQ(error_message(run_command(state_, "get_entry", {{"id", "ID-B"}})),
            "Entry not found: ID-B");

  auto status = run_command(state_, "get_vault_status", json::object());
  EXPECT_EQ(status.wire, R"({"isUnlocked":true,"entryCount":2,"session":{"startedAt":0,)"
                         R"("hardwareKeyUsed":false}})");
  // Decoy session: the decoy list.
  (void)state_->is_decoy_session.with([](bool& v) { v = true; });
  // Switching the flag is enough, because the login loaded both lists. The count in the status has
  // to follow the same list.
  EXPECT_EQ(run_command(state_, "get_entries", json::object()).value.size(), 1u);
  EXPECT_EQ(run_command(state_, "get_vault_status", json::object()).value["entryCount"], 1);
  (void)state_->decoy_entries.with([](auto& d) { d.reset(); });
  // With the decoy list gone the answer is empty. Falling back to the real store here would show
  // its entries in a decoy session.
  EXPECT_EQ(run_command(state_, "get_entries", json::object()).wire, "[]");
  EXPECT_EQ(run_command(state_, "get_entry", {{"id", "decoy-1"}}).value["code"], "ENTRY_NOT_FOUND");
}

TEST(VaultStatusTest, BeforeLoginAndLockedRefusals) {
  auto state = std::make_shared<AppState>();
  // The status can be asked before login and then has a null session; reading entries is refused
  // in the same state.
  EXPECT_EQ(run_command(state, "get_vault_status", json::object()).wire,
            R"({"isUnlocked":false,"entryCount":0,"session":null})");
  auto list = run_command(state, "get_entries", json::object());
  EXPECT_EQ(error_message(list), "Validation error: Not authenticated. Please log in first.");
}

TEST_F(LoginEntriesTest, ReuseSummaryCountsSharedLoginPasswords) {
  // Five login passwords, three shared; a note sharing one is not rated.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"one", "shared-1"}, {"two", "shared-1"}, {"three", "unique-3"}}) {
    // Keeps the default category, as only logins are rated.
    json request = create_request(name);
    request["request"]["password"] = password;
    ASSERT_TRUE(run_command(state_, "create_entry", request).ok);
  }
  ASSERT_TRUE(
      run_command(state_, "update_entry", {{"request", {{"id", "id-b"}, {"password", "shared-1"}}}})
          .ok);
  json note = create_request("memo", "notes");
  note["request"]["notes"] = "n";
  // Repeats the password of three on purpose, to show whether the note is counted.
  note["request"]["password"] = "unique-3";
  ASSERT_TRUE(run_command(state_, "create_entry", note).ok);
  auto summary = run_command(state_, "get_password_reuse_summary", json::object());
  // Rated are pw-github, unique-3 and shared-1 three times, for one, two and id-b. That makes
  // five, of which three are shared. Counting the note would give six rated and five reused.
  EXPECT_EQ(summary.wire, R"({"rated":5,"reused":3})");
}

TEST(VaultStatusTest, PoisonedStateLockIsAnInternalErrorNotAZeroCount) {
  // Throws while the member is held, which leaves it poisoned for later access. The exception is
  // swallowed here, so the test sees just the effect on the next command.
  const auto poison = [](auto& member) {
    try {
      (void)member.with([](auto&) -> int { throw std::runtime_error("poison"); });
    } catch (const std::exception&) {
    }
  };
  {
    auto state = std::make_shared<AppState>();
    // The first value the status needs. Treating the failure as locked would give a believable
    // answer with zero entries. Each block has its own state, so one poisoned member is tested at
    // a time.
    poison(state->is_unlocked);
    auto status = run_command(state, "get_vault_status", json::object());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.value["code"], "INTERNAL_ERROR");
  }
  {
    auto state = std::make_shared<AppState>();
    (void)state->is_unlocked.with([](bool& v) { v = true; });
    // The vault is marked unlocked first, or the status would end before it looks at this flag.
    // Without the flag it cannot tell which list to count.
    poison(state->is_decoy_session);
    auto status = run_command(state, "get_vault_status", json::object());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.value["code"], "INTERNAL_ERROR");
  }
  {
    auto state = std::make_shared<AppState>();
    (void)state->is_unlocked.with([](bool& v) { v = true; });
    // Unlocked and with the decoy flag readable, the status gets as far as counting, and a store
    // it cannot read must not pass for an empty one.
    poison(state->session_entry_store);
    auto status = run_command(state, "get_vault_status", json::object());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.value["code"], "INTERNAL_ERROR");
  }
}

}  // namespace
}  // namespace vk::app
