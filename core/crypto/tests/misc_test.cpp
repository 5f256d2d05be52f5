#include <gtest/gtest.h>

#include <set>

#include "vk/crypto/crypto.hpp"
#include "vk/memory/memory_error.hpp"

namespace vk::crypto {
namespace {

TEST(ConstantTimeTest, EqualityRules) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(constant_time_eq(a, b));
  EXPECT_FALSE(constant_time_eq(a, c));
  EXPECT_FALSE(constant_time_eq(a, d));
  EXPECT_TRUE(constant_time_eq({}, {}));
  EXPECT_TRUE(constant_time_eq_byte(7, 7));
  EXPECT_FALSE(constant_time_eq_byte(7, 6));
}

TEST(CapitalizeTest, OnlyAsciiLowerCaseFirstLetter) {
  EXPECT_EQ(capitalize_first_letter("apfel"), "Apfel");
  EXPECT_EQ(capitalize_first_letter("\xc3\xa4pfel"), "\xc3\xa4pfel");  // a-umlaut stays
  EXPECT_EQ(capitalize_first_letter("Zebra"), "Zebra");
  EXPECT_EQ(capitalize_first_letter("1abc"), "1abc");
  EXPECT_EQ(capitalize_first_letter(""), "");
}

TEST(ErrorTextTest, EveryVariant) {
  struct Case {
    CryptoError error;
    std::string text;
  } cases[] = {
      {CryptoError::encryption_failed("x"), "encryption failed: x"},
      {CryptoError::decryption_failed("x"), "decryption failed: x"},
      {CryptoError::invalid_key_length(32, 31), "invalid key length: expected 32, got 31"},
      {CryptoError::invalid_nonce_length(12, 24), "invalid nonce length: expected 12, got 24"},
      {CryptoError::invalid_ciphertext("x"), "invalid ciphertext: x"},
      {CryptoError::key_derivation_failed("x"), "key derivation failed: x"},
      {convert_memory_error({vk::memory::MemoryErrorKind::LockUnavailable, {}}), "memory error: memory lock unavailable"},
      {CryptoError::random_failed("x"), "random generation failed: x"},
      {CryptoError::signature_invalid(), "signature verification failed"},
      {CryptoError::invalid_signature("x"), "invalid signature: x"},
      {CryptoError::post_quantum("x"), "post-quantum operation failed: x"},
      {CryptoError::unsupported_algorithm("x"), "algorithm not supported: x"},
      {CryptoError::invalid_mnemonic("x"), "invalid mnemonic: x"},
      {CryptoError::invalid_recovery_key("x"), "invalid recovery key: x"},
      {CryptoError::invalid_data("x"), "invalid data: x"},
      {CryptoError::unsupported_version(200), "unsupported version: 200"},
      {CryptoError::weak_password("x"), "weak password: x"},
      {CryptoError::recovery_mode_mismatch(), "recovery mode mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_crypto_error(c.error), c.text);
}

TEST(RandomTest, FillsAndDraws) {
  EXPECT_EQ(fill_os_random({}), 0);
  auto secret = generate_random_secret(64);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  auto n1 = random_nonce_12(), n2 = random_nonce_12();
  ASSERT_TRUE(n1 && n2);
  EXPECT_NE(*n1, *n2);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto v = random_uniform(5);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 5u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_FALSE(random_uniform(0));
}

}  // namespace
}  // namespace vk::crypto
