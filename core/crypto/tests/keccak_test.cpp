#include "vk/crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;
using vk::test::to_hex;

std::vector<std::uint8_t> random_bytes_for_test(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::uint8_t> openssl_digest(const EVP_MD* md, const std::vector<std::uint8_t>& data,
                                         std::size_t out_len, bool xof) {
  std::vector<std::uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Input lengths around every rate used (72, 136, 168) plus longer multi-block inputs.
const std::vector<std::size_t> kLengths = {0,   1,   71,  72,  73,  135,  136, 137,
                                           167, 168, 169, 335, 336, 1000, 4099};

TEST(Sha3, FixedDigestsMatchOpenSsl) {
  std::mt19937 rng(20260101);
  for (std::size_t len : kLengths) {
    const auto data = random_bytes_for_test(rng, len);
    const auto d256 = sha3_256(data);
    const auto d512 = sha3_512(data);
    EXPECT_EQ(to_hex({d256.begin(), d256.end()}),
              to_hex(openssl_digest(EVP_sha3_256(), data, 32, false)))
        << "length " << len;
    EXPECT_EQ(to_hex({d512.begin(), d512.end()}),
              to_hex(openssl_digest(EVP_sha3_512(), data, 64, false)))
        << "length " << len;
  }
}

// Absorbs in random pieces and squeezes in random pieces; the stream must equal one long
// squeeze of the one-shot function and OpenSSL's XOF output.
TEST(Shake, IncrementalAbsorbAndRepeatedSqueezeMatchOpenSsl) {
  struct Case {
    const char* name;
    KeccakSponge (*make)();
    const EVP_MD* (*md)();
    void (*one_shot)(ByteView, std::span<std::uint8_t>);
  };
  const Case cases[] = {
      {"SHAKE128", &KeccakSponge::shake128, &EVP_shake128, &shake128},
      {"SHAKE256", &KeccakSponge::shake256, &EVP_shake256, &shake256},
  };
  std::mt19937 rng(77);
  for (const auto& c : cases) {
    for (std::size_t len : kLengths) {
      const auto data = random_bytes_for_test(rng, len);
      const std::size_t out_len = 3 * 168 * 7 + 5;  // many blocks, not a whole number of them
      const auto expected = openssl_digest(c.md(), data, out_len, true);

      KeccakSponge sponge = c.make();
      std::size_t pos = 0;
      while (pos < data.size()) {
        const std::size_t take = std::min<std::size_t>(rng() % 200, data.size() - pos);
        sponge.absorb(ByteView(data).subspan(pos, take));
        pos += take;
      }
      std::vector<std::uint8_t> got(out_len);
      pos = 0;
      while (pos < got.size()) {
        const std::size_t take = std::min<std::size_t>(rng() % 400, got.size() - pos);
        sponge.squeeze(std::span<std::uint8_t>(got).subspan(pos, take));
        pos += take;
      }
      EXPECT_EQ(to_hex(got), to_hex(expected)) << c.name << " length " << len;

      std::vector<std::uint8_t> single(out_len);
      c.one_shot(data, single);
      EXPECT_EQ(to_hex(single), to_hex(expected)) << c.name << " length " << len;
    }
  }
}

TEST(Keccak256, OriginalPaddingKnownAnswers) {
  const auto empty = keccak256({});
  EXPECT_EQ(to_hex({empty.begin(), empty.end()}),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

  std::ifstream file(vk::test::source_dir() / "tests/vectors/pq/keccak256.json");
  ASSERT_TRUE(file) << "missing Keccak-256 vectors";
  const auto vectors = nlohmann::json::parse(file);
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto input = from_hex(v.at("input").get<std::string>());
    const auto digest = keccak256(input);
    EXPECT_EQ(to_hex({digest.begin(), digest.end()}), v.at("digest").get<std::string>())
        << "length " << input.size();
    // Same rate as SHA3-256, different padding: the two must never agree.
    const auto sha3 = sha3_256(input);
    EXPECT_NE(to_hex({digest.begin(), digest.end()}), to_hex({sha3.begin(), sha3.end()}));
  }
}

}  // namespace
}  // namespace vk::crypto
