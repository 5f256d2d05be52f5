#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/entries.hpp"
#include "vk/app/canonical_entries.hpp"

namespace vk::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vk::auth::SecretText;
using vk::auth::StegoEntryV1;

Bytes encode(const std::vector<const StegoEntryV1*>& refs) {
  EntryRefs sorted(refs.begin(), refs.end());
  sort_entries_by_id(sorted);
  auto out = encode_vault_entries(sorted);
  EXPECT_TRUE(out);
  return out ? Bytes(out->bytes().begin(), out->bytes().end()) : Bytes{};
}

Bytes str(std::string_view text) {
  vk::codec::Writer w;
  w.text(text);
  return *w.finish();
}

TEST(CanonicalEntriesTest, EmptyListIsOneByte) {
  EXPECT_EQ(encode({}), Bytes{0x90});
}

TEST(CanonicalEntriesTest, BareEntryHasElevenFieldsInFixedOrder) {
  auto entry = test::make_entry("id1", "pw", false);
  entry.url.reset();
  const Bytes bytes = encode({&entry});
  Bytes expected = {0x91, 0x8b};
  const auto add = [&](std::string_view key, const Bytes& value) {
    const auto k = str(key);
    expected.insert(expected.end(), k.begin(), k.end());
    expected.insert(expected.end(), value.begin(), value.end());
  };
  add("id", str("id1"));
  add("name", str("name-id1"));
  add("entry_type", str("login"));
  add("username", str("user-id1"));
  add("password", str("pw"));
  add("url", {0xc0});
  add("notes", {0xc0});
  add("category", str("web"));
  add("favorite", {0xc2});
  add("created_at", str("2026-01-01T00:00:00Z"));
  add("updated_at", str("2026-01-02T00:00:00Z"));
  EXPECT_EQ(bytes, expected);
}

TEST(CanonicalEntriesTest, NonEmptyListsAddTheirFields) {
  const auto entry = test::make_entry("x", "pw", true);
  const Bytes bytes = encode({&entry});
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], 0x8e);  // 11 + tags + custom_fields + password_history
}

TEST(CanonicalEntriesTest, OrderOfTheInputDoesNotMatterAndEqualIdsKeepTheirOrder) {
  const auto a = test::make_entry("a", "1");
  const auto b = test::make_entry("b", "2");
  const auto c = test::make_entry("c", "3");
  EXPECT_EQ(encode({&a, &b, &c}), encode({&c, &b, &a}));

  const auto first = test::make_entry("same", "first");
  const auto second = test::make_entry("same", "second");
  EntryRefs refs = {&second, &a, &first};
  sort_entries_by_id(refs);
  EXPECT_EQ(refs[0], &a);
  EXPECT_EQ(refs[1], &second);
  EXPECT_EQ(refs[2], &first);
}

TEST(CanonicalEntriesTest, IdsCompareAsUnsignedBytesWithPrefixFirst) {
  std::vector<StegoEntryV1> entries;
  for (const char* id : {"b", "ab", "\xc3\xa9", "a", "B"})
    entries.push_back(test::make_entry(id, "p"));
  EntryRefs refs;
  for (const auto& e : entries) refs.push_back(&e);
  sort_entries_by_id(refs);
  std::vector<std::string> ids;
  for (const auto* e : refs) ids.emplace_back(e->id.view());
  // "\xc3\xa9" (é) sorts after ASCII because its bytes are compared unsigned.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace vk::app
