#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_key_internal.hpp"
#include "vk/hardware/device_key.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

using vk::test::from_hex;

std::vector<std::uint8_t> file_of(const std::string& hex) {
  std::vector<std::uint8_t> out = {'V', 'K', 'D', 'S', 'K', '1'};
  const auto tail = from_hex(hex);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(DeviceKeyFile, LayoutRoundTripsAndEveryDeviationIsMalformed) {
  const StoredDeviceKey key{{0xAA, 0xBB, 0xCC}, {0x01, 0x02}};
  const auto encoded = encode_device_key_file(key);
  EXPECT_EQ(encoded, file_of("00000003aabbcc000000020102"));
  auto parsed = parse_device_key_file(encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->private_area, key.private_area);
  EXPECT_EQ(parsed->public_area, key.public_area);

  std::vector<std::uint8_t> extra = encoded;
  extra.push_back(0x00);
  std::vector<std::uint8_t> bad_magic = encoded;
  bad_magic[5] = '2';
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"empty", {}},
      {"magic only", file_of("")},
      {"nine bytes", file_of("000000")},
      {"other magic", bad_magic},
      {"one extra byte", extra},
      {"L1 = 0", file_of("00000000000000020102")},
      {"L2 = 0", file_of("00000003aabbcc00000000")},
      {"L2 one short", file_of("00000003aabbcc000000030102")},
      {"L2 one long", file_of("00000003aabbcc000000010102")},
      {"private blob past the end", file_of("00000009aabbcc000000020102")},
      {"no room for L2", file_of("00000003aabbcc0000")},
      {"L1 near 2^32", file_of("ffffffffaabbcc000000020102")},
  };
  for (const auto& c : cases) {
    auto result = parse_device_key_file(c.file);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), "SecurityModuleError: device key file is malformed")
        << c.what;
  }
}

TEST(DeviceKeySignature, ChipScalarsBecomeMinimalDer) {
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string order_minus_one =
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  const struct {
    const char* what;
    std::string r, s;
    std::string der;  // empty: refused
  } cases[] = {
      {"small values", "01", "7f", "300602010102017f"},
      {"top bit set gets a zero byte", "80", "0102", "30080202008002020102"},
      {"leading zeros are dropped", "0000000005", std::string(64, '0').replace(62, 2, "06"),
       "3006020105020106"},
      {"largest scalar", order_minus_one, "01", "3026022100" + order_minus_one + "020101"},
      {"zero r", "00", "01", ""},
      {"empty s", "01", "", ""},
      {"r equal to the order", order, "01", ""},
      {"s above the order", "01",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", ""},
      {"33 significant bytes", "01" + order_minus_one, "01", ""},
  };
  for (const auto& c : cases) {
    auto der = chip_signature_to_der(from_hex(c.r), from_hex(c.s));
    if (c.der.empty()) {
      ASSERT_FALSE(der) << c.what;
      EXPECT_EQ(der.error().message(),
                "SecurityModuleError: the chip returned a signature that is not a valid P-256 "
                "(r, s)")
          << c.what;
    } else {
      ASSERT_TRUE(der) << c.what;
      EXPECT_EQ(vk::test::to_hex(*der), c.der) << c.what;
    }
  }
}

TEST(DeviceKeyCapabilities, RefusalNamesWhatIsMissing) {
  const std::string tail = " \u2014 a chip-resident device key cannot be created";
  EXPECT_EQ(missing_capability_refusal({true, true}), std::nullopt);
  EXPECT_EQ(missing_capability_refusal({false, false}),
            "this TPM does not offer ECDSA and the NIST P-256 curve" + tail);
  EXPECT_EQ(missing_capability_refusal({false, true}), "this TPM does not offer ECDSA" + tail);
  EXPECT_EQ(missing_capability_refusal({true, false}),
            "this TPM does not offer the NIST P-256 curve" + tail);
}

// Only the chip's refusal of the blobs themselves may cost the key; everything else keeps it.
TEST(DeviceKeyLoad, OnlyARefusedParameterJudgesTheKey) {
  const struct {
    const char* what;
    std::uint32_t rc;
    bool judged;
  } cases[] = {
      {"integrity of the private blob (parameter 1)", 0x1DF, true},
      {"bad public area (parameter 2)", 0x2D5, true},
      {"key size of the public area (parameter 2)", 0x2C7, true},
      {"parent handle refused (handle 1)", 0x18B, false},
      {"session authorisation failed (session 1)", 0x98E, false},
      {"chip busy, try again", 0x922, false},
      {"chip in lockout", 0x921, false},
      {"out of object memory", 0x902, false},
      {"format-zero failure", 0x101, false},
      {"connection broke (TCTI layer)", 0x000A000A, false},
      {"resource manager busy (its own layer)", 0x000B0922, false},
      {"ESAPI answer with a parameter-like low word", 0x000702DF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::chip_refused_parameter(c.rc), c.judged) << c.what;
  }
}

}  // namespace
}  // namespace vk::hardware
