#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "vk/crypto/stream.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

// A plain ChaCha20 block function written from the published algorithm, as an oracle for the
// counter layout (64-bit counter in words 12 and 13, 64-bit nonce in words 14 and 15).
std::array<std::uint8_t, 64> reference_block(const std::uint8_t key[32], std::uint64_t counter,
                                             std::uint64_t nonce) {
  auto rotl = [](std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) std::memcpy(&s[4 + i], key + 4 * i, 4);
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = static_cast<std::uint32_t>(nonce);
  s[15] = static_cast<std::uint32_t>(nonce >> 32);
  std::uint32_t x[16];
  std::memcpy(x, s, sizeof(x));
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int r = 0; r < 10; ++r) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  std::array<std::uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[i] + s[i];
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

TEST(ChaCha20Keystream, MatchesPublishedZeroKeyBlocks) {
  const std::uint8_t key[32] = {};
  auto ks = ChaCha20Keystream::create(ByteView(key, 32));
  ASSERT_TRUE(ks.has_value());
  std::array<std::uint8_t, 128> out{};
  ASSERT_TRUE(ks->generate_blocks(out));
  EXPECT_EQ(vk::test::to_hex({out.begin(), out.begin() + 64}),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(vk::test::to_hex({out.begin() + 64, out.end()}),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
}

TEST(ChaCha20Keystream, CarriesTheCounterIntoTheHighWord) {
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint64_t nonce_value;
  std::memcpy(&nonce_value, nonce, 8);
  const std::uint64_t start = 0xfffffffeull;
  auto ks = ChaCha20Keystream::create(ByteView(key, 32), ByteView(nonce, 8), start);
  ASSERT_TRUE(ks.has_value());
  std::array<std::uint8_t, 64 * 4> out{};
  ASSERT_TRUE(ks->generate_blocks(out));
  for (std::uint64_t b = 0; b < 4; ++b) {
    auto expected = reference_block(key, start + b, nonce_value);
    EXPECT_EQ(0, std::memcmp(out.data() + 64 * b, expected.data(), 64)) << "block " << b;
  }
  EXPECT_EQ(ks->next_block(), start + 4);
}

TEST(ChaCha20Keystream, RefusesBadSizes) {
  const std::uint8_t bytes[40] = {};
  EXPECT_FALSE(ChaCha20Keystream::create(ByteView(bytes, 31)).has_value());
  EXPECT_FALSE(ChaCha20Keystream::create(ByteView(bytes, 32), ByteView(bytes, 12)).has_value());
  auto ks = ChaCha20Keystream::create(ByteView(bytes, 32));
  std::array<std::uint8_t, 65> odd{};
  EXPECT_FALSE(ks->generate_blocks(odd));
  EXPECT_EQ(ks->next_block(), 0u);
}

}  // namespace
}  // namespace vk::crypto
