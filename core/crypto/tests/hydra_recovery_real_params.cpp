// The Hydra key blob and a recovery packet at the costs the containers use (512 MiB, 12 passes,
// 4 lanes). Each derivation takes seconds and half a gigabyte, so this binary runs alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk/crypto/hydra.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

const Argon2idParams kContainerParams{
    .output_length = 32, .memory_kib = 524288, .iterations = 12, .parallelism = 4};

std::string hex_of(const SecretBuffer& buffer) {
  return vk::test::to_hex({buffer.bytes().begin(), buffer.bytes().end()});
}

TEST(RealParameters, HydraKeyBlobOpensWithThePassword) {
  const std::vector<std::uint8_t> salt(32, 0x3C);
  auto wrap_key = argon2id_derive(as_bytes("correct horse battery"), salt, kContainerParams);
  ASSERT_TRUE(wrap_key.has_value()) << wrap_key.error().message();
  auto pair = generate_hydra_keypair(std::move(*wrap_key));
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  auto sealed = seal_hydra_secret_keys(*pair, kContainerParams);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  const Bytes stored = write_hydra_key_blob(*sealed);
  ASSERT_EQ(stored.size(), 12305u);

  auto parsed = parse_hydra_key_blob(stored);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  auto opened = open_hydra_secret_keys(*parsed, as_bytes("correct horse battery"), salt);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(hex_of(opened->ml_kem_secret_key), hex_of(pair->ml_kem_secret_key));
  EXPECT_EQ(hex_of(opened->ml_dsa_secret_key), hex_of(pair->ml_dsa_secret_key));
  EXPECT_EQ(hex_of(opened->wrap_key), hex_of(pair->wrap_key));
}

}  // namespace
}  // namespace vk::crypto
