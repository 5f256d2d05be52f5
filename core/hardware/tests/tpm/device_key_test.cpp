#include <cerrno>
#include <string>

#include <tss2/tss2_mu.h>

#include "tpm_fixture.hpp"
#include "vk/hardware/device_key.hpp"

namespace vk::hardware {
namespace {

using DeviceKeyTest = TpmTest;

TEST_F(DeviceKeyTest, ChipKeyYieldsItsPointAndLeavesNothingLoaded) {
  TpmContextHandle context = open();
  auto key = testing::create_device_key(context);
  ASSERT_TRUE(key) << key.error().message();
  const auto loaded_before = testing::transient_object_count(context);
  ASSERT_TRUE(loaded_before);

  auto point = check_chip_key_public_area(context, *key);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_EQ((*point)[0], 0x04);
  auto again = check_chip_key_public_area(context, *key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*point, *again);
  EXPECT_EQ(testing::transient_object_count(context).value(), *loaded_before);

  StoredDeviceKey damaged = *key;
  damaged.private_area[damaged.private_area.size() / 2] ^= 0x01;
  auto refused = check_chip_key_public_area(context, damaged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("SecurityModuleError: signing key load failed: "))
      << refused.error().message();
  EXPECT_EQ(testing::transient_object_count(context).value(), *loaded_before);
}

TEST_F(DeviceKeyTest, KeysThatAreNotChipBoundSigningKeysAreRefused) {
  TpmContextHandle context = open();
  auto key = testing::create_device_key(context);
  ASSERT_TRUE(key);
  // TPMT_PUBLIC wire form: type (2 bytes), nameAlg (2), objectAttributes (4, big-endian).
  const auto altered = [&](std::size_t at, std::uint8_t clear_bits, std::uint8_t set_bits = 0) {
    StoredDeviceKey copy = *key;
    copy.public_area[at] =
        static_cast<std::uint8_t>((copy.public_area[at] & ~clear_bits) | set_bits);
    return copy;
  };
  // A well-formed RSA signing key's public area.
  StoredDeviceKey rsa = *key;
  {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_RSA;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_SIGN_ENCRYPT;
    area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.rsaDetail.keyBits = 2048;
    rsa.public_area.assign(sizeof(TPMT_PUBLIC), 0);
    std::size_t size = 0;
    ASSERT_EQ(
        Tss2_MU_TPMT_PUBLIC_Marshal(&area, rsa.public_area.data(), rsa.public_area.size(), &size),
        0u);
    rsa.public_area.resize(size);
  }
  StoredDeviceKey oversized = *key;
  oversized.private_area.resize(1551);
  StoredDeviceKey unparsable = *key;
  unparsable.public_area.resize(3);

  const struct {
    const char* what;
    StoredDeviceKey key;
    std::string expected;
  } cases[] = {
      {"RSA key", rsa, "stored device key is not an ECC key; software fallback refused"},
      {"no fixedTPM", altered(7, 0x02),
       "stored device key is not chip-bound (fixedTPM/fixedParent absent); software fallback "
       "refused"},
      {"no fixedParent", altered(7, 0x10),
       "stored device key is not chip-bound (fixedTPM/fixedParent absent); software fallback "
       "refused"},
      {"imported", altered(7, 0x20),
       "stored device key was not generated inside the chip; software fallback refused"},
      {"no sign", altered(5, 0x04), "stored device key is not a signing key"},
      {"private area too long", oversized, "signing private rebuild: "},
      {"public area cut short", unparsable, "signing public rebuild: "},
  };
  for (const auto& c : cases) {
    auto result = check_chip_key_public_area(context, c.key);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().message().starts_with("SecurityModuleError: " + c.expected))
        << c.what << ": " << result.error().message();
  }
}

TEST(DeviceKeyPoint, CoordinatesArePaddedAndCheckedAsP256) {
  const std::vector<std::uint8_t> short_x(30, 0x11);
  const std::vector<std::uint8_t> y(32, 0x22);
  auto point = uncompressed_p256_point(short_x, y);
  ASSERT_TRUE(point);
  EXPECT_EQ((*point)[0], 0x04);
  EXPECT_EQ((*point)[1], 0x00);
  EXPECT_EQ((*point)[2], 0x00);
  EXPECT_EQ((*point)[3], 0x11);
  EXPECT_EQ((*point)[33], 0x22);

  const std::string not_p256 =
      "SecurityModuleError: the chip returned a public point that is not a P-256 key";
  EXPECT_EQ(uncompressed_p256_point(std::vector<std::uint8_t>(33, 1), y).error().message(),
            not_p256);
  EXPECT_EQ(
      uncompressed_p256_point(std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(1, 0))
          .error()
          .message(),
      not_p256);
  EXPECT_EQ(
      make_device_key_publish_error(std::error_code(EACCES, std::generic_category())).message(),
      "SecurityModuleError: device key publish: Permission denied");
}

}  // namespace
}  // namespace vk::hardware
