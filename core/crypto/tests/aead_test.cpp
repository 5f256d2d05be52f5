#include <gtest/gtest.h>

#include <string>

#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

Bytes concat(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::string text(const SecretBuffer& b) { return std::string(b.view()); }

// Known answers: RFC 8439 §2.8.2, draft-irtf-cfrg-xchacha §A.3.1, and GCM test case 16.
TEST(AeadTest, KnownAnswers) {
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  {
    const Bytes nonce = from_hex("070000004041424344454647");
    const Bytes expected = concat(
        nonce,
        from_hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9272"
                 "8b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7"
                 "bc3ff4def08e4b7a9de576d26586cec64b6116"),
        from_hex("1ae10b594f09e26a7e902ecbd0600691"));
    auto sealed = chacha20poly1305_seal_with_nonce(key, nonce, as_bytes(kSunscreen), aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    auto opened = chacha20poly1305_open(key, expected, aad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(text(*opened), kSunscreen);
  }
  {
    const Bytes nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes expected = concat(
        nonce,
        from_hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e"
                 "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3ff"
                 "f921f9664c97637da9768812f615c68b13b52e"),
        from_hex("c0875924c1c7987947deafd8780acf49"));
    auto sealed = xchacha20poly1305_seal_with_nonce(key, nonce, as_bytes(kSunscreen), aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    auto opened = xchacha20poly1305_open(key, expected, aad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(text(*opened), kSunscreen);
  }
  {
    const Bytes gcm_key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = from_hex("cafebabefacedbaddecaf888");
    const Bytes plain = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
        "0de657ba637b39");
    const Bytes gcm_aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes expected = concat(
        nonce,
        from_hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5"
                 "f61e6393ba7a0abcc9f662"),
        from_hex("76fc6ece0f4e1768cddf8853bb2d551b"));
    auto sealed = aes256gcm_seal_with_nonce(gcm_key, nonce, plain, gcm_aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    auto opened = aes256gcm_open(gcm_key, expected, gcm_aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), plain);
  }
}

struct CipherCase {
  const char* name;
  Result<Bytes> (*seal)(ByteView, ByteView, ByteView);
  Result<SecretBuffer> (*open)(ByteView, ByteView, ByteView);
  std::size_t nonce;
  std::string short_text;
};

const CipherCase kCiphers[] = {
    {"chacha20poly1305", chacha20poly1305_seal, chacha20poly1305_open, 12,
     "invalid ciphertext: ciphertext too short (minimum 28 bytes)"},
    {"aes256gcm", aes256gcm_seal, aes256gcm_open, 12, "invalid ciphertext: ciphertext too short"},
    {"xchacha20poly1305", xchacha20poly1305_seal, xchacha20poly1305_open, 24,
     "invalid ciphertext: ciphertext too short"},
};

class CipherTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherTest, EmptyPlaintextGivesNonceAndTagOnly) {
  const auto& c = GetParam();
  const Bytes key(32, 7);
  auto sealed = c.seal(key, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), c.nonce + 16);
  auto opened = c.open(key, *sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_P(CipherTest, FreshNonceEverySeal) {
  const auto& c = GetParam();
  const Bytes key(32, 9);
  auto a = c.seal(key, as_bytes("same"), {});
  auto b = c.seal(key, as_bytes("same"), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(Bytes(a->begin(), a->begin() + c.nonce), Bytes(b->begin(), b->begin() + c.nonce));
  EXPECT_NE(*a, *b);
}

TEST_P(CipherTest, KeyLengthCheckedFirst) {
  const auto& c = GetParam();
  for (std::size_t len : {31u, 33u, 0u}) {
    const Bytes key(len, 1);
    auto sealed = c.seal(key, as_bytes("x"), {});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "invalid key length: expected 32, got " + std::to_string(len));
    // A too-short blob with a wrong key still reports the key first.
    auto opened = c.open(key, Bytes(3), {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::InvalidKeyLength);
    EXPECT_EQ(opened.error().got, len);
  }
}

TEST_P(CipherTest, ShortBlobRefused) {
  const auto& c = GetParam();
  auto opened = c.open(Bytes(32, 1), Bytes(c.nonce + 15), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), c.short_text);
}

TEST_P(CipherTest, EveryBitFlipAndWrongAadFails) {
  const auto& c = GetParam();
  const Bytes key(32, 3);
  const Bytes aad = {1, 2, 3};
  auto sealed = c.seal(key, as_bytes("secret payload"), aad);
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (int bit : {0, 7}) {
      Bytes damaged = *sealed;
      damaged[i] ^= static_cast<std::uint8_t>(1 << bit);
      auto opened = c.open(key, damaged, aad);
      ASSERT_FALSE(opened) << "byte " << i;
      EXPECT_EQ(opened.error().kind, CryptoErrorKind::DecryptionFailed);
      EXPECT_EQ(opened.error().message().rfind("decryption failed: authentication failed (", 0), 0u);
    }
  }
  EXPECT_FALSE(c.open(key, *sealed, Bytes{1, 2, 4}));
  EXPECT_FALSE(c.open(key, *sealed, {}));
  EXPECT_FALSE(c.open(Bytes(32, 4), *sealed, aad));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherTest, ::testing::ValuesIn(kCiphers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AeadTest, NonceLengthChecked) {
  auto sealed = xchacha20poly1305_seal_with_nonce(Bytes(32), Bytes(12), {}, {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "invalid nonce length: expected 24, got 12");
}

}  // namespace
}  // namespace vk::crypto
