/*
 * Checks a fixed block of 16 slots of 211 bytes, in which an entry is found by trying a key on the
 * slots. An entry joins a 32-byte secret and a 139-byte packet; it is sealed under a 32-byte key,
 * stored at an index and opened again from there. The whole set can be encoded and parsed, or
 * wrapped under a key and unwrapped. Wrong lengths and indexes come back as errors with exact
 * messages, while a slot that a key does not open simply holds no entry for that key.
 */
#include "vk/crypto/rescue_slots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::crypto {
namespace {

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

Bytes packet_of(std::uint8_t fill, std::size_t n = kRescuePacketSize) {
  return Bytes(n, fill);
}

// Tries the slots in order and returns the index of the first one that the key opens, or -1 if
// none does.
int find_entry(const VaultRescueSlotSet& set, ByteView key) {
  for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
    if (open_vault_rescue_entry(ByteView(set).subspan(i * kRescueSlotSize, kRescueSlotSize), key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(RescueSlotsTest, FreshSetHoldsNoEntryAndEncodesToFullSize) {
  auto set = generate_vault_rescue_slots();
  ASSERT_TRUE(set);
  EXPECT_EQ(encode_vault_rescue_slots(*set).size(), 3376u);
  for (std::uint8_t k : {0x00, 0x01, 0xFF}) EXPECT_EQ(find_entry(*set, Bytes(32, k)), -1);
  auto other = generate_vault_rescue_slots();
  ASSERT_TRUE(other);
  EXPECT_NE(*set, *other);
  wipe_vault_rescue_slots(*set);
  // A wiped set equals a value-initialised one, which is all zero bytes.
  EXPECT_EQ(*set, VaultRescueSlotSet{});
}

TEST(RescueSlotsTest, SealedEntryIsFoundOnlyByItsKey) {
  const Bytes key(32, 0x31), other_key(32, 0x32);
  auto entry = build_vault_rescue_entry(secret_of(0x5E), packet_of(0x9C));
  ASSERT_TRUE(entry);
  auto sealed = seal_vault_rescue_entry(*entry, key);
  ASSERT_TRUE(sealed);

  // Layout: a 24-byte nonce, secret ‖ packet under the entry label, a 16-byte tag.
  auto plain = xchacha20poly1305_open(key, *sealed, as_bytes(kRescueEntryLabel));
  ASSERT_TRUE(plain);
  // 32 secret bytes and 139 packet bytes. With the nonce and the tag this gives 24 + 171 + 16 =
  // 211, the size of a slot. Bytes 31 and 32 checked below are the border between secret and
  // packet.
  ASSERT_EQ(plain->size(), 171u);
  EXPECT_EQ((*plain)[0], 0x5E);
  EXPECT_EQ((*plain)[31], 0x5E);
  EXPECT_EQ((*plain)[32], 0x9C);
  EXPECT_EQ((*plain)[170], 0x9C);

  auto set = generate_vault_rescue_slots();
  ASSERT_TRUE(set);
  ASSERT_TRUE(store_vault_rescue_slot(*set, 7, *sealed));
  EXPECT_EQ(find_entry(*set, key), 7);
  EXPECT_EQ(find_entry(*set, other_key), -1);
  EXPECT_FALSE(open_vault_rescue_entry(*sealed, Bytes(31, 0x31)));  // wrong key length: no entry

  auto opened = open_vault_rescue_entry(ByteView(*set).subspan(7 * 211, 211), key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->secret, entry->secret);
  EXPECT_EQ(opened->packet, entry->packet);

  // Sealing reports a bad key length as an error, whereas opening with one, as above, just yields
  // no entry.
  EXPECT_EQ(seal_vault_rescue_entry(*entry, Bytes(31, 1)).error().kind,
            CryptoErrorKind::InvalidKeyLength);
}

TEST(RescueSlotsTest, StoreTouchesOnlyItsSlotAndRefusesBadIndex) {
  VaultRescueSlotSet set{};
  SealedRescueSlot slot{};
  slot.fill(0xEE);
  ASSERT_TRUE(store_vault_rescue_slot(set, 15, slot));
  for (std::size_t i = 0; i < set.size(); ++i) {
    // Slot 15 starts at 15 * 211 = 3165 and reaches to the end of the set.
    ASSERT_EQ(set[i], i >= 3165 ? 0xEE : 0x00) << i;
  }
  const VaultRescueSlotSet before = set;
  // 16 is the first index past the end. A refused store must leave the set as it was.
  for (std::size_t index : {16u, 1000u}) {
    auto r = store_vault_rescue_slot(set, index, SealedRescueSlot{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid data: vault rescue slot index " +
                                       std::to_string(index) + " is out of range (0..16)");
    EXPECT_EQ(set, before);
  }
}

TEST(RescueSlotsTest, LengthChecks) {
  for (std::size_t n : {0u, 3375u, 3377u}) {
    auto parsed = parse_vault_rescue_slots(Bytes(n, 1));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              "invalid data: vault rescue slots must be 3376 bytes, got " + std::to_string(n));
  }
  Bytes bytes(3376);
  // The values wrap at 256 and differ between neighbours, so a shifted or reordered copy would not
  // compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto parsed = parse_vault_rescue_slots(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encode_vault_rescue_slots(*parsed), bytes);

  for (std::size_t n : {0u, 138u, 140u}) {
    auto entry = build_vault_rescue_entry(secret_of(1), packet_of(0xAB, n));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(),
              "invalid data: vault rescue packet must be 139 bytes, got " + std::to_string(n));
  }
  // A refused packet is taken over (and wiped) rather than left with the caller.
  Bytes packet = packet_of(0xAB, 138);
  EXPECT_FALSE(build_vault_rescue_entry(secret_of(1), std::move(packet)));
  EXPECT_TRUE(packet.empty());  // NOLINT(bugprone-use-after-move): checking the hand-over

  // An entry can be filled in without build_vault_rescue_entry, so sealing has to check the packet
  // length itself.
  VaultRescueEntry bad;
  bad.packet = packet_of(1, 100);
  EXPECT_EQ(seal_vault_rescue_entry(bad, Bytes(32, 1)).error().message(),
            "invalid data: vault rescue packet must be 139 bytes, got 100");
}

TEST(RescueSlotsTest, WrapAndUnwrap) {
  const Bytes key(32, 0x77), other(32, 0x78);
  auto set = generate_vault_rescue_slots();
  ASSERT_TRUE(set);
  auto wrapped = wrap_vault_rescue_slots(*set, key);
  ASSERT_TRUE(wrapped);
  // The 3376 bytes of the set plus a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(wrapped->size(), 3404u);
  auto unwrapped = unwrap_vault_rescue_slots(*wrapped, key);
  ASSERT_TRUE(unwrapped);
  // With both end pointers given, std::equal also fails when the lengths differ.
  EXPECT_TRUE(std::equal(set->begin(), set->end(), unwrapped->data(),
                         unwrapped->data() + unwrapped->size()));
  EXPECT_EQ(unwrap_vault_rescue_slots(*wrapped, other).error().kind,
            CryptoErrorKind::DecryptionFailed);
  EXPECT_EQ(wrap_vault_rescue_slots(Bytes(211, 0), key).error().message(),
            "invalid data: vault rescue slots must be 3376 bytes, got 211");
  // A blob that authenticates but holds the wrong length is refused.
  auto short_blob =
      chacha20poly1305_seal(key, Bytes(3375, 0), as_bytes("vornakite.vault-rescue-slots.wrap.v1"));
  // The blob was sealed with the right key and the label that unwrapping expects, so decryption
  // succeeds and the 3375 bytes are stopped by the length check. A different label would end in
  // DecryptionFailed before that.
  EXPECT_EQ(unwrap_vault_rescue_slots(*short_blob, key).error().message(),
            "invalid ciphertext: unwrapped vault rescue slots have unexpected length");
}

}  // namespace
}  // namespace vk::crypto
