#include <gtest/gtest.h>

#include <array>
#include <random>

#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"

namespace vk::auth {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 32> kSecretA = [] {
  std::array<std::uint8_t, 32> a{};
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(i + 1);
  return a;
}();
const std::array<std::uint8_t, 32> kSecretB = [] {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(200 - i);
  return b;
}();

StegoSealHeaderV2 test_header() {
  StegoSealHeaderV2 h;
  h.wrapped_capability = Bytes(48, 0x11);
  h.envelope_id.fill(0x22);
  h.envelope_number = 7;
  return h;
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(LoginEnvelope, SizeRuleAndPairSealing) {
  auto pair = seal_login_envelope_pair(noise(10, 6), noise(20, 7), kSecretA, kSecretB,
                                       test_header(), 16384);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->real.size(), 20623u);
  ASSERT_EQ(pair->decoy.size(), 20623u);
  // Same clear header, fresh salt per envelope.
  EXPECT_EQ(parse_login_seal_envelope(pair->real)->header,
            parse_login_seal_envelope(pair->decoy)->header);
  EXPECT_NE(
      Bytes(pair->real.begin() + kStegoSealSaltOffset, pair->real.begin() + kStegoSealHeaderSize),
      Bytes(pair->decoy.begin() + kStegoSealSaltOffset,
            pair->decoy.begin() + kStegoSealHeaderSize));
  EXPECT_EQ(
      seal_login_envelope_pair(noise(10, 6), noise(20, 7), kSecretA, kSecretB, test_header(), 16385)
          .error()
          .diagnostic(),
      "AuthenticationFailed(StegoExtractionFailed)");

  auto larger = seal_login_envelope_pair(noise(10, 6), noise(20, 7), kSecretA, kSecretB,
                                         test_header(), 18432);
  ASSERT_TRUE(larger.has_value());
  ASSERT_EQ(larger->real.size(), 22671u);
  struct Case {
    Bytes envelope;
    std::size_t p;  // 0: refused
  };
  const std::vector<Case> cases = {
      {pair->real, 16384},
      {Bytes(pair->real.begin(), pair->real.end() - 1), 0},
      {Bytes(larger->real.begin(), larger->real.end() - 1), 0},
      {larger->real, 18432},
  };
  for (const auto& c : cases) {
    auto parsed = parse_login_seal_envelope(c.envelope);
    if (c.p == 0) {
      ASSERT_FALSE(parsed.has_value()) << c.envelope.size();
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.envelope.size();
      EXPECT_EQ(parsed->padded_length, c.p);
    }
  }
}

TEST(LoginEnvelope, PaddedLengthChoice) {
  struct Case {
    std::size_t real, decoy, current, expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 16384},      {16380, 10, 0, 16384},    {16381, 10, 0, 18432},
      {10, 20000, 0, 20480}, {100, 100, 40960, 40960}, {40000, 0, 20480, 40960},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_padded_length(c.real, c.decoy, c.current), c.expected) << c.real;
  }
}

TEST(SealedEntries, SealOpenAndFailures) {
  const Bytes secret = {1, 2, 3};
  auto empty = seal_sealed_entries({}, secret);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 29u);
  auto opened_empty = open_sealed_entries(*empty, secret);
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());

  StegoEntryList entries;
  entries.push_back(make_decoy_filler_entry());
  entries.back().name = SecretText("bank");
  entries.push_back(make_decoy_filler_entry());
  auto blob = seal_sealed_entries(entries, secret);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), encode_entry_list(entries)->size() + 28);
  auto opened = open_sealed_entries(*blob, secret);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, entries);

  auto wrong = open_sealed_entries(*blob, Bytes{9});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, AuthErrorKind::CryptoError);
  EXPECT_EQ(wrong.error().detail.rfind("unseal entries decrypt: ", 0), 0u);
  auto short_blob = open_sealed_entries(Bytes(27, 0), secret);
  EXPECT_EQ(short_blob.error().detail.rfind("unseal entries decrypt: ", 0), 0u);
}

}  // namespace
}  // namespace vk::auth
