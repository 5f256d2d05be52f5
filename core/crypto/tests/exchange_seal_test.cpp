/*
 * Seals payloads into exchange packages, opens them again and checks the refusals on both sides. A
 * package is a two-byte length, a text header that carries a recovery key as words, and a backup
 * blob. open_exchange_package reads the whole package, while open_portable_backup takes the blob,
 * the key bytes and the passphrase, so tests of the blob split a package and parse its header
 * first. The Argon2id cost used for sealing is shared state: the fixture lowers it before each of
 * its tests and resets it afterwards, and the last test needs that reset.
 */
#include "vk/crypto/exchange_seal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vk/crypto/recovery_words.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;
using vk::test::to_hex;

std::string text_of(const SecretBuffer& b) {
  return std::string(b.view());
}

// The lowest cost the reader accepts keeps the sealing tests fast; one test runs the shipped cost.
class ExchangeSealTest : public ::testing::Test {
 protected:
  // 8192 KiB is the edge of the accepted range, as BlobChecks sees 8191 refused. The setting
  // matters for sealing; a reader takes the cost from the blob.
  void SetUp() override {
    testing::set_exchange_seal_cost(
        Argon2idParams{.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
  }
  // Without this reset the real-cost test, which does not use the fixture, could seal at the
  // lowered cost and fail its header check.
  void TearDown() override { testing::set_exchange_seal_cost(std::nullopt); }
};

struct SplitPackage {
  std::string header;
  Bytes blob;
};

// The length is little-endian: the bytes C7 00 give a header of 199 bytes, and the blob starts at
// offset 201. Nothing is bounds-checked, so pass only complete packages.
SplitPackage split(const Bytes& package) {
  const std::size_t length = package[0] | (package[1] << 8);
  return {std::string(package.begin() + 2, package.begin() + 2 + length),
          Bytes(package.begin() + 2 + length, package.end())};
}

// Built by an independent implementation (Python: cryptography's Argon2id and AES-GCM, HKDF from
// hmac, b3sum) for the key prefix below, passphrase "correct horse battery", count 3.
constexpr const char* kKnownBlob =
    "01002000000200000001000000404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "03000000bf860a081416bcbd5e027ea4bb14c6def3f9ad228a331130a27b9204f8bc8fa8000102030405060708"
    "090a0bd0bd8916370cfac7f48abb2e855ec701428cdc04ee538da18e6fce7db3f5cd6a72";
constexpr const char* kKnownPrefix =
    "526518074de46da8ff37c212fce654a3eec2bb5fc44718b15bf2e0381a6ec028";

TEST_F(ExchangeSealTest, OpensIndependentlyBuiltBlob) {
  auto opened = open_portable_backup(from_hex(kKnownBlob), from_hex(kKnownPrefix),
                                     as_bytes("correct horse battery"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text_of(opened->plaintext), R"({"items":[1,2,3]})");
  EXPECT_EQ(opened->item_count, 3u);
  // Only the case of the last letter differs. A wrong passphrase just derives another key, so it
  // is reported as a failed decryption.
  EXPECT_EQ(open_portable_backup(from_hex(kKnownBlob), from_hex(kKnownPrefix),
                                 as_bytes("correct horse batterY"))
                .error()
                .kind,
            CryptoErrorKind::DecryptionFailed);
}

TEST_F(ExchangeSealTest, SealedTwiceOpensTwiceToTheSameItems) {
  const std::string json = R"({"entries":[{"title":"mail"}]})";
  const std::string passphrase = "a long enough passphrase";
  auto a = seal_exchange_package(as_bytes(json), 1, passphrase);
  auto b = seal_exchange_package(as_bytes(json), 1, passphrase);
  ASSERT_TRUE(a && b);
  // Payload, count and passphrase are equal, so the difference comes from values drawn afresh for
  // each sealing.
  EXPECT_NE(*a, *b);
  for (const Bytes* package : {&*a, &*b}) {
    const auto parts = split(*package);
    EXPECT_LE(parts.header.size(), 199u);
    auto key = parse_embedded_recovery_key(parts.header);
    ASSERT_TRUE(key) << key.error().message();
    // The blob is an 81-byte header, the ciphertext, which is as long as the JSON, and 28 bytes
    // for the 12-byte nonce and 16-byte tag. For these 30 bytes of JSON that makes 139.
    EXPECT_EQ(parts.blob.size(), 81 + json.size() + 28);
    auto opened = open_portable_backup(parts.blob, key->secret.bytes(), as_bytes(passphrase));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(text_of(opened->plaintext), json);
    EXPECT_EQ(opened->item_count, 1u);

    // The same package must also open in one call, which ties the steps done by hand above to what
    // open_exchange_package does.
    auto whole = open_exchange_package(*package, passphrase);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(text_of(whole->plaintext), json);
  }
}

TEST_F(ExchangeSealTest, SealingRefusals) {
  // Eleven characters written with 30 bytes: three of two bytes and eight of three.
  std::string eleven_two_byte = "\xC3\xA4\xC3\xB6\xC3\xBC";
  for (int i = 0; i < 8; ++i) eleven_two_byte += "\xE2\x82\xAC";
  ASSERT_EQ(eleven_two_byte.size(), 30u);
  // The 30-byte string is refused like the plain 11-letter one, so the minimum counts characters
  // and not bytes.
  for (const std::string& weak : {std::string("elevenchars"), eleven_two_byte, std::string()}) {
    auto r = seal_exchange_package(as_bytes("{}"), 0, weak);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ExchangeEnvelopeErrorKind::SealingFailed);
    EXPECT_EQ(r.error().message(), "sealing failed");
    // The outer error says only that sealing failed. The reason has to be read from cause.
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->kind, CryptoErrorKind::WeakPassword);
    EXPECT_EQ(r.error().cause->message(),
              "weak password: backup passphrase must be at least 12 characters");
  }
  std::string twelve_two_byte;
  for (int i = 0; i < 12; ++i) twelve_two_byte += "\xC3\xA9";
  EXPECT_TRUE(seal_exchange_package(as_bytes("{}"), 0, twelve_two_byte));

  auto empty = seal_exchange_package({}, 0, "a long enough passphrase");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().cause->message(),
            "invalid data: refusing to back up an empty secrets payload");
}

TEST_F(ExchangeSealTest, BlobChecks) {
  const std::string pass = "a long enough passphrase";
  auto package = seal_exchange_package(as_bytes("x"), 1, pass);
  ASSERT_TRUE(package);
  const auto parts = split(*package);
  auto key = parse_embedded_recovery_key(parts.header);
  ASSERT_TRUE(key);
  const auto open = [&](const Bytes& blob) {
    return open_portable_backup(blob, key->secret.bytes(), as_bytes(pass));
  };

  // One byte below the minimum of 81 + 28 = 109. The filling value 1 is also a valid version, so
  // the length alone is at fault.
  EXPECT_EQ(open(Bytes(108, 1)).error().message(), "invalid data: backup blob too short");
  Bytes v2 = parts.blob;
  v2[0] = 2;
  EXPECT_EQ(open(v2).error().message(), "unsupported version: 2");
  struct Bound {
    // The offsets point at the stored Argon2id parameters: 1 is the memory in KiB, 5 the
    // iterations and 9 the parallelism.
    std::size_t offset;
    std::uint32_t value;
  } bounds[] = {{1, 524288}, {1, 8191}, {5, 0}, {5, 17}, {9, 0}, {9, 17}};
  for (const auto& b : bounds) {
    Bytes bad = parts.blob;
    // Writes the value in little-endian order, as the header stores it: 8191 becomes FF 1F 00 00.
    for (int i = 0; i < 4; ++i) bad[b.offset + i] = static_cast<std::uint8_t>(b.value >> (8 * i));
    EXPECT_EQ(open(bad).error().message(), "invalid data: backup Argon2 parameters out of bounds")
        << b.offset << "=" << b.value;
  }
  // Every header field is authenticated: the count, the digest, the salt.
  for (std::size_t at : {std::size_t{45}, std::size_t{49}, std::size_t{13}, std::size_t{90},
                         parts.blob.size() - 1}) {
    Bytes bad = parts.blob;
    // Offset 45 is the count, 49 the start of the digest and 13 the start of the salt. Offset 90
    // lies behind the 81-byte header in the sealed body, and the last byte belongs to the tag.
    bad[at] ^= 0x01;
    EXPECT_EQ(open(bad).error().kind, CryptoErrorKind::DecryptionFailed) << at;
  }
}

TEST_F(ExchangeSealTest, EmptyPlaintextBlobOpensAndDigestIsChecked) {
  // The sealer refuses empty payloads, but the reader accepts the shortest blob (109 bytes).
  const Bytes prefix(32, 9), salt(32, 3);
  // These values must equal the ones build writes into the header, because the reader derives its
  // key from the header.
  const Argon2idParams cost{
      .output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1};
  auto key = derive_portable_backup_key(prefix, as_bytes("pass"), salt, cost);
  ASSERT_TRUE(key);
  const auto build = [&](ByteView plaintext, ByteView digest) {
    // Version 1, then memory, iterations and parallelism as four-byte little-endian numbers: 00 20
    // 00 00 is 8192. Salt, count and digest follow, which gives 1 + 12 + 32 + 4 + 32 = 81 bytes.
    Bytes header = {1, 0x00, 0x20, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    header.insert(header.end(), salt.begin(), salt.end());
    header.insert(header.end(), {5, 0, 0, 0});
    header.insert(header.end(), digest.begin(), digest.end());
    // The header is the associated data, so it must be complete before this call and the body may
    // only be appended after it.
    auto body = aes256gcm_seal(key->bytes(), plaintext, header);
    header.insert(header.end(), body->begin(), body->end());
    return header;
  };
  const Bytes empty_blob = build({}, blake3_hash({}));
  ASSERT_EQ(empty_blob.size(), 109u);
  // The four-letter passphrase works here because the minimum of 12 characters is a rule of the
  // sealer, not of the reader.
  auto opened = open_portable_backup(empty_blob, prefix, as_bytes("pass"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_EQ(opened->item_count, 5u);

  // A body that authenticates against a wrong stored digest fails the integrity check.
  const Bytes wrong_digest = build(as_bytes("abc"), blake3_hash(as_bytes("abd")));
  EXPECT_EQ(open_portable_backup(wrong_digest, prefix, as_bytes("pass")).error().message(),
            "decryption failed: backup integrity hash mismatch");
}

TEST_F(ExchangeSealTest, ChangedHeaderWordsNoLongerOpen) {
  const std::string pass = "a long enough passphrase";
  auto package = seal_exchange_package(as_bytes("{\"a\":1}"), 1, pass);
  ASSERT_TRUE(package);
  const auto parts = split(*package);
  auto key = parse_embedded_recovery_key(parts.header);
  ASSERT_TRUE(key);

  // Move the first word's digit, or swap the first word for another list word.
  auto first = key->entries[0];
  auto moved = key->entries;
  // The new position always differs from the old one: 0 becomes 1 and anything else becomes 0.
  moved[0].position = first.position == 0 ? 1 : 0;
  auto swapped = key->entries;
  swapped[0].word = vk::memory::SecretString(first.word.view() == "zoo" ? "abandon" : "zoo");
  // The old position may not fit a shorter word such as "zoo"; 0 fits a word of any length.
  swapped[0].position = 0;
  for (const auto* entries : {&moved, &swapped}) {
    const auto header = embedded_recovery_key_text(*entries);
    // The length prefix is built again, since a swapped word can change the length of the text.
    Bytes altered = {static_cast<std::uint8_t>(header.size()),
                     static_cast<std::uint8_t>(header.size() >> 8)};
    altered.insert(altered.end(), header.view().begin(), header.view().end());
    altered.insert(altered.end(), parts.blob.begin(), parts.blob.end());
    auto r = open_exchange_package(altered, pass);
    ASSERT_FALSE(r);
    // The altered words still parse as a key, otherwise the kind would be KeyUnusable. They yield
    // a different key, which is noticed only when the blob fails to decrypt.
    EXPECT_EQ(r.error().kind, ExchangeEnvelopeErrorKind::OpeningFailed);
    EXPECT_EQ(r.error().cause->kind, CryptoErrorKind::DecryptionFailed);
  }
}

TEST_F(ExchangeSealTest, PackageReaderErrors) {
  const std::string pass = "a long enough passphrase";
  auto package = seal_exchange_package(as_bytes("{}"), 0, pass);
  ASSERT_TRUE(package);
  const std::size_t header_length = (*package)[0] | ((*package)[1] << 8);

  Bytes not_utf8 = *package;
  // Offset 2 is the first byte of the header text, and 0xFF cannot occur anywhere in UTF-8.
  not_utf8[2] = 0xFF;
  Bytes unusable = *package;
  unusable[2 + header_length - 1] = '!';  // the last word loses its last letter or digit
  // Ends one byte before the header does, so the length prefix promises more than is there.
  Bytes truncated(package->begin(), package->begin() + 2 + header_length - 1);
  struct Case {
    Bytes package;
    ExchangeEnvelopeErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, ExchangeEnvelopeErrorKind::Truncated, "envelope is truncated"},
      {{7}, ExchangeEnvelopeErrorKind::Truncated, "envelope is truncated"},
      {truncated, ExchangeEnvelopeErrorKind::Truncated, "envelope is truncated"},
      {not_utf8, ExchangeEnvelopeErrorKind::KeyNotUtf8, "embedded recovery key is not valid UTF-8"},
      {unusable, ExchangeEnvelopeErrorKind::KeyUnusable, "embedded recovery key is unusable"},
  };
  for (const auto& c : cases) {
    auto r = open_exchange_package(c.package, pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto wrong = open_exchange_package(*package, "another long passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "opening failed");  // the cause stays out of the text

  // Over the budget after opening.
  const std::string big(196609, 'x');
  // Sealing accepts a payload one byte over the budget of 192 * 1024 = 196608. The limit is
  // enforced when the package is opened.
  auto large = seal_exchange_package(as_bytes(big), 1, pass);
  ASSERT_TRUE(large);
  auto too_large = open_exchange_package(*large, pass);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "payload is 196609 bytes, the budget is 196608");

  std::string sink = "Export failed: ";
  // The text is appended, so what the caller already wrote to sink stays in front.
  format_exchange_envelope_error({ExchangeEnvelopeErrorKind::PayloadTooLarge, 200000, std::nullopt},
                                 sink);
  EXPECT_EQ(sink, "Export failed: payload is 200000 bytes, the budget is 196608");
}

// The shipped cost (256 MiB, 8 passes; twice when sealing, once when opening).
TEST(ExchangeSealRealCostTest, ShippedParameters) {
  const std::string pass = "a long enough passphrase";
  auto package = seal_exchange_package(as_bytes("{\"n\":2}"), 2, pass);
  ASSERT_TRUE(package) << package.error().message();
  const auto parts = split(*package);
  // The first 13 bytes are the version and three little-endian numbers: 00 00 04 00 is 262144 KiB,
  // or 256 MiB, followed by 8 iterations and a parallelism of 4.
  EXPECT_EQ(to_hex(Bytes(parts.blob.begin(), parts.blob.begin() + 13)),
            "01"
            "00000400"
            "08000000"
            "04000000");
  auto opened = open_exchange_package(*package, pass);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text_of(opened->plaintext), "{\"n\":2}");
  EXPECT_EQ(opened->item_count, 2u);
}

}  // namespace
}  // namespace vk::crypto
