/*
 * Checks the sealed in-memory copy of a session's entries. A key is derived from the App Root Key,
 * each entry is split into public fields and secrets, and the secrets are sealed under that key
 * and bound to the entry's id. Reading goes back the same way: find the entry, unseal its blob
 * with the same key and id, decode, join. The tests follow this round trip with real cryptography,
 * then vary the key, id or blob and expect an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/entries.hpp"
#include "vk/app/session_store.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/testing.hpp"

namespace vk::app {
namespace {

using test::make_entry;
using Bytes = std::vector<std::uint8_t>;

const Bytes kArk(32, 0x42);

vk::auth::StegoEntryList two_entries() {
  vk::auth::StegoEntryList list;
  list.push_back(make_entry("a", "pw-a"));
  list.push_back(make_entry("b", "pw-b", false));
  return list;
}

TEST(SessionStoreTest, BuildSealsEverySecretAndReadsBackTheSameEntries) {
  // The store gets a list of its own, so this second, equal list is left to compare with.
  const auto original = two_entries();
  auto store = build_session_entry_store(kArk, two_entries());
  ASSERT_TRUE(store) << store.error().debug();
  EXPECT_EQ(store->key.size(), 32u);
  ASSERT_EQ(store->entries.size(), 2u);
  for (const auto& sealed : store->entries) {
    // Public fields readable; the blob is the encoding plus nonce and tag, not the password.
    const std::string blob(sealed.sealed_secrets.begin(), sealed.sealed_secrets.end());
    EXPECT_EQ(blob.find("pw-"), std::string::npos);
  }
  auto all = open_all_store_entries(*store);
  ASSERT_TRUE(all) << all.error().debug();
  EXPECT_EQ(*all, original);

  // The key is HKDF-SHA256 of the App Root Key with the store's label and no salt.
  auto expected_key =
      vk::crypto::hkdf_sha256(kArk, {}, vk::crypto::as_bytes(kSessionStoreKeyInfo), 32);
  ASSERT_TRUE(expected_key);
  // std::equal takes its length from the first range only; the size check above and the 32 bytes
  // requested here keep the second range long enough.
  EXPECT_TRUE(std::equal(store->key.bytes().begin(), store->key.bytes().end(),
                         expected_key->bytes().begin()));
}

TEST(SessionStoreTest, EmptyListGivesAStoreWithKeyAndNoEntries) {
  auto store = build_session_entry_store(kArk, {});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->key.size(), 32u);
  EXPECT_TRUE(store->entries.empty());
}

TEST(SessionStoreTest, BlobOpensOnlyUnderItsOwnIdAndKey) {
  auto store = build_session_entry_store(kArk, two_entries());
  ASSERT_TRUE(store);
  const auto& blob = store->entries[0].sealed_secrets;
  const auto key = store->key.bytes();

  // One byte less than the 40 that nonce (24) and tag (16) take up even for empty secrets, so it
  // must be refused before any decryption.
  Bytes truncated(blob.begin(), blob.begin() + 39);
  Bytes flipped = blob;
  flipped[30] ^= 0x01;
  // Needs no entries: only its key, derived from a different root key, is used.
  auto other_store = build_session_entry_store(Bytes(32, 0x43), {});
  ASSERT_TRUE(other_store);

  struct Case {
    const char* name;
    // A view into one of the two stores, which must both outlive the table.
    std::span<const std::uint8_t> key;
    std::string id;
    Bytes blob;
  };
  const std::vector<Case> refused = {
      {"another entry's id", key, "b", blob},
      {"one byte of the id changed", key, "A", blob},
      {"empty id", key, "", blob},
      {"another App Root Key", other_store->key.bytes(), "a", blob},
      {"blob changed", key, "a", flipped},
      {"blob shorter than 40 bytes", key, "a", truncated},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto opened = unseal_entry_secrets(c.key, c.id, c.blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Crypto);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the rest of the text open.
    EXPECT_EQ(opened.error().text().rfind("session-store decrypt: ", 0), 0u)
        << opened.error().text();
  }
  // The same blob opens with the right key and id, which shows that the refusals above came from
  // the changed input.
  auto opened = unseal_entry_secrets(key, "a", blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->password.view(), "pw-a");
}

TEST(SessionStoreTest, SameKeyInEverySessionAndFreshNonceInEverySeal) {
  auto first = build_session_entry_store(kArk, {});
  auto second = build_session_entry_store(kArk, {});
  ASSERT_TRUE(first && second);
  auto [pub, secrets] = split_stego_entry(make_entry("", "pw"));
  auto blob1 = seal_entry_secrets(first->key.bytes(), "", secrets);
  auto blob2 = seal_entry_secrets(first->key.bytes(), "", secrets);
  ASSERT_TRUE(blob1 && blob2);
  EXPECT_NE(*blob1, *blob2);
  // An empty identifier seals under the prefix alone and opens with the empty identifier.
  auto opened1 = unseal_entry_secrets(second->key.bytes(), "", *blob1);
  auto opened2 = unseal_entry_secrets(second->key.bytes(), "", *blob2);
  ASSERT_TRUE(opened1 && opened2);
  EXPECT_EQ(*opened1, *opened2);
  EXPECT_EQ(*opened1, secrets);
  // The cipher adds no padding, so the blob grows by exactly 24 bytes of nonce and 16 of tag.
  EXPECT_EQ(blob1->size(), encode_entry_secrets(secrets)->size() + 40);
}

TEST(SessionStoreTest, LookupFindsTheFirstOfEqualIds) {
  vk::auth::StegoEntryList list;
  list.push_back(make_entry("dup", "first"));
  list.push_back(make_entry("dup", "second"));
  auto store = build_session_entry_store(kArk, std::move(list));
  ASSERT_TRUE(store);
  const auto* found = store->find("dup");
  ASSERT_NE(found, nullptr);
  // Comparing addresses shows that find returns the stored entry itself and that it is the earlier
  // one. The pointer is valid only while the entries vector is unchanged.
  EXPECT_EQ(found, &store->entries[0]);
  auto secrets = unseal_entry_secrets(store->key.bytes(), "dup", found->sealed_secrets);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->password.view(), "first");
  EXPECT_EQ(store->find("missing"), nullptr);
}

TEST(SessionStoreTest, SplitAndJoinAreInverse) {
  const auto entry = make_entry("x", "pw");
  auto [pub, secrets] = split_stego_entry(entry);
  EXPECT_TRUE(pub.sealed_secrets.empty());
  EXPECT_EQ(join_entry_with_secrets(pub, secrets), entry);
}

TEST(SessionStoreTest, UndecodableSecretsFailWithTheDecodeText) {
  auto store = build_session_entry_store(kArk, {});
  ASSERT_TRUE(store);
  const Bytes not_a_record = {0x80};  // an empty map: password missing
  // Sealed with the right key and the right associated data, prefix plus id, so authentication
  // succeeds and the failure can come only from decoding.
  auto blob = vk::crypto::xchacha20poly1305_seal(
      store->key.bytes(), not_a_record,
      vk::crypto::as_bytes(std::string(kSessionStoreEntryAadPrefix) + "id"));
  ASSERT_TRUE(blob);
  auto opened = unseal_entry_secrets(store->key.bytes(), "id", *blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "session-store decode: missing field `password`");
}

#if defined(VORNAKITE_TEST_HOOKS)
TEST(SessionStoreTest, KeyWhoseMemoryCannotBeLockedIsRefused) {
  // Starts from the real calls and replaces mlock alone, so the rest of the memory code runs as
  // usual.
  auto calls = vk::memory::testing::real_system_calls();
  calls.mlock = [](const void*, std::size_t) { return -1; };
  const auto previous = vk::memory::testing::set_system_calls(calls);
  auto store = build_session_entry_store(kArk, two_entries());
  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // the failing mlock in place for later tests.
  vk::memory::testing::set_system_calls(previous);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), AppError::Kind::Crypto);
  EXPECT_EQ(store.error().text(), "session-store key: memory lock unavailable");
}
#endif

}  // namespace
}  // namespace vk::app
