/*
 * Checks that ML-KEM-1024 key generation turns a 64-byte seed into exactly the stored key pair.
 * Seeds and both keys are read as hex from a JSON file; sizes are compared first, then the full
 * contents. Four wrong seed lengths must be refused with an error that names 64 and the length
 * received.
 */
#include "vk/crypto/mlkem.hpp"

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

// Vectors from an independent implementation of the final standard (fixed seeds d ‖ z).
TEST(MlKem1024, KeyGenerationMatchesKnownAnswers) {
  const auto vectors = load_vectors("mlkem1024_keygen.json");
  // The loader returns an empty array when the file cannot be opened, so without this stop the
  // loop would compare nothing and still pass.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto seed = from_hex(v.at("seed").get<std::string>());
    auto pair = ml_kem_1024_keygen_from_seed(seed);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    ASSERT_EQ(pair->encapsulation_key.size(), kMlKem1024EncapsulationKeySize);
    ASSERT_EQ(pair->decapsulation_key.size(), kMlKem1024DecapsulationKeySize);
    EXPECT_EQ(to_hex(pair->encapsulation_key), v.at("ek").get<std::string>())
        << "seed " << v.at("seed");
    const auto dk = pair->decapsulation_key.bytes();
    EXPECT_EQ(to_hex({dk.begin(), dk.end()}), v.at("dk").get<std::string>())
        << "seed " << v.at("seed");
  }
}

TEST(MlKem1024, SeedOfWrongLengthIsRefused) {
  // 32 bytes would be d without z; 63 and 65 miss the length by one.
  for (std::size_t len : {0u, 32u, 63u, 65u}) {
    const std::vector<std::uint8_t> seed(len, 7);
    auto pair = ml_kem_1024_keygen_from_seed(seed);
    ASSERT_FALSE(pair.has_value()) << len;
    EXPECT_EQ(pair.error().kind, CryptoErrorKind::InvalidKeyLength);
    EXPECT_EQ(pair.error().expected, 64u);
    EXPECT_EQ(pair.error().got, len);
  }
}

}  // namespace
}  // namespace vk::crypto
