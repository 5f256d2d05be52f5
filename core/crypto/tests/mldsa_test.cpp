/*
 * Checks that ML-DSA-87 key generation is a fixed function of its 32-byte seed. Stored JSON
 * vectors give the seed, public key and secret key as hex, and each generated pair must match them
 * in size and then byte for byte. Seeds of four other lengths must come back as an error value
 * that carries both the expected and the received length.
 */
#include "vk/crypto/mldsa.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;
using vk::test::to_hex;

nlohmann::json load_vectors(const char* name) {
  std::ifstream file(vk::test::source_dir() / "tests/vectors/pq" / name);
  EXPECT_TRUE(file) << "missing " << name;
  return file ? nlohmann::json::parse(file) : nlohmann::json::array();
}

// Vectors from an independent implementation of the final standard (fixed seeds xi).
TEST(MlDsa87, KeyGenerationMatchesKnownAnswers) {
  const auto vectors = load_vectors("mldsa87_keygen.json");
  // A file that cannot be opened yields an empty array, and the loop below would then pass without
  // checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto seed = from_hex(v.at("seed").get<std::string>());
    auto pair = ml_dsa_87_keygen_from_seed(seed);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    ASSERT_EQ(pair->public_key.size(), kMlDsa87PublicKeySize);
    ASSERT_EQ(pair->secret_key.size(), kMlDsa87SecretKeySize);
    EXPECT_EQ(to_hex(pair->public_key), v.at("pk").get<std::string>()) << "seed " << v.at("seed");
    const auto sk = pair->secret_key.bytes();
    EXPECT_EQ(to_hex({sk.begin(), sk.end()}), v.at("sk").get<std::string>())
        << "seed " << v.at("seed");
  }
}

TEST(MlDsa87, SeedOfWrongLengthIsRefused) {
  // One byte either side of 32, plus empty and double length.
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    const std::vector<std::uint8_t> seed(len, 7);
    auto pair = ml_dsa_87_keygen_from_seed(seed);
    ASSERT_FALSE(pair.has_value()) << len;
    EXPECT_EQ(pair.error().kind, CryptoErrorKind::InvalidKeyLength);
    EXPECT_EQ(pair.error().expected, 32u);
    EXPECT_EQ(pair.error().got, len);
  }
}

}  // namespace
}  // namespace vk::crypto
