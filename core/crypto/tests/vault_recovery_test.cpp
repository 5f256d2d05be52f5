/*
 * Builds vault recovery packets, opens them again with a credential, and pins down what the
 * reader, the writer and the key expansion accept. The set-up helpers turn a 32-byte factor into a
 * recovery key, seal the entropy under that key and wrap the two seeds it came from into a packet,
 * so recovery has to walk the same steps backwards. The reader tests use handmade packets, and the
 * derivation tests repeat the HKDF and AES-GCM steps directly, labels included. Refusals are
 * compared by error kind or by exact message text, so rewording a message breaks tests here.
 */
#include "vk/crypto/vault_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::to_hex;

// The lowest costs a recovery password may carry: cheap enough for every test.
const Argon2idParams kLowParams{
    .output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1};

// Hex lets a SecretBuffer be compared with plain Bytes, and makes a failed comparison print
// readable values.
std::string hex_of(const SecretBuffer& buffer) {
  return to_hex({buffer.bytes().begin(), buffer.bytes().end()});
}

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

// Two calls with the same fill give equal keys, so a test can build the set-up key and the
// credential separately. The secret is 32 bytes because it serves directly as the factor, which
// the expansion requires to have that length.
EmbeddedRecoveryKey embedded_key(std::uint8_t fill) {
  EmbeddedRecoveryKey key;
  key.entries.emplace_back("abandon", 3, 2);
  key.secret = vk::memory::copy_secret_from_slice(filled(32, fill));
  return key;
}

// What the container does at set-up: resolve the factor, expand the recovery
// key, seal the entropy under it and write the packet.
struct RecoverySetup {
  Bytes packet;
  // The entropy sealed under the expanded recovery key; the packet alone does not contain it.
  RecoveryBlob recovery_blob;
  Bytes entropy;
  // Kept so that a key derived later from the packet can be compared with the one used at set-up.
  std::string recovery_key_hex;
};

// The factor must already be 32 bytes: an Argon2id output for a password, the embedded secret for
// words. The salt is the one stored openly in the packet, not the set-up salt, which travels
// inside the sealed part.
RecoverySetup set_up_recovery(bool uses_words, ByteView factor, const Argon2idParams& params,
                              ByteView salt) {
  RecoverySetup s;
  const Bytes qr_seed = filled(32, 0x11);
  const Bytes setup_salt = filled(32, 0x22);
  s.entropy = filled(32, 0xE0);
  // Byte i becomes 0xE0 ^ i, running from 0xE0 to 0xFF, so all 32 bytes differ and a shifted or
  // reordered result cannot pass as equal.
  for (std::size_t i = 0; i < s.entropy.size(); ++i) s.entropy[i] ^= static_cast<std::uint8_t>(i);
  auto key = expand_vault_recovery_key(uses_words, qr_seed, setup_salt, factor);
  EXPECT_TRUE(key.has_value());
  s.recovery_key_hex = hex_of(*key);
  auto sealed = seal_recovery_payload(s.entropy, key->bytes());
  EXPECT_TRUE(sealed.has_value());
  s.recovery_blob = std::move(*sealed);
  // The mode, both seeds and the factor must be the ones given to the expansion above; otherwise
  // the packet opens but leads to a key that does not fit the blob. Note that the packet salt
  // comes before the factor here.
  auto packet = wrap_vault_recovery_qr(uses_words, qr_seed, setup_salt, salt, factor, params);
  EXPECT_TRUE(packet.has_value()) << packet.error().message();
  s.packet = std::move(*packet);
  return s;
}

// The factor is derived with the same salt and costs that go into the packet header. That is what
// lets recovery repeat the Argon2id run from the password and the packet alone.
RecoverySetup set_up_password(std::string_view password, const Argon2idParams& params) {
  const Bytes salt = filled(32, 0x33);
  auto factor = argon2id_derive(as_bytes(password), salt, params);
  EXPECT_TRUE(factor.has_value());
  return set_up_recovery(false, factor->bytes(), params, salt);
}

// The embedded secret is the factor as it stands, with no Argon2id run, so the costs passed here
// have no effect on the packet.
RecoverySetup set_up_words(const EmbeddedRecoveryKey& key) {
  return set_up_recovery(true, key.secret.bytes(), kLowParams, filled(32, 0x44));
}

TEST(VaultRecovery, PasswordPacketRecoversTheEntropy) {
  const RecoverySetup s = set_up_password("recovery pass", kLowParams);
  // 139 bytes are a 46-byte header (version, mode, 12 bytes of costs, 32 of salt) and 93 sealed
  // bytes: two 32-byte seeds and a mode byte, plus 28 for the AES-GCM nonce and tag.
  ASSERT_EQ(s.packet.size(), 139u);
  // Mode byte: 1 for a password, 2 for an embedded key.
  EXPECT_EQ(s.packet[1], 1);

  const auto credential = VaultRecoveryCredential::from_password(as_bytes("recovery pass"));
  auto entropy = recover_vault_entropy(s.packet, credential, s.recovery_blob);
  ASSERT_TRUE(entropy.has_value()) << entropy.error().message();
  EXPECT_EQ(hex_of(*entropy), to_hex(s.entropy));
  // Stops one step earlier than the recovery above: it yields the recovery key itself and needs no
  // blob.
  auto key = derive_vault_recovery_key(s.packet, credential);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_of(*key), s.recovery_key_hex);

  // Only the case of the last letter differs. A wrong password still derives a well-formed factor,
  // so it shows up as failed authentication and not as an error of its own.
  const auto wrong = VaultRecoveryCredential::from_password(as_bytes("recovery pasS"));
  auto refused = recover_vault_entropy(s.packet, wrong, s.recovery_blob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CryptoErrorKind::DecryptionFailed);
}

TEST(VaultRecovery, EmbeddedKeyPacketRecoversTheEntropy) {
  const RecoverySetup s = set_up_words(embedded_key(0x77));
  ASSERT_EQ(s.packet.size(), 139u);
  EXPECT_EQ(s.packet[1], 2);
  // A words packet stores no Argon2id costs.
  EXPECT_EQ(Bytes(s.packet.begin() + 2, s.packet.begin() + 14), Bytes(12, 0));

  const auto credential = VaultRecoveryCredential::from_embedded_key(embedded_key(0x77));
  auto entropy = recover_vault_entropy(s.packet, credential, s.recovery_blob);
  ASSERT_TRUE(entropy.has_value()) << entropy.error().message();
  EXPECT_EQ(hex_of(*entropy), to_hex(s.entropy));

  // The entries are the same as in the right key and only the secret differs, so the refusal
  // depends on the secret.
  const auto wrong = VaultRecoveryCredential::from_embedded_key(embedded_key(0x78));
  auto refused = recover_vault_entropy(s.packet, wrong, s.recovery_blob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CryptoErrorKind::DecryptionFailed);

  // The right packet with another container's recovery blob.
  const RecoverySetup other = set_up_password("x", kLowParams);
  // The packet itself opens here. The other set-up used the same seeds but another factor and
  // mode, so its blob is sealed under a different recovery key and fails at the last step.
  auto mismatched = recover_vault_entropy(s.packet, credential, other.recovery_blob);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().kind, CryptoErrorKind::DecryptionFailed);
}

// The words the user was shown, typed back, open the packet made for them.
TEST(VaultRecovery, TypedBackEmbeddedKeyRecoversTheEntropy) {
  auto generated = generate_embedded_recovery_key();
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  const RecoverySetup s = set_up_words(generated->key);

  // The text is the only link between the two halves of this test: parsing must give back the same
  // 32-byte secret that was generated, or the packet does not open.
  auto typed = parse_embedded_recovery_key(generated->text.view());
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  const auto credential = VaultRecoveryCredential::from_embedded_key(std::move(*typed));
  auto entropy = recover_vault_entropy(s.packet, credential, s.recovery_blob);
  ASSERT_TRUE(entropy.has_value()) << entropy.error().message();
  EXPECT_EQ(hex_of(*entropy), to_hex(s.entropy));
}

// A credential of the other kind is refused before any Argon2id run: the
// password packet here carries the highest costs the reader accepts (2 GiB, 32
// passes), which would take minutes.
TEST(VaultRecovery, CredentialOfTheWrongKindFailsBeforeDerivation) {
  const Argon2idParams heavy{
      .output_length = 32, .memory_kib = 2097152, .iterations = 32, .parallelism = 16};
  // The factor is handed over ready-made, so storing these costs in a packet does not mean paying
  // for them.
  auto packet = wrap_vault_recovery_qr(false, filled(32, 1), filled(32, 2), filled(32, 3),
                                       filled(32, 4), heavy);
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  const auto key_credential = VaultRecoveryCredential::from_embedded_key(embedded_key(4));
  RecoveryBlob blob;
  // 60 bytes is the length of a sealed 32-byte entropy (32 + 28), but zeros do not authenticate.
  // Getting a mode mismatch below and not a decryption failure shows that the kind is checked
  // before the blob is opened.
  blob.data = filled(60, 0);

  const auto start = std::chrono::steady_clock::now();
  auto key = derive_vault_recovery_key(*packet, key_credential);
  auto entropy = recover_vault_entropy(*packet, key_credential, blob);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, CryptoErrorKind::RecoveryModeMismatch);
  ASSERT_FALSE(entropy.has_value());
  EXPECT_EQ(entropy.error().message(), "recovery mode mismatch");
  // The limit covers both calls together, so a derivation started by either one would exceed it.
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // The reverse pairing, with a packet and blob that belong together, so the kind of credential is
  // the only thing wrong.
  const RecoverySetup words = set_up_words(embedded_key(5));
  const auto password_credential = VaultRecoveryCredential::from_password(as_bytes("pw"));
  auto refused = recover_vault_entropy(words.packet, password_credential, words.recovery_blob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CryptoErrorKind::RecoveryModeMismatch);
}

// ---- Packet reader
// ------------------------------------------------------------------------------

Bytes packet_bytes(std::uint8_t version, std::uint8_t mode, std::uint32_t memory_kib,
                   std::uint32_t iterations, std::uint32_t parallelism) {
  // The salt and the sealed part are filler. Parsing does not authenticate, so such a packet can
  // be parsed but not unwrapped.
  Bytes p(139, 0xC5);
  p[0] = version;
  p[1] = mode;
  for (int i = 0; i < 4; ++i) {
    // Each cost is stored little-endian in four bytes: 8192 (0x2000) becomes 00 20 00 00 at
    // offsets 2 to 5.
    p[2 + i] = static_cast<std::uint8_t>(memory_kib >> (8 * i));
    p[6 + i] = static_cast<std::uint8_t>(iterations >> (8 * i));
    p[10 + i] = static_cast<std::uint8_t>(parallelism >> (8 * i));
  }
  return p;
}

TEST(VaultRecoveryPacket, ReaderRefusals) {
  // One message serves all three costs, so the case name printed on failure is what tells them
  // apart.
  const std::string bounds = "invalid data: recovery QR Argon2 parameters out of bounds";
  struct Case {
    const char* name;
    Bytes packet;
    std::string message;
  };
  // Each case breaks one rule and keeps the rest valid. Just outside the limits lie 8191 and
  // 2097153 for memory, 0 and 33 for iterations, 0 and 17 for parallelism; 73 bytes is one short
  // of the minimum.
  const Case cases[] = {
      {"73 bytes", Bytes(73, 4), "invalid data: recovery QR packet too short"},
      {"version 3", packet_bytes(3, 1, 8192, 1, 1), "unsupported version: 3"},
      {"mode 3", packet_bytes(4, 3, 8192, 1, 1), "invalid data: unknown recovery mode tag: 0x03"},
      {"mode 0xab", packet_bytes(4, 0xAB, 8192, 1, 1),
       "invalid data: unknown recovery mode tag: 0xab"},
      {"memory 8191", packet_bytes(4, 1, 8191, 1, 1), bounds},
      {"memory 2097153", packet_bytes(4, 1, 2097153, 1, 1), bounds},
      {"iterations 0", packet_bytes(4, 1, 8192, 0, 1), bounds},
      {"iterations 33", packet_bytes(4, 1, 8192, 33, 1), bounds},
      {"parallelism 0", packet_bytes(4, 1, 8192, 1, 0), bounds},
      {"parallelism 17", packet_bytes(4, 1, 8192, 1, 17), bounds},
  };
  for (const auto& c : cases) {
    auto parsed = parse_vault_recovery_blob(c.packet);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }
}

TEST(VaultRecoveryPacket, ReaderAcceptsBoundsAndFixesWordsParameters) {
  const Bytes lowest = packet_bytes(4, 1, 8192, 32, 16);
  // 74 bytes is the shortest packet the reader takes: the 46-byte header and 28 bytes of nonce and
  // tag around an empty plaintext. Checking the plaintext length is left to the unwrap step.
  auto low = parse_vault_recovery_blob(ByteView(lowest).first(74));
  ASSERT_TRUE(low.has_value()) << low.error().message();
  EXPECT_EQ(low->params.memory_kib, 8192u);
  EXPECT_EQ(low->params.iterations, 32u);
  EXPECT_EQ(low->params.parallelism, 16u);
  // The output length has no place in the packet; the reader fills in 32.
  EXPECT_EQ(low->params.output_length, 32u);
  EXPECT_FALSE(low->uses_words);
  EXPECT_EQ(low->wrapped_seeds.size(), 28u);

  // The memory cost is the 24 bits at offsets 2..4; byte 5 is not read.
  Bytes high = packet_bytes(4, 1, 2097152, 1, 1);
  // 2097152 is 0x200000, stored as 00 00 20 00. If byte 5 were read as well, the cost would become
  // 0xFF200000 and be refused as out of bounds.
  high[5] = 0xFF;
  auto parsed_high = parse_vault_recovery_blob(high);
  ASSERT_TRUE(parsed_high.has_value()) << parsed_high.error().message();
  EXPECT_EQ(parsed_high->params.memory_kib, 2097152u);

  // All three stored costs would be refused in a password packet. In words mode the reader ignores
  // them and reports the fixed values checked below.
  Bytes words = packet_bytes(4, 2, 0xFFFFFFFF, 0, 0);
  // Each salt byte holds its own offset, so the first and last values below prove that the salt is
  // cut from exactly 14 to 45.
  for (std::size_t i = 14; i < 46; ++i) words[i] = static_cast<std::uint8_t>(i);
  auto parsed_words = parse_vault_recovery_blob(words);
  ASSERT_TRUE(parsed_words.has_value()) << parsed_words.error().message();
  EXPECT_TRUE(parsed_words->uses_words);
  EXPECT_EQ(parsed_words->params.memory_kib, 65536u);
  EXPECT_EQ(parsed_words->params.iterations, 4u);
  EXPECT_EQ(parsed_words->params.parallelism, 4u);
  EXPECT_EQ(parsed_words->salt[0], 14);
  EXPECT_EQ(parsed_words->salt[31], 45);
  // The header is kept as raw bytes, ignored costs included, because it is the associated data of
  // the sealed part. Rebuilding it from the parsed parameters would give other bytes and fail
  // authentication.
  EXPECT_EQ(Bytes(parsed_words->header.begin(), parsed_words->header.end()),
            Bytes(words.begin(), words.begin() + 46));
  EXPECT_EQ(parsed_words->wrapped_seeds, Bytes(words.begin() + 46, words.end()));
}

// ---- Packet writer
// ------------------------------------------------------------------------------

TEST(VaultRecoveryPacket, WriterRefusesComponentsOfWrongLength) {
  const Bytes ok = filled(32, 1);
  const Bytes short_ = filled(31, 1);
  const Bytes long_ = filled(33, 1);
  // In order: QR seed, set-up salt, packet salt, factor. Each row has one wrong length, a byte too
  // short or too long, since the packet gives every component a fixed width.
  const std::vector<std::vector<Bytes>> cases = {
      {short_, ok, ok, ok}, {ok, long_, ok, ok}, {ok, ok, short_, ok}, {ok, ok, ok, short_}};
  for (const auto& c : cases) {
    auto packet = wrap_vault_recovery_qr(true, c[0], c[1], c[2], c[3], kLowParams);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().message(), "invalid data: invalid component length for QR encoding");
  }
}

// A password packet whose costs the reader would refuse can never be opened
// again, so the writer refuses it as well; the highest accepted costs
// round-trip unchanged.
TEST(VaultRecoveryPacket, WriterAppliesTheReadersArgon2Bounds) {
  const Bytes c = filled(32, 9);
  const Argon2idParams refused[] = {
      {.output_length = 32, .memory_kib = 8191, .iterations = 1, .parallelism = 1},
      {.output_length = 32, .memory_kib = 2097153, .iterations = 1, .parallelism = 1},
      // 4 GiB would be read back through the 24-bit field as 0.
      {.output_length = 32, .memory_kib = 4194304, .iterations = 1, .parallelism = 1},
      {.output_length = 32, .memory_kib = 8192, .iterations = 0, .parallelism = 1},
      {.output_length = 32, .memory_kib = 8192, .iterations = 33, .parallelism = 1},
      {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 0},
      {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 17},
  };
  for (const auto& params : refused) {
    auto packet = wrap_vault_recovery_qr(false, c, c, c, c, params);
    ASSERT_FALSE(packet.has_value())
        << params.memory_kib << "/" << params.iterations << "/" << params.parallelism;
    EXPECT_EQ(packet.error().message(),
              "invalid data: recovery QR Argon2 parameters out of bounds");
    // In a words packet the costs are not stored, so they do not matter.
    EXPECT_TRUE(wrap_vault_recovery_qr(true, c, c, c, c, params).has_value());
  }

  const Argon2idParams highest{
      .output_length = 32, .memory_kib = 2097152, .iterations = 32, .parallelism = 16};
  auto packet = wrap_vault_recovery_qr(false, c, c, c, c, highest);
  ASSERT_TRUE(packet.has_value());
  auto parsed = parse_vault_recovery_blob(*packet);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->params.memory_kib, highest.memory_kib);
  EXPECT_EQ(parsed->params.iterations, highest.iterations);
  EXPECT_EQ(parsed->params.parallelism, highest.parallelism);
  // Unwrapping takes the factor directly, so no Argon2id runs at these costs. The result is the
  // two seeds joined, 64 bytes, without the mode byte.
  auto seeds = unwrap_vault_recovery_qr(*parsed, c);
  ASSERT_TRUE(seeds.has_value());
  EXPECT_EQ(hex_of(*seeds), to_hex(filled(64, 9)));
}

TEST(VaultRecoveryPacket, HeaderIsAuthenticated) {
  const Bytes factor = filled(32, 0x5E);
  auto packet = wrap_vault_recovery_qr(false, filled(32, 1), filled(32, 2), filled(32, 3), factor,
                                       kLowParams);
  ASSERT_TRUE(packet.has_value());
  auto intact = parse_vault_recovery_blob(*packet);
  ASSERT_TRUE(intact.has_value());
  auto seeds = unwrap_vault_recovery_qr(*intact, factor);
  ASSERT_TRUE(seeds.has_value()) << seeds.error().message();
  // The QR seed comes first, then the set-up salt; whoever splits the 64 bytes relies on this
  // order.
  EXPECT_EQ(hex_of(*seeds), to_hex(filled(32, 1)) + to_hex(filled(32, 2)));

  // Offsets: memory cost, iterations, parallelism, salt, and a byte of the
  // sealed seeds.
  for (std::size_t offset : {3u, 6u, 10u, 14u, 45u, 60u, 138u}) {
    Bytes altered = *packet;
    // Flipping this bit keeps the costs within bounds: memory goes from 8192 to 8704, iterations
    // and parallelism from 1 to 3. Parsing therefore still succeeds, and the refusal has to come
    // from authentication.
    altered[offset] ^= 0x02;
    auto parsed = parse_vault_recovery_blob(altered);
    ASSERT_TRUE(parsed.has_value()) << offset;
    auto opened = unwrap_vault_recovery_qr(*parsed, factor);
    ASSERT_FALSE(opened.has_value()) << offset;
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::DecryptionFailed) << offset;
  }
}

// Packets that authenticate but carry a plaintext the writer never makes.
TEST(VaultRecoveryPacket, UnwrapChecksLengthAndModeOfThePlaintext) {
  const Bytes factor = filled(32, 0x61);
  const Bytes header_source = packet_bytes(4, 1, 8192, 1, 1);
  const Bytes header(header_source.begin(), header_source.begin() + 46);
  // A view into the header, at the salt's place in the packet, so the header must outlive it.
  const ByteView salt(header.data() + 14, 32);
  // Repeats the writer's wrapping key: HKDF-SHA512 of the factor, salted with the packet salt,
  // under this label. A change to the label or inputs in the writer has to be made here too.
  auto key = hkdf_sha512_32(factor, salt, as_bytes("VORNAKITE_VAULT_RECOVERY_QR_WRAP_V1"));
  ASSERT_TRUE(key.has_value());

  const auto craft = [&](const Bytes& plaintext) {
    // The header goes in as associated data, as the writer does it, so the packet authenticates
    // and only the checks on the plaintext can refuse it.
    auto sealed = aes256gcm_seal(key->bytes(), plaintext, header);
    EXPECT_TRUE(sealed.has_value());
    Bytes packet = header;
    packet.insert(packet.end(), sealed->begin(), sealed->end());
    auto parsed = parse_vault_recovery_blob(packet);
    EXPECT_TRUE(parsed.has_value());
    return unwrap_vault_recovery_qr(*parsed, factor);
  };

  // 64 bytes hold both seeds but lack the mode byte that must follow them.
  auto short_plaintext = craft(filled(64, 7));
  ASSERT_FALSE(short_plaintext.has_value());
  EXPECT_EQ(short_plaintext.error().message(),
            "invalid data: decrypted recovery payload has wrong length");

  Bytes words_inside = filled(65, 7);
  // The mode is stored twice, openly in the header and again inside the sealed part, and the two
  // must agree.
  words_inside[64] = 2;  // header says password
  auto mismatch = craft(words_inside);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, CryptoErrorKind::RecoveryModeMismatch);

  // The control case: a plaintext of the right form opens, so the two refusals above are not
  // caused by the way the packets are crafted.
  Bytes password_inside = filled(65, 7);
  password_inside[64] = 1;
  auto ok = craft(password_inside);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(hex_of(*ok), to_hex(filled(64, 7)));
}

TEST(VaultRecoveryKey, ExpansionIsDeterministicAndSeparatesModes) {
  const Bytes seed = filled(32, 1), setup = filled(32, 2), factor = filled(32, 3);
  auto a = expand_vault_recovery_key(false, seed, setup, factor);
  auto b = expand_vault_recovery_key(false, seed, setup, factor);
  // Same inputs as before except for the mode, which alone must change the key.
  auto words = expand_vault_recovery_key(true, seed, setup, factor);
  ASSERT_TRUE(a.has_value() && b.has_value() && words.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(hex_of(*a), hex_of(*b));
  EXPECT_NE(hex_of(*a), hex_of(*words));

  // HKDF-SHA512 of qr_seed ‖ factor, salted with the setup salt, labelled by
  // mode.
  Bytes ikm = seed;
  ikm.insert(ikm.end(), factor.begin(), factor.end());
  // Computed outside the function under test, so a change of label, salt or input order fails
  // here. Without this, such a change would pass the round-trip tests yet yield keys that no
  // longer open blobs sealed earlier.
  auto expected = hkdf_sha512_32(ikm, ByteView(setup), as_bytes("VORNAKITE_VAULT_RECOVERY_PW_V1"));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(hex_of(*a), hex_of(*expected));
  auto expected_words =
      hkdf_sha512_32(ikm, ByteView(setup), as_bytes("VORNAKITE_VAULT_RECOVERY_WORDS_V1"));
  ASSERT_TRUE(expected_words.has_value());
  EXPECT_EQ(hex_of(*words), hex_of(*expected_words));

  struct Case {
    Bytes seed, setup, factor;
    std::string message;
  };
  // The rows also fix the order of the checks: with all three lengths wrong the QR seed is named,
  // with the last two wrong the set-up salt. The last row covers an empty factor.
  const Case cases[] = {
      {filled(31, 1), filled(31, 2), filled(31, 3), "invalid data: qr_seed must be 32 bytes"},
      {seed, filled(33, 2), filled(31, 3), "invalid data: setup_salt must be 32 bytes"},
      {seed, setup, filled(0, 3), "invalid data: resolved factor must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto key = expand_vault_recovery_key(true, c.seed, c.setup, c.factor);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.message);
  }
}

TEST(VaultRecoveryKey, DropWipesEveryPartOfAnEmbeddedKey) {
  auto key = embedded_key(0x99);
  key.entries.emplace_back("zoo", 9, 3);
  drop_vault_recovery_secrets(key);
  EXPECT_TRUE(key.entries.empty());
  // Clearing a vector keeps its allocation, so zero capacity shows that the storage of the entries
  // was given up as well.
  EXPECT_EQ(key.entries.capacity(), 0u);
  EXPECT_TRUE(key.secret.empty());

  auto credential = VaultRecoveryCredential::from_password(as_bytes("secret"));
  drop_vault_recovery_secrets(credential);
  // std::get throws if the variant holds another type, so this also requires the emptied
  // credential to remain a password credential.
  EXPECT_TRUE(std::get<SecretBuffer>(credential.value).empty());
}

}  // namespace
}  // namespace vk::crypto
