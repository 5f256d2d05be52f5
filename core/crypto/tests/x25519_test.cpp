/*
 * Checks public key derivation against the two key pairs published in RFC 7748, then flips secret
 * key bits to show which of them clamping ignores.
 */
#include "vk/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace vk::crypto {
namespace {

// Expects 64 hex digits; byte i comes from characters 2i and 2i + 1, in the order written.
std::array<std::uint8_t, 32> hex32(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return out;
}

TEST(X25519, PublicKeysOfTheRfc7748Parties) {
  const struct {
    const char* secret;
    const char* expected;
  } cases[] = {
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    const auto secret = hex32(c.secret);
    EXPECT_EQ(x25519_public_key(secret), hex32(c.expected)) << c.secret;
  }
}

TEST(X25519, ClampingMakesTheIgnoredBitsIrrelevant) {
  auto secret = hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto reference = x25519_public_key(secret);
  secret[0] ^= 0x07;   // the three low bits are cleared by clamping
  secret[31] ^= 0x80;  // so is the top bit
  EXPECT_EQ(x25519_public_key(secret), reference);
  // The counter-check: byte 1 is untouched by clamping, so this flip must change the key. Without
  // it, a function that ignored its input would pass.
  secret[1] ^= 0x01;
  EXPECT_NE(x25519_public_key(secret), reference);
}

}  // namespace
}  // namespace vk::crypto
