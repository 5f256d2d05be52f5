#include <gtest/gtest.h>

#include <array>

#include "vk/app/kdf_check.hpp"

namespace vk::app {
namespace {

TEST(KdfHashEquals, MatchMismatchAndFailure) {
  const vk::crypto::Argon2idParams params{32, 8, 1, 1};
  std::array<std::uint8_t, 32> salt{};
  salt.fill(9);
  const std::string_view secret = "master password";
  auto hash = vk::crypto::argon2id_derive(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                    secret.size()),
      salt, params);
  ASSERT_TRUE(hash);
  struct Case {
    std::string_view secret;
    vk::crypto::Argon2idParams params;
    bool equal;
  };
  const Case cases[] = {{secret, params, true},
                        {"master passwore", params, false},
                        {secret, {32, 8, 2, 1}, false}};
  for (const auto& c : cases) {
    auto r = kdf_hash_equals(c.params, salt, hash->bytes(), c.secret);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.equal) << c.secret;
  }
  auto failed = kdf_hash_equals({32, 0, 1, 1}, salt, hash->bytes(), secret);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
  EXPECT_EQ(failed.error().text(), "KDF failed");
}

}  // namespace
}  // namespace vk::app
