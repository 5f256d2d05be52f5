// Entry commands in a session opened from an older stego vault: the real vault writer saves into
// a real carrier picture, which the tests read back and open.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "vault/vault_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/vault/session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::error_message;
using test::run_command;
using vk::vault::Bytes;
using vk::vault::EntryField;
using vk::vault::FieldType;
using vk::vault::StegoVaultSession;
using vk::vault::VaultEntry;

constexpr vk::vault::Uuid kId{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
const std::string kIdText = "123e4567-e89b-42d3-a456-426614174000";

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

StegoVaultSession make_session(const fs::path& carrier) {
  vk::stego::Picture p{128, 128, vk::stego::PixelFormat::Rgb8, noise(128 * 128 * 3, 7)};
  vk::test::write_file(carrier, *vk::stego::encode_png(p));
  StegoVaultSession s;
  vk::vault::VaultRecord r;
  r.header.version = 1;
  r.header.vault_id = vk::vault::Uuid{1, 2, 3};
  r.header.salt = Bytes(16, 9);
  VaultEntry e;
  e.id = kId;
  e.name = "bank";
  e.fields.push_back({"username", vk::memory::SecretString("alice"), false, FieldType::Text});
  e.fields.push_back({"password", vk::memory::SecretString("s3cret"), true, FieldType::Password});
  e.fields.push_back({"Password", vk::memory::SecretString("other"), true, FieldType::Password});
  e.fields.push_back({"note", vk::memory::SecretString("n"), false, FieldType::Text});
  e.notes = "kept in the notes part";
  e.created_at = {1769847300, 0};
  e.modified_at = {1769847300, 0};
  r.payload.entries.push_back(std::move(e));
  r.header.entry_count = 1;
  s.record = std::move(r);
  s.entry_limit = 100;
  s.vault_key = vk::memory::copy_secret_from_slice(Bytes(32, 0x42));
  s.carrier_path = carrier;
  s.other_region = noise(100, 5);
  vk::vault::StegoVaultHeader h;
  h.stego_mode = vk::stego::StegoMode::Default;
  h.salt = Bytes(16, 9);
  h.tpm_provider = vk::vault::TpmProvider::Tpm2Linux;
  h.argon2_memory = 65536;
  s.header = h;
  return s;
}

class OlderVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carrier_ = dir_ / "vault.png";
    state_ = std::make_shared<AppState>();
    (void)state_->is_unlocked.with([](bool& v) { v = true; });
    store_unlocked_ark(*state_, vk::memory::copy_secret_from_slice(Bytes(32, 1)));
    auto session = make_session(carrier_);
    (void)state_->stego_vault.with([&](auto& v) { v = std::move(session); });
  }

  template <typename Fn>
  auto with_vault(Fn fn) {
    auto guard = state_->stego_vault.lock();
    EXPECT_TRUE(guard && (*guard)->has_value());
    return fn(***guard);
  }

  // The record the carrier on disk holds equals the one in memory.
  void expect_disk_matches_memory() {
    with_vault([&](StegoVaultSession& s) {
      auto picture = vk::stego::decode_png(vk::test::read_file(carrier_));
      ASSERT_TRUE(picture);
      auto data = vk::stego::stego_extract(vk::stego::StegoMode::Default, *picture, {});
      ASSERT_TRUE(data);
      const Bytes c(data->bytes().begin(), data->bytes().end());
      const std::size_t h = c[8] | c[9] << 8 | c[10] << 16 | c[11] << 24;
      auto plain = vk::vault::write_vault_record(*s.record);
      ASSERT_TRUE(plain);
      const std::size_t at = 12 + h;
      const Bytes outer(c.begin() + static_cast<long>(at),
                        c.begin() + static_cast<long>(at + plain->size() + 28));
      auto opened = vk::crypto::chacha20poly1305_open(s.vault_key.bytes(), outer, {});
      ASSERT_TRUE(opened);
      EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()),
                Bytes(plain->begin(), plain->end()));
      EXPECT_FALSE(s.dirty);
    });
  }

  std::vector<std::string> names() {
    return with_vault([](StegoVaultSession& s) {
      std::vector<std::string> out;
      for (const auto& e : s.record->payload.entries) out.push_back(e.name);
      return out;
    });
  }

  vk::test::TempDir dir_;
  fs::path carrier_;
  std::shared_ptr<AppState> state_;
};

TEST_F(OlderVaultTest, ReadsFindTheEntryByAnyUuidForm) {
  for (const std::string& id :
       {kIdText, std::string("123E4567-E89B-42D3-A456-426614174000"), "{" + kIdText + "}",
        std::string("123e4567e89b42d3a456426614174000"), "URN:UUID:" + kIdText}) {
    auto one = run_command(state_, "get_entry", {{"id", id}});
    ASSERT_TRUE(one.ok) << id;
    EXPECT_EQ(one.value["id"], kIdText);
  }
  EXPECT_EQ(run_command(state_, "get_entry_password", {{"id", kIdText}}).value, "s3cret");
  EXPECT_EQ(run_command(state_, "get_entry_notes", {{"id", kIdText}}).value,
            "kept in the notes part");
  EXPECT_EQ(run_command(state_, "get_entry_custom_fields", {{"id", kIdText}}).wire,
            R"([{"label":"Password","value":"other","sensitive":true,"kind":"password"}])");
  EXPECT_EQ(run_command(state_, "get_entry_password_history", {{"id", "anything"}}).wire, "[]");
  EXPECT_EQ(error_message(run_command(state_, "get_entry", {{"id", "abc"}})),
            "Entry not found: abc");
  auto list = run_command(state_, "get_entries", json::object());
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["createdAt"], "2026-01-31T08:15:00+00:00");
  EXPECT_EQ(run_command(state_, "get_vault_status", json::object()).value["entryCount"], 0);
  auto found = run_command(state_, "search_entries", {{"query", "notes part"}});
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0]["matches"][0]["field"], "notes");
  EXPECT_EQ(run_command(state_, "get_password_reuse_summary", json::object()).wire,
            R"({"rated":1,"reused":0})");
}

TEST_F(OlderVaultTest, CreateUpdateDeleteSaveThroughTheVaultWriter) {
  auto created =
      run_command(state_, "create_entry",
                  {{"request",
                    {{"name", "Mail"},
                     {"username", "bob"},
                     {"password", "pw"},
                     {"url", " "},
                     {"category", "Work"},
                     {"notes", "  memo  "},
                     {"tags", {"b", "a", "B"}},
                     {"folder", "Home"},
                     {"customFields",
                      json::array({{{"label", "PIN"}, {"value", "1"}, {"kind", "password"}}})}}}});
  ASSERT_TRUE(created.ok) << created.wire;
  EXPECT_EQ(created.value["category"], "Work");
  EXPECT_EQ(created.value["tags"], json({"b", "a"}));
  EXPECT_EQ(created.value["folder"], "Home");
  EXPECT_TRUE(created.value["url"].is_null());
  expect_disk_matches_memory();
  const std::string id = created.value["id"];
  with_vault([&](StegoVaultSession& s) {
    const auto& e = s.record->payload.entries.back();
    EXPECT_EQ(e.notes, "memo");
    EXPECT_EQ(e.tags, (std::vector<std::string>{"cat:Work", "b", "a", "folder:Home"}));
    EXPECT_EQ(s.record->header.entry_count, 2u);
  });

  auto updated = run_command(state_, "update_entry",
                             {{"request",
                               {{"id", vk::codec::format_uuid(*vk::codec::parse_uuid(id))},
                                {"url", " "},
                                {"tags", {"x"}},
                                {"password", "pw2"}}}});
  ASSERT_TRUE(updated.ok) << updated.wire;
  EXPECT_TRUE(updated.value["url"].is_null());
  EXPECT_EQ(updated.value["tags"], json({"x"}));
  EXPECT_EQ(updated.value["folder"], "Home");
  expect_disk_matches_memory();

  ASSERT_TRUE(run_command(state_, "delete_entry", {{"id", "{" + id + "}"}}).ok);
  EXPECT_EQ(names(), std::vector<std::string>{"bank"});
  expect_disk_matches_memory();
}

TEST_F(OlderVaultTest, RefusedOrUnsavedChangesLeaveMemoryAndDiskUnchanged) {
  const Bytes disk_before = vk::test::read_file(carrier_);
  const auto record_before =
      with_vault([](StegoVaultSession& s) { return *vk::vault::write_vault_record(*s.record); });
  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(vk::test::read_file(carrier_), disk_before);
    with_vault([&](StegoVaultSession& s) {
      EXPECT_EQ(*vk::vault::write_vault_record(*s.record), record_before);
      EXPECT_FALSE(s.dirty);
    });
  };
  auto refused = run_command(
      state_, "update_entry",
      {{"request",
        {{"id", kIdText},
         {"name", "renamed"},
         {"password", "changed"},
         {"customFields", json::array({{{"label", "x"}, {"value", "y"}, {"kind", "bogus"}}})}}}});
  EXPECT_EQ(error_message(refused), "Validation error: CUSTOM_FIELD_KIND_INVALID");
  unchanged("refused custom field");

  EXPECT_EQ(error_message(run_command(state_, "delete_entry", {{"id", "abc"}})),
            "Entry not found: abc");
  EXPECT_EQ(error_message(run_command(state_, "delete_entry",
                                      {{"id", "00000000-0000-4000-8000-000000000000"}})),
            "Entry not found: 00000000-0000-4000-8000-000000000000");
  unchanged("unknown ids");

  // A failing save: the carrier's folder is gone.
  with_vault([&](StegoVaultSession& s) { s.carrier_path = dir_ / "missing" / "vault.png"; });
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"update_entry", {{"request", {{"id", kIdText}, {"name", "renamed"}}}}},
           {"delete_entry", {{"id", kIdText}}},
           {"create_entry",
            {{"request",
              {{"name", "n"}, {"username", "u"}, {"password", "p"}, {"category", "login"}}}}}}) {
    auto failed = run_command(state_, command, args);
    EXPECT_EQ(failed.value["code"], "INTERNAL_ERROR") << command;
    unchanged(command.c_str());
  }
}

TEST(OlderVaultAbsent, NeitherPayloadNorVault) {
  auto state = std::make_shared<AppState>();
  (void)state->is_unlocked.with([](bool& v) { v = true; });
  store_unlocked_ark(*state, vk::memory::copy_secret_from_slice(Bytes(32, 1)));
  EXPECT_EQ(run_command(state, "delete_entry", {{"id", kIdText}}).value["code"], "VAULT_LOCKED");
  EXPECT_EQ(run_command(state, "delete_entry", {{"id", "x"}}).value["code"], "ENTRY_NOT_FOUND");
  EXPECT_EQ(run_command(state, "get_entries", json::object()).value["code"], "VAULT_LOCKED");
}

}  // namespace
}  // namespace vk::app
