// The entry search over full entries, and its command on a store session.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "vault/vault_commands.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

using vk::auth::SecretText;
using vk::auth::StegoEntryList;
using vk::auth::StegoEntryV1;

StegoEntryV1 bare(const std::string& id) {
  StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText("entry " + id);
  e.entry_type = SecretText("login");
  e.category = SecretText("login");
  return e;
}

TEST(EntrySearch, ExcerptWindowAndEllipses) {
  StegoEntryList list;
  auto at = [&](std::size_t position, std::size_t length) {
    auto e = bare("p" + std::to_string(position));
    std::string notes(length, 'x');
    notes.replace(position, 6, "needle");
    e.notes = SecretText(notes);
    return e;
  };
  list.push_back(at(41, 200));
  list.push_back(at(40, 200));
  list.push_back(at(0, 200));
  list.push_back(at(0, 86));
  const auto results = search_full_entries("NEEDLE", list);
  ASSERT_EQ(results.size(), 4u);
  const std::string ellipsis = "\u2026";
  const auto& m41 = results[0].matches.at(0);
  EXPECT_EQ(m41.field, "notes");
  EXPECT_TRUE(m41.excerpt.starts_with(ellipsis + std::string(40, 'x') + "needle"));
  EXPECT_TRUE(m41.excerpt.ends_with(ellipsis));
  EXPECT_EQ(results[1].matches[0].excerpt.substr(0, 46), std::string(40, 'x') + "needle");
  EXPECT_EQ(results[2].matches[0].excerpt, "needle" + std::string(80, 'x') + ellipsis);
  EXPECT_EQ(results[3].matches[0].excerpt, "needle" + std::string(80, 'x'));
}

TEST(EntrySearch, SecretFieldsAndCustomFields) {
  auto login = bare("login");
  login.password = SecretText("my-Needle-pw");
  login.notes = SecretText("a needle in notes");
  auto wallet = bare("wallet");
  wallet.category = SecretText("Wallet");
  wallet.notes = SecretText("seed needle words");
  auto watch = bare("watch");
  watch.entry_type = SecretText("Watch-Wallet");
  watch.notes = SecretText("needle");
  auto custom = bare("custom");
  custom.custom_fields.push_back(
      {SecretText("Needle label"), SecretText("value"), false, vk::auth::CustomFieldKind::text});
  custom.custom_fields.push_back(
      {SecretText("Empty needle"), SecretText(""), false, vk::auth::CustomFieldKind::text});
  custom.custom_fields.push_back(
      {SecretText("pin"), SecretText("needle!"), false, vk::auth::CustomFieldKind::password});
  custom.custom_fields.push_back(
      {SecretText("plain"), SecretText("a needle"), false, vk::auth::CustomFieldKind::text});
  StegoEntryList list;
  list.push_back(std::move(login));
  list.push_back(std::move(wallet));
  list.push_back(std::move(watch));
  list.push_back(std::move(custom));
  const auto results = search_full_entries("needle", list);
  ASSERT_EQ(results.size(), 4u);
  ASSERT_EQ(results[0].matches.size(), 2u);
  EXPECT_EQ(results[0].matches[0].field, "password");
  EXPECT_TRUE(results[0].matches[0].sensitive);
  EXPECT_EQ(results[0].matches[0].excerpt, "");
  EXPECT_EQ(results[0].matches[1].excerpt, "a needle in notes");
  EXPECT_TRUE(results[1].matches[0].sensitive);
  EXPECT_EQ(results[1].matches[0].excerpt, "");
  EXPECT_EQ(results[1].entry_type, "wallet");
  EXPECT_TRUE(results[2].matches[0].sensitive);
  const auto& m = results[3].matches;
  ASSERT_EQ(m.size(), 3u);  // the empty value is never matched, not even by its label
  EXPECT_EQ(m[0].field, "Needle label");
  EXPECT_TRUE(m[0].custom);
  EXPECT_EQ(m[0].excerpt, "");
  EXPECT_TRUE(m[1].sensitive);
  EXPECT_EQ(m[1].excerpt, "");
  EXPECT_EQ(m[2].excerpt, "a needle");
}

TEST(EntrySearch, LimitsAndFieldOrder) {
  auto many = bare("many");
  many.name = SecretText("qq name");
  many.username = SecretText("qq");
  many.url = SecretText("https://qq.example");
  many.category = SecretText("qq");
  many.tags.push_back(SecretText("qq"));
  many.tags.push_back(SecretText("folder:qq"));
  many.password = SecretText("qq");
  many.notes = SecretText("qq");
  StegoEntryList list;
  list.push_back(std::move(many));
  auto results = search_full_entries("QQ", list);
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> fields;
  for (const auto& m : results[0].matches) fields.push_back(m.field);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"name", "username", "url", "category", "folder", "tags"}));

  StegoEntryList hits;
  for (int i = 0; i < 150; ++i) {
    auto e = bare(std::to_string(i));
    e.username = SecretText("hit");
    hits.push_back(std::move(e));
  }
  results = search_full_entries("hit", hits);
  ASSERT_EQ(results.size(), 100u);
  EXPECT_EQ(results.back().id, "99");
}

TEST(EntrySearch, CommandOnAStoreSession) {
  vk::test::TempDir dir;
  StegoEntryList entries;
  entries.push_back(vk::test::make_entry("a", "pw-a"));
  entries.push_back(vk::test::make_entry("b", "pw-b"));
  auto state = std::make_shared<AppState>();
  vk::test::open_login_session(*state, dir / "login.png", entries, {});
  using nlohmann::json;
  EXPECT_EQ(test::run_command(state, "search_entries", {{"query", " e"}}).wire, "[]");
  EXPECT_EQ(test::run_command(state, "search_entries", {{"query", "   "}}).wire, "[]");
  auto found = test::run_command(state, "search_entries", {{"query", " NOTES OF B "}});
  ASSERT_TRUE(found.ok);
  EXPECT_TRUE(found.secret);
  EXPECT_EQ(found.wire,
            R"([{"id":"b","name":"name-b","entryType":"login","category":"web","matches":[)"
            R"({"field":"notes","custom":false,"sensitive":false,"excerpt":"notes of b"}]}])");
}

}  // namespace
}  // namespace vk::app
