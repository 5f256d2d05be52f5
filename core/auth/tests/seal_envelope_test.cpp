// The login envelope: fixed size whatever the payload, two secrets and a role byte to open it,
// and a clear header that parses without any secret.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "vk/auth/seal_envelope.hpp"

namespace {

using vk::auth::kStegoSealHeaderSize;
using vk::auth::kStegoSealOverhead;
using vk::auth::kStegoSealSaltOffset;
using vk::auth::open_stego_seal_v2;
using vk::auth::parse_stego_seal_v2;
using vk::auth::seal_stego_seal_v2;
using vk::auth::StegoSealHeaderV2;
using vk::crypto::CryptoErrorKind;
using Bytes = std::vector<std::uint8_t>;

struct SealEnvelope : ::testing::Test {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  StegoSealHeaderV2 header;

  void SetUp() override {
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(i);
      b[i] = static_cast<std::uint8_t>(0xa0 + i);
      header.envelope_id[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    header.envelope_number = 0x0102030405060708ULL;
    header.wrapped_capability = Bytes(96, 0x5a);
    header.phrase_capability = Bytes(48, 0x6b);
  }

  Bytes seal(const Bytes& payload, std::size_t padded, std::uint8_t role = 0) {
    auto env = seal_stego_seal_v2(a, b, header, role, payload, padded);
    EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().message());
    return env ? *env : Bytes{};
  }

  vk::crypto::Result<vk::memory::SecretBuffer> open(const Bytes& env, std::uint8_t role = 0) {
    return open_stego_seal_v2(a, b, role, env);
  }
};

Bytes payload_of(std::size_t n) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), std::uint8_t{1});
  return p;
}

Bytes bytes_of(const vk::memory::SecretBuffer& s) {
  return Bytes(s.bytes().begin(), s.bytes().end());
}

TEST_F(SealEnvelope, RoundTripAndLayout) {
  const Bytes payload = payload_of(1000);
  for (std::size_t padded : {std::size_t{1004}, std::size_t{16384}}) {
    const Bytes env = seal(payload, padded);
    ASSERT_EQ(env.size(), kStegoSealOverhead + padded);
    auto opened = open(env);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(bytes_of(*opened), payload);

    // Clear header fields, little-endian.
    EXPECT_EQ(env[0], 2);
    EXPECT_TRUE(std::equal(header.envelope_id.begin(), header.envelope_id.end(), env.begin() + 1));
    EXPECT_EQ(env[33], 0x08);
    EXPECT_EQ(env[40], 0x01);
    EXPECT_EQ(env[41], 96);
    EXPECT_EQ(env[42], 0);
    EXPECT_EQ(env[43 + 96], 48);

    auto parsed = parse_stego_seal_v2(env);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, header);
  }
  EXPECT_EQ(seal(Bytes{}, 16384).size(), 20623u);
  auto empty = open(seal(Bytes{}, 4));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(SealEnvelope, SealsDifferEachTimeButKeepTheirLength) {
  const Bytes payload = payload_of(64);
  const Bytes one = seal(payload, 4096);
  const Bytes two = seal(payload, 4096);
  ASSERT_EQ(one.size(), two.size());
  EXPECT_NE(Bytes(one.begin() + kStegoSealSaltOffset, one.begin() + kStegoSealHeaderSize),
            Bytes(two.begin() + kStegoSealSaltOffset, two.begin() + kStegoSealHeaderSize));
  EXPECT_NE(Bytes(one.begin() + 45 + 96 + 48, one.begin() + kStegoSealSaltOffset),
            Bytes(two.begin() + 45 + 96 + 48, two.begin() + kStegoSealSaltOffset));
  EXPECT_NE(one, two);
  // Different payload lengths under one padded length give equal envelope lengths.
  EXPECT_EQ(seal(payload_of(1), 4096).size(), seal(payload_of(4092), 4096).size());
}

TEST_F(SealEnvelope, WrongSecretRoleOrAnyChangedByteFailsToOpen) {
  const Bytes env = seal(payload_of(300), 2048, 0);
  auto other_role = open(env, 1);
  ASSERT_FALSE(other_role.has_value());
  EXPECT_EQ(other_role.error().kind, CryptoErrorKind::DecryptionFailed);

  a[5] ^= 1;
  auto wrong_a = open(env);
  ASSERT_FALSE(wrong_a.has_value());
  EXPECT_EQ(wrong_a.error().kind, CryptoErrorKind::DecryptionFailed);
  a[5] ^= 1;
  b[31] ^= 0x80;
  EXPECT_EQ(open(env).error().kind, CryptoErrorKind::DecryptionFailed);
  b[31] ^= 0x80;

  // Header bytes (id, number, capability, fill, salt) and ciphertext are all authenticated.
  for (std::size_t pos :
       {std::size_t{1}, std::size_t{33}, std::size_t{50}, std::size_t{43 + 96 + 2},
        std::size_t{3000}, kStegoSealSaltOffset + 3, kStegoSealHeaderSize + 5, env.size() - 1}) {
    Bytes changed = env;
    changed[pos] ^= 0x01;
    auto got = open(changed);
    ASSERT_FALSE(got.has_value()) << pos;
    EXPECT_EQ(got.error().kind, CryptoErrorKind::DecryptionFailed) << pos;
  }
  // The decoy role opens its own envelope.
  auto decoy = open(seal(payload_of(10), 2048, 1), 1);
  ASSERT_TRUE(decoy.has_value());
  EXPECT_EQ(bytes_of(*decoy), payload_of(10));
}

TEST_F(SealEnvelope, SealerRefusals) {
  struct Case {
    std::size_t wrapped;
    std::optional<std::size_t> phrase;
    std::size_t payload;
    std::size_t padded;
    const char* text;
  };
  const Case cases[] = {
      {0, std::nullopt, 10, 100, "stego-seal wrapped capability invalid"},
      {4097, std::nullopt, 10, 100, "stego-seal wrapped capability invalid"},
      {10, std::nullopt, 10, 13, "stego-seal padded_len too small for plaintext"},
      {4095, std::nullopt, 10, 100, "stego-seal capability slot cannot hold both packages"},
      {4096, std::nullopt, 10, 100, "stego-seal capability slot cannot hold both packages"},
      {3071, 1024, 10, 100, "stego-seal capability slot cannot hold both packages"},
      // Longer than the parser returns: refused instead of silently lost on the next read.
      {10, 1025, 10, 100, "stego-seal phrase capability too large"},
      {10, 65536, 10, 100, "stego-seal phrase capability too large"},
  };
  for (const auto& c : cases) {
    header.wrapped_capability = Bytes(c.wrapped, 1);
    header.phrase_capability.reset();
    if (c.phrase) header.phrase_capability = Bytes(*c.phrase, 2);
    auto got = seal_stego_seal_v2(a, b, header, 0, payload_of(c.payload), c.padded);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, CryptoErrorKind::InvalidData);
    EXPECT_EQ(got.error().detail, c.text);
  }
}

TEST_F(SealEnvelope, CapabilityAreaLimits) {
  // 4094 bytes and no phrase: no fill, the salt follows the two length fields at once.
  header.wrapped_capability = Bytes(4094, 0x33);
  header.phrase_capability.reset();
  Bytes env = seal(payload_of(5), 9);
  ASSERT_EQ(env.size(), kStegoSealOverhead + 9);
  EXPECT_EQ(env[43 + 4094], 0);
  EXPECT_EQ(env[44 + 4094], 0);
  EXPECT_EQ(45 + 4094, kStegoSealSaltOffset);
  auto parsed = parse_stego_seal_v2(env);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->wrapped_capability.size(), 4094u);
  EXPECT_FALSE(parsed->phrase_capability.has_value());
  EXPECT_TRUE(open(env).has_value());

  // The longest phrase capability that round-trips, next to the longest wrapped one it allows.
  header.wrapped_capability = Bytes(4094 - 1024, 0x33);
  header.phrase_capability = payload_of(1024);
  env = seal(payload_of(5), 9);
  parsed = parse_stego_seal_v2(env);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, header);

  // Another writer's envelope with L1 = 4095 (or 4096) parses, without a phrase capability.
  for (std::uint16_t l1 : {std::uint16_t{4095}, std::uint16_t{4096}}) {
    Bytes foreign = env;
    foreign[41] = static_cast<std::uint8_t>(l1 & 0xff);
    foreign[42] = static_cast<std::uint8_t>(l1 >> 8);
    auto p = parse_stego_seal_v2(foreign);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->wrapped_capability.size(), l1);
    EXPECT_FALSE(p->phrase_capability.has_value());
  }
  // A phrase length field above 1024 written by another writer parses as absent.
  Bytes foreign = env;
  const std::size_t l2_at = 43 + (4094 - 1024);
  foreign[l2_at] = 0x01;
  foreign[l2_at + 1] = 0x04;  // 1025
  auto p = parse_stego_seal_v2(foreign);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->phrase_capability.has_value());
}

TEST_F(SealEnvelope, ParserAndOpenerFaults) {
  const Bytes env = seal(payload_of(20), 64);
  struct Case {
    Bytes input;
    const char* text;
  };
  Bytes bad_version = env;
  bad_version[0] = 1;
  Bytes zero_l1 = env;
  zero_l1[41] = 0;
  zero_l1[42] = 0;
  Bytes big_l1 = env;
  big_l1[41] = 0x01;
  big_l1[42] = 0x10;  // 4097
  const Case cases[] = {
      {Bytes(env.begin(), env.begin() + 4170), "stego-seal v2 envelope too short"},
      {Bytes{}, "stego-seal v2 envelope too short"},
      {bad_version, "unsupported stego-seal version"},
      {zero_l1, "stego-seal capability length invalid"},
      {big_l1, "stego-seal capability length invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stego_seal_v2(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, CryptoErrorKind::InvalidCiphertext);
    EXPECT_EQ(parsed.error().detail, c.text);
    auto opened = open(c.input);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().detail, c.text);
  }
  // Exactly the header parses but has no ciphertext to open.
  const Bytes header_only(env.begin(), env.begin() + kStegoSealHeaderSize);
  EXPECT_TRUE(parse_stego_seal_v2(header_only).has_value());
  auto opened = open(header_only);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().detail, "ciphertext too short");
}

// Length prefixes that do not fit the opened plaintext: built by sealing through the same layer
// keys, since a correct envelope can never carry them.
TEST_F(SealEnvelope, LengthPrefixOutsideThePlaintextIsRefused) {
  auto forge = [&](const Bytes& padded) {
    Bytes env = seal(payload_of(1), 8);
    env.resize(kStegoSealHeaderSize);
    std::array<std::uint8_t, 32> salt;
    std::memcpy(salt.data(), env.data() + kStegoSealSaltOffset, 32);
    auto keys = vk::auth::derive_stego_seal_v2_keys(a, b, header, 0, salt,
                                                    std::span<const std::uint8_t>(env));
    EXPECT_TRUE(keys.has_value());
    auto inner = vk::crypto::aes256gcm_seal(keys->layer1.bytes(), padded, keys->associated_data);
    auto outer =
        vk::crypto::xchacha20poly1305_seal(keys->layer2.bytes(), *inner, keys->associated_data);
    env.insert(env.end(), outer->begin(), outer->end());
    return env;
  };
  auto short_plain = open(forge(Bytes{1, 0, 0}));
  ASSERT_FALSE(short_plain.has_value());
  EXPECT_EQ(short_plain.error().detail, "stego-seal plaintext missing length prefix");
  auto beyond = open(forge(Bytes{5, 0, 0, 0, 1, 2, 3, 4}));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().detail, "stego-seal length prefix out of range");
  auto huge = open(forge(Bytes{0xff, 0xff, 0xff, 0xff, 1}));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().detail, "stego-seal length prefix out of range");
  auto exact = open(forge(Bytes{4, 0, 0, 0, 9, 8, 7, 6}));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(bytes_of(*exact), (Bytes{9, 8, 7, 6}));
}

}  // namespace
