#include "vk/crypto/hydra.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::to_hex;

// Cheap Argon2id costs: the blob carries its parameters, so tests may choose them.
const Argon2idParams kLowParams{
    .output_length = 32, .memory_kib = 64, .iterations = 1, .parallelism = 1};
const std::vector<std::uint8_t> kSalt(32, 0x5A);

std::string hex_of(const SecretBuffer& buffer) {
  return to_hex({buffer.bytes().begin(), buffer.bytes().end()});
}

Bytes blob_header(std::uint8_t version, std::uint32_t memory_kib) {
  Bytes out{version};
  for (std::uint32_t v : {memory_kib, 1u, 1u, 32u}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

void append_section(Bytes& out, std::size_t length, std::uint8_t fill) {
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.insert(out.end(), length, fill);
}

class HydraBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wrap_key = argon2id_derive(as_bytes("correct horse"), kSalt, kLowParams);
    ASSERT_TRUE(wrap_key.has_value()) << wrap_key.error().message();
    auto generated = generate_hydra_keypair(std::move(*wrap_key));
    ASSERT_TRUE(generated.has_value()) << generated.error().message();
    pair_ = std::move(*generated);
    auto sealed = seal_hydra_secret_keys(pair_, kLowParams);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    stored_ = write_hydra_key_blob(*sealed);
  }

  HydraKeypair pair_;
  Bytes stored_;
};

TEST_F(HydraBlobTest, WrittenBlobParsesBackAndOpensWithThePassword) {
  ASSERT_EQ(stored_.size(), 12305u);
  EXPECT_EQ(pair_.ml_kem_public_key.size(), kMlKem1024EncapsulationKeySize);
  EXPECT_EQ(pair_.ml_kem_secret_key.size(), kMlKem1024DecapsulationKeySize);
  EXPECT_EQ(pair_.ml_dsa_public_key.size(), kMlDsa87PublicKeySize);
  EXPECT_EQ(pair_.ml_dsa_secret_key.size(), kMlDsa87SecretKeySize);

  auto parsed = parse_hydra_key_blob(stored_);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->version, 2);
  EXPECT_EQ(parsed->params.memory_kib, kLowParams.memory_kib);
  EXPECT_EQ(parsed->params.iterations, kLowParams.iterations);
  EXPECT_EQ(parsed->params.parallelism, kLowParams.parallelism);
  EXPECT_EQ(parsed->params.output_length, kLowParams.output_length);
  // Public keys are readable without any secret.
  EXPECT_EQ(parsed->ml_kem_public_key, pair_.ml_kem_public_key);
  EXPECT_EQ(parsed->ml_dsa_public_key, pair_.ml_dsa_public_key);
  EXPECT_EQ(parsed->sealed_ml_kem_secret_key.size(), 3196u);
  EXPECT_EQ(parsed->sealed_ml_dsa_secret_key.size(), 4924u);
  EXPECT_EQ(write_hydra_key_blob(*parsed), stored_);

  auto opened = open_hydra_secret_keys(*parsed, as_bytes("correct horse"), kSalt);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(hex_of(opened->ml_kem_secret_key), hex_of(pair_.ml_kem_secret_key));
  EXPECT_EQ(hex_of(opened->ml_dsa_secret_key), hex_of(pair_.ml_dsa_secret_key));
  EXPECT_EQ(hex_of(opened->wrap_key), hex_of(pair_.wrap_key));
  EXPECT_EQ(opened->ml_kem_public_key, pair_.ml_kem_public_key);
  EXPECT_EQ(opened->ml_dsa_public_key, pair_.ml_dsa_public_key);
}

TEST_F(HydraBlobTest, WrongPasswordSaltOrParametersFailAuthentication) {
  auto parsed = parse_hydra_key_blob(stored_);
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::uint8_t> other_salt(32, 0x5B);
  auto wrong_password = open_hydra_secret_keys(*parsed, as_bytes("correct horsE"), kSalt);
  ASSERT_FALSE(wrong_password.has_value());
  EXPECT_EQ(wrong_password.error().kind, CryptoErrorKind::DecryptionFailed);

  auto wrong_salt = open_hydra_secret_keys(*parsed, as_bytes("correct horse"), other_salt);
  ASSERT_FALSE(wrong_salt.has_value());
  EXPECT_EQ(wrong_salt.error().kind, CryptoErrorKind::DecryptionFailed);

  // A stored parameter changed on disk derives another wrap key.
  Bytes altered = stored_;
  altered[5] = 2;  // iterations 1 -> 2
  auto reparsed = parse_hydra_key_blob(altered);
  ASSERT_TRUE(reparsed.has_value());
  auto wrong_params = open_hydra_secret_keys(*reparsed, as_bytes("correct horse"), kSalt);
  ASSERT_FALSE(wrong_params.has_value());
  EXPECT_EQ(wrong_params.error().kind, CryptoErrorKind::DecryptionFailed);
}

// Every cut of a real blob is refused with one of the reader's texts, never read past its end.
TEST_F(HydraBlobTest, EveryTruncationIsRefused) {
  for (std::size_t length = 0; length < stored_.size(); ++length) {
    auto parsed = parse_hydra_key_blob(ByteView(stored_).first(length));
    ASSERT_FALSE(parsed.has_value()) << length;
    const std::string message = parsed.error().message();
    if (length < 25) {
      EXPECT_EQ(message, "invalid data: hydra key blob too short") << length;
    } else {
      EXPECT_TRUE(message == "invalid data: truncated key blob" ||
                  message == "invalid data: truncated key data")
          << length << ": " << message;
    }
  }
}

// The sealed sections are plain ChaCha20-Poly1305 blobs under the wrap key with fixed associated
// data, which other readers of the container rely on.
TEST_F(HydraBlobTest, SealedSectionsAreBoundToTheirRole) {
  auto parsed = parse_hydra_key_blob(stored_);
  ASSERT_TRUE(parsed.has_value());
  auto kem = chacha20poly1305_open(pair_.wrap_key.bytes(), parsed->sealed_ml_kem_secret_key,
                                   as_bytes("EIYKO_LSE_MB_J7"));
  ASSERT_TRUE(kem.has_value());
  EXPECT_EQ(hex_of(*kem), hex_of(pair_.ml_kem_secret_key));
  auto dsa = chacha20poly1305_open(pair_.wrap_key.bytes(), parsed->sealed_ml_dsa_secret_key,
                                   as_bytes("PIETL_CMU_XM_G7"));
  ASSERT_TRUE(dsa.has_value());
  EXPECT_EQ(hex_of(*dsa), hex_of(pair_.ml_dsa_secret_key));

  // Swapping the two sealed keys must not open.
  std::swap(parsed->sealed_ml_kem_secret_key, parsed->sealed_ml_dsa_secret_key);
  auto swapped = open_hydra_secret_keys(*parsed, as_bytes("correct horse"), kSalt);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind, CryptoErrorKind::DecryptionFailed);
}

TEST(HydraKeyBlob, SealRefusesBadParametersAndWrapKeys) {
  auto pair = generate_hydra_keypair(vk::memory::alloc_secret_buffer(32));
  ASSERT_TRUE(pair.has_value());
  Argon2idParams bad = kLowParams;
  bad.memory_kib = 0;
  auto refused = seal_hydra_secret_keys(*pair, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid data: argon2 memory_kib out of bounds: 0");

  pair->wrap_key = vk::memory::alloc_secret_buffer(31);
  auto short_key = seal_hydra_secret_keys(*pair, kLowParams);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().kind, CryptoErrorKind::InvalidKeyLength);
  EXPECT_EQ(short_key.error().got, 31u);
}

TEST(HydraKeyBlob, GeneratedPairsAreFresh) {
  auto a = generate_ml_kem_1024();
  auto b = generate_ml_kem_1024();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->encapsulation_key, b->encapsulation_key);
  auto c = generate_ml_dsa_87();
  auto d = generate_ml_dsa_87();
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_EQ(c->public_key.size(), kMlDsa87PublicKeySize);
  EXPECT_EQ(c->secret_key.size(), kMlDsa87SecretKeySize);
  EXPECT_NE(c->public_key, d->public_key);
}

TEST(HydraKeyBlob, ParserBoundsAndTruncation) {
  Bytes empty_sections = blob_header(2, 64);
  for (int i = 0; i < 4; ++i) append_section(empty_sections, 0, 0);
  ASSERT_EQ(empty_sections.size(), 25u);

  Bytes three_sections = blob_header(2, 64);
  append_section(three_sections, 3, 0xA1);
  append_section(three_sections, 2, 0xA2);
  append_section(three_sections, 4, 0xA3);
  append_section(three_sections, 1, 0xA4);
  // 17 + (2+3) + (2+2) = 26: section 3's length field starts at offset 26.
  const Bytes cut_in_length(three_sections.begin(), three_sections.begin() + 27);
  const Bytes cut_in_data(three_sections.begin(), three_sections.begin() + 30);

  struct Case {
    const char* name;
    Bytes stored;
    std::string message;
  };
  const Case cases[] = {
      {"24 bytes", Bytes(empty_sections.begin(), empty_sections.end() - 1),
       "invalid data: hydra key blob too short"},
      {"version 1",
       [&] {
         Bytes b = empty_sections;
         b[0] = 1;
         return b;
       }(),
       "unsupported version: 1"},
      {"memory 0",
       [&] {
         Bytes b = blob_header(2, 0);
         b.resize(40, 0);
         return b;
       }(),
       "invalid data: argon2 memory_kib out of bounds: 0"},
      // The parameters are checked before any section: these sections announce more than is there.
      {"memory 0 before sections",
       [&] {
         Bytes b = blob_header(2, 0);
         append_section(b, 0xFFFF, 0);
         b.resize(25);
         return b;
       }(),
       "invalid data: argon2 memory_kib out of bounds: 0"},
      {"cut in section 3 length", cut_in_length, "invalid data: truncated key blob"},
      {"cut in section 3 data", cut_in_data, "invalid data: truncated key data"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hydra_key_blob(c.stored);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }

  auto parsed_empty = parse_hydra_key_blob(empty_sections);
  ASSERT_TRUE(parsed_empty.has_value()) << parsed_empty.error().message();
  EXPECT_TRUE(parsed_empty->ml_kem_public_key.empty());
  EXPECT_TRUE(parsed_empty->sealed_ml_kem_secret_key.empty());
  EXPECT_TRUE(parsed_empty->ml_dsa_public_key.empty());
  EXPECT_TRUE(parsed_empty->sealed_ml_dsa_secret_key.empty());

  // Sections of any length are taken as they are; trailing bytes are ignored.
  Bytes with_trailer = three_sections;
  with_trailer.insert(with_trailer.end(), {9, 9, 9});
  auto parsed = parse_hydra_key_blob(with_trailer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->ml_kem_public_key, Bytes(3, 0xA1));
  EXPECT_EQ(parsed->sealed_ml_kem_secret_key, Bytes(2, 0xA2));
  EXPECT_EQ(parsed->ml_dsa_public_key, Bytes(4, 0xA3));
  EXPECT_EQ(parsed->sealed_ml_dsa_secret_key, Bytes(1, 0xA4));
  EXPECT_EQ(write_hydra_key_blob(*parsed), three_sections);

  // A blob whose sealed sections are too short to be cipher blobs fails cleanly on open.
  auto opened = open_hydra_secret_keys(*parsed, as_bytes("pw"), kSalt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, CryptoErrorKind::InvalidCiphertext);
}

// Each parameter has its own offset: values that differ per field pin the layout on both sides.
TEST(HydraKeyBlob, HeaderFieldsSitAtTheirOffsets) {
  const HydraKeyBlob blob{
      .params = {.output_length = 48, .memory_kib = 0x00012345, .iterations = 7, .parallelism = 3}};
  const Bytes written = write_hydra_key_blob(blob);
  const Bytes expected_header = {2,  0x45, 0x23, 0x01, 0, 7, 0, 0, 0, 3, 0, 0, 0,
                                 48, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(written, expected_header);

  auto parsed = parse_hydra_key_blob(expected_header);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->params.memory_kib, 0x00012345u);
  EXPECT_EQ(parsed->params.iterations, 7u);
  EXPECT_EQ(parsed->params.parallelism, 3u);
  EXPECT_EQ(parsed->params.output_length, 48u);

  // output_length is read as a full u32: a high byte set puts it out of bounds.
  Bytes wide = expected_header;
  wide[16] = 1;
  auto refused = parse_hydra_key_blob(wide);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid data: argon2 output_length out of bounds: 16777264");
}

// ---- Recovery blob and payload ----------------------------------------------------------------

Bytes recovery_blob_bytes(std::uint8_t mode, std::uint32_t announced, std::size_t present) {
  Bytes out{mode};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(announced >> (8 * i)));
  out.insert(out.end(), present, 0x33);
  return out;
}

TEST(RecoveryBlob, ParserBounds) {
  struct Case {
    const char* name;
    Bytes stored;
    std::string message;
  };
  const Case cases[] = {
      {"4 bytes", Bytes{1, 1, 0, 0}, "invalid data: recovery blob too short"},
      {"n = 0", recovery_blob_bytes(1, 0, 0), "invalid data: recovery blob length out of bounds"},
      {"n = 65537", recovery_blob_bytes(1, 65537, 65537),
       "invalid data: recovery blob length out of bounds"},
      {"n = 10 in 12 bytes", recovery_blob_bytes(1, 10, 7),
       "invalid data: recovery blob truncated"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_recovery_blob(c.stored);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }

  // The largest payload is accepted, any mode is kept for the opener, trailing bytes are ignored.
  Bytes largest = recovery_blob_bytes(7, 65536, 65536 + 4);
  auto parsed = parse_recovery_blob(largest);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->mode, 7);
  EXPECT_EQ(parsed->data.size(), 65536u);
}

TEST(RecoveryBlob, PayloadSealsAndOpensUnderItsKeyMaterialOnly) {
  const std::vector<std::uint8_t> entropy(32, 0xE7);
  const std::vector<std::uint8_t> material(32, 0x42);
  auto sealed = seal_recovery_payload(entropy, material);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->mode, 1);
  EXPECT_EQ(sealed->data.size(), 12u + 32u + 16u);

  // Through the stored form the container keeps.
  Bytes stored =
      recovery_blob_bytes(sealed->mode, static_cast<std::uint32_t>(sealed->data.size()), 0);
  stored.insert(stored.end(), sealed->data.begin(), sealed->data.end());
  auto parsed = parse_recovery_blob(stored);
  ASSERT_TRUE(parsed.has_value());
  auto opened = open_recovery_payload(*parsed, material);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(hex_of(*opened), to_hex(entropy));

  // The construction: BLAKE3 key derivation and AES-256-GCM, both under the same label.
  auto key = blake3_derive_key(material, "VORNAKITE_RECOVERY_ENCRYPT_V1");
  ASSERT_TRUE(key.has_value());
  auto direct =
      aes256gcm_open(key->bytes(), sealed->data, as_bytes("VORNAKITE_RECOVERY_ENCRYPT_V1"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(hex_of(*direct), to_hex(entropy));

  const std::vector<std::uint8_t> other(32, 0x43);
  auto wrong = open_recovery_payload(*sealed, other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, CryptoErrorKind::DecryptionFailed);

  RecoveryBlob mode2 = *sealed;
  mode2.mode = 2;
  auto unsupported = open_recovery_payload(mode2, material);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported version: 2");
}

}  // namespace
}  // namespace vk::crypto
