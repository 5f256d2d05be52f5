// The Hydra key blob and a recovery packet at the costs the containers use (512 MiB, 12 passes,
// 4 lanes). Each derivation takes seconds and half a gigabyte, so this binary runs alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk/crypto/hydra.hpp"
#include "vk/crypto/vault_recovery.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

const Argon2idParams kContainerParams{
    .output_length = 32, .memory_kib = 524288, .iterations = 12, .parallelism = 4};

// The braces build the argument of to_hex from an iterator pair, so the bytes are copied out of
// the SecretBuffer.
std::string hex_of(const SecretBuffer& buffer) {
  return vk::test::to_hex({buffer.bytes().begin(), buffer.bytes().end()});
}

TEST(RealParameters, HydraKeyBlobOpensWithThePassword) {
  const std::vector<std::uint8_t> salt(32, 0x3C);
  auto wrap_key = argon2id_derive(as_bytes("correct horse battery"), salt, kContainerParams);
  ASSERT_TRUE(wrap_key.has_value()) << wrap_key.error().message();
  // The pair takes over the wrap key. From here on it is reached through pair->wrap_key, not
  // through the moved-from result.
  auto pair = generate_hydra_keypair(std::move(*wrap_key));
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  // Must be the parameters that produced the wrap key: opening is given no cost of its own, only
  // the parsed blob, the password and the salt.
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
  // The wrap key is derived again from the password, so equality here shows that cost and salt
  // match those used before sealing.
  EXPECT_EQ(hex_of(opened->wrap_key), hex_of(pair->wrap_key));
}

TEST(RealParameters, PasswordRecoveryPacketRecoversTheEntropy) {
  // Each input has its own fill byte, so a mix-up of seed and salts would yield another key.
  const std::vector<std::uint8_t> qr_seed(32, 1), setup_salt(32, 2), kdf_salt(32, 3);
  const std::vector<std::uint8_t> entropy(32, 0xAE);
  auto factor = argon2id_derive(as_bytes("recovery words are better"), kdf_salt, kContainerParams);
  ASSERT_TRUE(factor.has_value()) << factor.error().message();
  auto key = expand_vault_recovery_key(false, qr_seed, setup_salt, factor->bytes());
  ASSERT_TRUE(key.has_value());
  auto recovery_blob = seal_recovery_payload(entropy, key->bytes());
  ASSERT_TRUE(recovery_blob.has_value());
  // The flag, seed, setup salt and factor must be the ones given to expand_vault_recovery_key
  // above, or the recovered key would not open recovery_blob.
  auto packet = wrap_vault_recovery_qr(false, qr_seed, setup_salt, kdf_salt, factor->bytes(),
                                       kContainerParams);
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  ASSERT_EQ(packet->size(), 139u);

  const auto credential =
      VaultRecoveryCredential::from_password(as_bytes("recovery words are better"));
  // Seed, salts and cost are not passed here, so they have to come from the packet. The credential
  // holds the password and not the factor, which means the slow derivation runs again.
  auto recovered = recover_vault_entropy(*packet, credential, *recovery_blob);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_EQ(hex_of(*recovered), vk::test::to_hex(entropy));
}

}  // namespace
}  // namespace vk::crypto
