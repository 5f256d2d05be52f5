#include "vk/auth/backup_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vk/test/temp_dir.hpp"

namespace vk::auth {
namespace {

namespace crypto = vk::crypto;
using crypto::Bytes;
using crypto::CryptoErrorKind;
using vk::test::from_hex;

constexpr crypto::Argon2idParams kLowCost{
    .output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1};

std::string text_of(const vk::memory::SecretBuffer& b) {
  return std::string(b.view());
}

// Sealing at the lowest cost the reader accepts keeps these tests fast; one test runs the shipped
// cost.
class BackupBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_backup_seal_cost(kLowCost); }
  void TearDown() override { testing::set_backup_seal_cost(std::nullopt); }
};

// Built by an independent implementation (Python: cryptography's Argon2id, ChaCha20-Poly1305 and
// AES-GCM, HKDF from hmac, b3sum) with memory 8192 KiB, 2 passes, 1 lane.
constexpr const char* kMasterBundle =
    "0100002000000200000001000000606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e"
    "7f3c000000da4ac9a3e1aa907387d7e35ee52d1f6d08c6f8444618c55ff639662505256b150101010101010101"
    "01010101e2c9d2229cfb2c7b1e346fe36412ebdf09d540cc2840fd14c7a5e8fd8d39a66904467f88dc37c7b20b"
    "13b84621bc0eb4020202020202020202020202e4b36fb75a94f3fb8899a4db4ea97bfbf96cc96e2ca2c7183b77"
    "b904a9fc68f4";
constexpr const char* kPhraseBundle =
    "0100002000000200000001000000606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e"
    "7f3c0000000014d164b4c2c8d8624aeae7cb5b9bed1fc4d2fad7291a03af181ea8b8b0721d0101010101010101"
    "0101010150dcc64be1d27548feb52eda6478212d66c1db8230321b8c9191012380fb9b6eb0645e2a3d73514e3f"
    "0e90e8324d2046020202020202020202020202f9ba6ea24c83f3fb8899a4db4ea97bfbb003a743a19c7873d66e"
    "227a057ee8be";

Bytes master_phrase() {
  Bytes m(16);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Lays out a bundle by hand, so that tests can set fields the sealers never write.
struct Layout {
  std::uint8_t flags = 0;
  Bytes hardware_wrap;
  std::optional<Bytes> digest;  // default: BLAKE3 of the plaintext
  Bytes wrapped_key = Bytes(32, 0x44);
};

Bytes lay_out(const Layout& l, const Bytes& kek, const Bytes& salt, const std::string& plaintext) {
  const Bytes data_key(32, 0x44);
  auto wrap = crypto::chacha20poly1305_seal(
      kek, l.wrapped_key, crypto::as_bytes("vornakite.login-stego-backup.wrap.v1"));
  Bytes b = {1, l.flags, 0x00, 0x20, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  b.insert(b.end(), salt.begin(), salt.end());
  b.insert(b.end(), {static_cast<std::uint8_t>(wrap->size()), 0,
                     static_cast<std::uint8_t>(l.hardware_wrap.size()), 0});
  const auto digest = l.digest ? *l.digest : [&] {
    const auto d = crypto::blake3_hash(crypto::as_bytes(plaintext));
    return Bytes(d.begin(), d.end());
  }();
  b.insert(b.end(), digest.begin(), digest.end());
  b.insert(b.end(), wrap->begin(), wrap->end());
  b.insert(b.end(), l.hardware_wrap.begin(), l.hardware_wrap.end());
  auto payload_key = crypto::hkdf_sha512_32(
      data_key, std::nullopt, crypto::as_bytes("vornakite.login-stego-backup.data.v1"));
  auto body = crypto::aes256gcm_seal(payload_key->bytes(), crypto::as_bytes(plaintext), b);
  b.insert(b.end(), body->begin(), body->end());
  return b;
}

TEST_F(BackupBundleTest, OpensIndependentlyBuiltBundles) {
  auto master = open_login_backup_with_master_phrase(from_hex(kMasterBundle), master_phrase());
  ASSERT_TRUE(master) << master.error().message();
  EXPECT_EQ(text_of(*master), "master plaintext");

  // The phrase bundle was sealed under the canonical text; any spelling of it opens it.
  for (const char* typed : {"Abandon-Ability-123456-Able-Zoo", "abandon ability 123456 able zoo",
                            " ABANDON\xE2\x80\x94"
                            "ability-123456 able-zoo\n"}) {
    auto opened = open_login_backup_with_phrase(from_hex(kPhraseBundle), typed);
    ASSERT_TRUE(opened) << typed << ": " << opened.error().message();
    EXPECT_EQ(text_of(*opened), "phrase plaintext");
  }

  EXPECT_EQ(
      open_login_backup_with_phrase(from_hex(kPhraseBundle), "Abandon-Ability-123457-Able-Zoo")
          .error()
          .kind,
      CryptoErrorKind::DecryptionFailed);
  EXPECT_EQ(open_login_backup_with_phrase(from_hex(kPhraseBundle), "Abandon-Ability-Able-Zoo")
                .error()
                .message(),
            "invalid data: passphrase needs exactly 4 words and one digit block, found 4 tokens");
  Bytes wrong = master_phrase();
  wrong[15] ^= 1;
  EXPECT_EQ(open_login_backup_with_master_phrase(from_hex(kMasterBundle), wrong).error().kind,
            CryptoErrorKind::DecryptionFailed);
}

TEST_F(BackupBundleTest, ParserChecks) {
  const Bytes good = from_hex(kMasterBundle);  // P = 60, H = 0
  ASSERT_TRUE(parse_login_backup_bundle(good));
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bundle;
    std::string message;
  } cases[] = {
      {"109 bytes", Bytes(109, 1), "invalid data: backup bundle too short"},
      {"version 2", with(0, {2}), "unsupported version: 2"},
      {"memory 8191", with(2, {0xFF, 0x1F, 0, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"memory 262145", with(2, {0x01, 0x00, 0x04, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"iterations 0", with(6, {0, 0, 0, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"iterations 17", with(6, {17, 0, 0, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"parallelism 17", with(10, {17, 0, 0, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"parallelism 0", with(10, {0, 0, 0, 0}),
       "invalid data: backup Argon2 parameters out of bounds"},
      {"P 31", with(46, {31, 0}), "invalid data: backup phrase-wrap length invalid"},
      {"P 257", with(46, {0x01, 0x01}), "invalid data: backup phrase-wrap length invalid"},
      {"flags 0, H 5", with(48, {5, 0}), "invalid data: backup hw-wrap length without flag"},
      {"flags 1, H 0", with(1, {1}), "invalid data: backup hw-wrap length invalid"},
      {"flags 1, H 257", with(1, {1}), ""},
      {"one byte short", Bytes(good.begin(), good.begin() + 110 + 60 - 1),
       "invalid data: backup bundle truncated"},
  };
  cases[std::size(cases) - 2].bundle[48] = 0x01;  // H = 257
  cases[std::size(cases) - 2].bundle[49] = 0x01;
  cases[std::size(cases) - 2].message = "invalid data: backup hw-wrap length invalid";
  for (const auto& c : cases) {
    auto parsed = parse_login_backup_bundle(c.bundle);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }
  // Flag bits other than bit 0 are ignored by the parser (and authenticated by the body).
  auto other_flag = parse_login_backup_bundle(with(1, {2}));
  ASSERT_TRUE(other_flag);
  EXPECT_FALSE(other_flag->hardware_wrap);
  EXPECT_EQ(other_flag->header_length, 142u);
  EXPECT_EQ(other_flag->params.memory_kib, 8192u);
  EXPECT_EQ(other_flag->params.iterations, 2u);
  EXPECT_EQ(other_flag->params.output_length, 32u);
  EXPECT_TRUE(parse_login_backup_bundle(Bytes(good.begin(), good.begin() + 110 + 60)));
}

TEST_F(BackupBundleTest, EveryHeaderByteIsAuthenticated) {
  const Bytes good = from_hex(kMasterBundle);
  struct Change {
    std::string name;
    std::size_t at;
    std::uint8_t value;
  } changes[] = {
      {"flag bit 1", 1, 0x02},
      {"digest", 50, 0x00},
      {"salt", 14, 0x00},
      {"phrase wrap", 100, 0x00},
      {"body", good.size() - 1, 0x00},
  };
  for (const auto& c : changes) {
    Bytes b = good;
    b[c.at] = b[c.at] == c.value ? static_cast<std::uint8_t>(c.value + 1) : c.value;
    auto opened = open_login_backup_with_master_phrase(b, master_phrase());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::DecryptionFailed) << c.name;
    EXPECT_NE(opened.error().message(), "decryption failed: backup integrity hash mismatch")
        << c.name;
  }
}

TEST_F(BackupBundleTest, HardwareWrapIsCoveredButNeverOpened) {
  const Bytes kek(32, 0x21), salt(32, 0x22);
  Layout layout;
  layout.flags = 1;
  layout.hardware_wrap = Bytes(32, 0x5C);
  const Bytes bundle = lay_out(layout, kek, salt, "with hardware wrap");
  auto parsed = parse_login_backup_bundle(bundle);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(parsed->hardware_wrap);
  EXPECT_EQ(parsed->hardware_wrap->size(), 32u);
  auto opened = open_login_backup_bundle(*parsed, kek);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(text_of(*opened), "with hardware wrap");

  Bytes altered = bundle;
  altered[82 + 60 + 5] ^= 1;
  auto reparsed = parse_login_backup_bundle(altered);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(open_login_backup_bundle(*reparsed, kek).error().kind,
            CryptoErrorKind::DecryptionFailed);
}

TEST_F(BackupBundleTest, OpenerChecksKeyLengthAndDigest) {
  const Bytes kek(32, 0x31), salt(32, 0x32);
  Layout short_key;
  short_key.wrapped_key = Bytes(31, 0x44);
  const Bytes short_key_bundle = lay_out(short_key, kek, salt, "x");
  auto parsed = parse_login_backup_bundle(short_key_bundle);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(open_login_backup_bundle(*parsed, kek).error().message(),
            "invalid ciphertext: unwrapped backup data key has unexpected length");

  // A body sealed against a header whose digest is wrong authenticates, then fails the digest.
  Layout wrong_digest;
  wrong_digest.digest = Bytes(32, 0xD1);
  const Bytes bundle = lay_out(wrong_digest, kek, salt, "y");
  auto parsed2 = parse_login_backup_bundle(bundle);
  ASSERT_TRUE(parsed2);
  EXPECT_EQ(open_login_backup_bundle(*parsed2, kek).error().message(),
            "decryption failed: backup integrity hash mismatch");
}

TEST_F(BackupBundleTest, SealAndOpen) {
  const Bytes kek(32, 0x41), salt(32, 0x42), data_key(32, 0x43);
  const std::string plaintext = "payload bytes";
  auto bundle = seal_login_backup(crypto::as_bytes(plaintext), kLowCost, salt, data_key, kek);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 82 + 60 + plaintext.size() + 28);
  auto parsed = parse_login_backup_bundle(*bundle);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Bytes(parsed->salt.begin(), parsed->salt.end()), salt);
  auto opened = open_login_backup_bundle(*parsed, kek);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), plaintext);
  EXPECT_EQ(seal_login_backup(crypto::as_bytes(plaintext), kLowCost, salt, Bytes(31, 1), kek)
                .error()
                .message(),
            "invalid key length: expected 32, got 31");
  EXPECT_EQ(seal_login_backup(crypto::as_bytes(plaintext), kLowCost, salt, data_key, Bytes(16, 1))
                .error()
                .kind,
            CryptoErrorKind::InvalidKeyLength);

  // The phrase path: a KEK from the typed passphrase opens what its canonical form sealed.
  auto phrase_kek = derive_backup_phrase_kek("Hotel-Tiger-424242-Abend-Affe", salt, kLowCost);
  ASSERT_TRUE(phrase_kek);
  auto phrase_bundle =
      seal_login_backup(crypto::as_bytes(plaintext), kLowCost, salt, data_key, phrase_kek->bytes());
  ASSERT_TRUE(phrase_bundle);
  auto by_phrase = open_login_backup_with_phrase(*phrase_bundle, "hotel tiger 424242 abend affe");
  ASSERT_TRUE(by_phrase) << by_phrase.error().message();
  EXPECT_EQ(text_of(*by_phrase), plaintext);
}

TEST_F(BackupBundleTest, MasterPhraseSealer) {
  const std::string plaintext = "vault backup";
  auto a = seal_login_backup_with_master_phrase(crypto::as_bytes(plaintext), master_phrase());
  auto b = seal_login_backup_with_master_phrase(crypto::as_bytes(plaintext), master_phrase());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh salt, data key and nonces
  for (const Bytes* bundle : {&*a, &*b}) {
    EXPECT_EQ(bundle->size(), 82 + 60 + plaintext.size() + 28);
    auto opened = open_login_backup_with_master_phrase(*bundle, master_phrase());
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), plaintext);
  }

  struct Case {
    std::size_t size;
    std::string message;
  } cases[] = {
      {0, "backup bundle create (master): invalid data: refusing to back up an empty payload"},
      {8388609,
       "backup bundle create (master): invalid data: backup payload 8388609 exceeds maximum "
       "8388608"},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.size, 0x61);
    auto r = seal_login_backup_with_master_phrase(payload, master_phrase());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthErrorKind::CryptoError);
    EXPECT_EQ(r.error().detail, c.message);
  }
}

TEST_F(BackupBundleTest, PayloadOpenerDecodesOrReportsWhichStepFailed) {
  BackupPayloadV1 payload;
  payload.auto_lock_minutes = 7;
  payload.carrier_move = CarrierMoveMaterialV1{};
  payload.carrier_move->qr_factor.fill(0x3F);
  auto encoded = encode_backup_payload(payload);
  ASSERT_TRUE(encoded);
  auto bundle = seal_login_backup_with_master_phrase(encoded->bytes(), master_phrase());
  ASSERT_TRUE(bundle);
  auto opened = open_backup_payload_with_master_phrase(*bundle, master_phrase());
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_EQ(*opened, payload);

  Bytes wrong = master_phrase();
  wrong[0] ^= 1;
  auto bad_phrase = open_backup_payload_with_master_phrase(*bundle, wrong);
  ASSERT_FALSE(bad_phrase);
  EXPECT_EQ(bad_phrase.error().kind, AuthErrorKind::CryptoError);
  EXPECT_EQ(bad_phrase.error().detail.rfind("backup open (master): decryption failed: ", 0), 0u);

  auto not_a_payload =
      seal_login_backup_with_master_phrase(crypto::as_bytes("\x80"), master_phrase());
  ASSERT_TRUE(not_a_payload);
  auto undecodable = open_backup_payload_with_master_phrase(*not_a_payload, master_phrase());
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().detail, "backup payload decode: missing field `schema_version`");
}

// The shipped cost: 256 MiB and 8 passes, twice when sealing (self-check) and once when opening.
TEST(BackupBundleRealCostTest, ShippedParameters) {
  const std::string plaintext = "shipped cost";
  auto bundle = seal_login_backup_with_master_phrase(crypto::as_bytes(plaintext), master_phrase());
  ASSERT_TRUE(bundle) << bundle.error().diagnostic();
  auto parsed = parse_login_backup_bundle(*bundle);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->params.memory_kib, 262144u);
  EXPECT_EQ(parsed->params.iterations, 8u);
  EXPECT_EQ(parsed->params.parallelism, 4u);
  auto opened = open_login_backup_with_master_phrase(*bundle, master_phrase());
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), plaintext);
}

}  // namespace
}  // namespace vk::auth
