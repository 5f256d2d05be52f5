/*
 * Checks the carrier key functions: opening a generation share, computing a rebind proof,
 * unwrapping a FIDO2 seal secret, and deriving the split keys and the carrier move key. Apart from
 * the FIDO2 test, which seals its own input first, the results are compared with values computed
 * outside this code, so a format change made on both sides still shows. The tests also vary inputs
 * on copies and expect a refusal or a different result. The shared constants belong together:
 * changing kShare, kBinding or kGeneration without sealing a new envelope breaks the envelope
 * test.
 */
#include "vk/crypto/carrier_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using vk::test::from_hex;
using vk::test::to_hex;

std::string hex_of(ByteView bytes) {
  return to_hex(Bytes(bytes.begin(), bytes.end()));
}

// N has to be written at the call, while the type of fn is deduced. fn receives the index and its
// result is cut to one byte, so a value above 255 would wrap modulo 256.
template <std::size_t N>
std::array<std::uint8_t, N> filled(auto fn) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(fn(i));
  return out;
}

// A share envelope sealed by an independent implementation (Python: cryptography's X25519, HKDF
// from hmac, XChaCha20-Poly1305 from HChaCha20 + ChaCha20-Poly1305) for the client key 00..1f,
// the ephemeral server key 20..3f, generation 7 and the binding below.
const auto kClientSecret = filled<32>([](auto i) { return i; });
// The pattern B0 to BF appears twice, since i % 16 starts again at index 16.
const auto kBinding = filled<32>([](auto i) { return 0xB0 + i % 16; });
// The low five bits of 0xA0 are zero, so the XOR acts like an addition here: the bytes run from A0
// to BF at index 31.
const auto kShare = filled<32>([](auto i) { return 0xA0 ^ i; });
constexpr std::uint64_t kGeneration = 7;
constexpr const char* kEnvelopeHex =
    "01358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254505152535455565758595a5b5c"
    "5d5e5f6061626364656667b09b98458031d97efbf777abb868cab722577cbd32548507d13bdc650b6db8a4f4285c"
    "53657a85aef55e1e42a39fe47f";

TEST(GenerationShareTest, OpensIndependentlySealedEnvelope) {
  const Bytes envelope = from_hex(kEnvelopeHex);
  auto share = unwrap_stegoseal_generation_share(kClientSecret, kBinding, kGeneration, envelope);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(*share, kShare);
}

TEST(GenerationShareTest, RefusesMalformedEnvelopesBeforeKeyAgreement) {
  Bytes envelope = from_hex(kEnvelopeHex);
  // An envelope has one fixed size, 1 version byte + 32 key + 24 nonce + 32 share + 16 tag = 105,
  // so one byte less and one byte more are both refused.
  Bytes short_one(envelope.begin(), envelope.end() - 1);
  Bytes long_one = envelope;
  long_one.push_back(0);
  Bytes version2 = envelope;
  version2[0] = 2;
  Bytes low_order = envelope;  // all-zero public key: a low-order point
  std::fill(low_order.begin() + 1, low_order.begin() + 33, 0);
  struct Case {
    Bytes envelope;
    std::string message;
  } cases[] = {
      {short_one, "invalid ciphertext: generation-share envelope invalid"},
      {long_one, "invalid ciphertext: generation-share envelope invalid"},
      {version2, "invalid ciphertext: generation-share envelope invalid"},
      {low_order, "invalid data: X25519 all-zero shared secret"},
  };
  // The first three cases share a message because they fail the check of the envelope's shape. The
  // zero key has a valid shape, passes that check and is only refused by X25519, hence the other
  // text.
  for (const auto& c : cases) {
    auto share =
        unwrap_stegoseal_generation_share(kClientSecret, kBinding, kGeneration, c.envelope);
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().message(), c.message);
  }
}

TEST(GenerationShareTest, GenerationBindingKeyAndBytesAllMatter) {
  const Bytes envelope = from_hex(kEnvelopeHex);
  auto other_binding = kBinding;
  other_binding[31] ^= 1;
  auto other_secret = kClientSecret;
  // Byte 5 is used because X25519 clamping leaves it alone. The lowest three bits of byte 0 are
  // cleared before use, so flipping bit 0 there would give the same key and the envelope would
  // still open.
  other_secret[5] ^= 1;
  EXPECT_EQ(unwrap_stegoseal_generation_share(kClientSecret, kBinding, 8, envelope).error().kind,
            CryptoErrorKind::DecryptionFailed);
  EXPECT_EQ(unwrap_stegoseal_generation_share(kClientSecret, kBinding, kRebindGeneration, envelope)
                .error()
                .kind,
            CryptoErrorKind::DecryptionFailed);
  EXPECT_EQ(unwrap_stegoseal_generation_share(kClientSecret, other_binding, kGeneration, envelope)
                .error()
                .kind,
            CryptoErrorKind::DecryptionFailed);
  EXPECT_EQ(
      unwrap_stegoseal_generation_share(other_secret, kBinding, kGeneration, envelope).error().kind,
      CryptoErrorKind::DecryptionFailed);
  // One position for each part: 1 and 20 lie in the public key, 33 is the first nonce byte, 60
  // lies in the encrypted share and 104 is the last tag byte.
  for (std::size_t at : {1u, 20u, 33u, 60u, 104u}) {
    Bytes altered = envelope;
    altered[at] ^= 0x01;
    EXPECT_FALSE(unwrap_stegoseal_generation_share(kClientSecret, kBinding, kGeneration, altered))
        << "byte " << at;
  }
}

TEST(RebindProofTest, MatchesIndependentValueAndBindsLengths) {
  const std::string a = "request-a", b = "bee";
  const auto proof = compute_stegoseal_rebind_proof(kShare, kBinding, as_bytes(a), as_bytes(b));
  // b3sum --keyed over label ‖ binding ‖ len(A) ‖ A ‖ len(B) ‖ B.
  EXPECT_EQ(hex_of(proof), "090825edf45bd35b4f207cbf21fd8ee0adc1d7c12d837c0d0e833e5d7b9e6b55");
  // Moving the last byte of A to the front of B keeps the concatenation but not the proof.
  const auto moved =
      compute_stegoseal_rebind_proof(kShare, kBinding, as_bytes("request-"), as_bytes("abee"));
  // Both pairs join to "request-abee", but the hashed lengths are 9 and 3 for the first and 8 and
  // 4 for the second.
  EXPECT_NE(proof, moved);
  auto other_binding = kBinding;
  other_binding[0] ^= 1;
  EXPECT_NE(proof, compute_stegoseal_rebind_proof(kShare, other_binding, as_bytes(a), as_bytes(b)));
  // The first argument is the hash key, so another 32-byte value there changes the proof for the
  // same binding and messages.
  EXPECT_NE(proof,
            compute_stegoseal_rebind_proof(kClientSecret, kBinding, as_bytes(a), as_bytes(b)));
}

TEST(Fido2SealWrapTest, UnwrapsOnlyA32ByteSecretUnderTheRightKey) {
  const Bytes kek(32, 0x42), other(32, 0x43), secret(32, 0x99);
  // The label goes in as associated data and is not part of the output. unwrap_fido2_seal_secret
  // receives only the blob and the key, so it has to supply the same label itself.
  auto wrapped = chacha20poly1305_seal(kek, secret, as_bytes(kFido2SealWrapAad));
  ASSERT_TRUE(wrapped);
  auto opened = unwrap_fido2_seal_secret(*wrapped, kek);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(hex_of(opened->bytes()), to_hex(secret));

  EXPECT_EQ(unwrap_fido2_seal_secret(*wrapped, other).error().kind,
            CryptoErrorKind::DecryptionFailed);
  // Key and secret are right here and only the label differs, which is enough to make the tag
  // check fail.
  auto other_aad = chacha20poly1305_seal(kek, secret, as_bytes("vornakite.other.v1"));
  EXPECT_EQ(unwrap_fido2_seal_secret(*other_aad, kek).error().kind,
            CryptoErrorKind::DecryptionFailed);
  // This blob is sealed correctly, so it decrypts. Only the length check after decryption can
  // refuse the 31 bytes, and it has its own message.
  auto short_secret = chacha20poly1305_seal(kek, Bytes(31, 1), as_bytes(kFido2SealWrapAad));
  EXPECT_EQ(unwrap_fido2_seal_secret(*short_secret, kek).error().message(),
            "invalid ciphertext: unwrapped seal secret has unexpected length");
}

TEST(SplitKeysTest, MatchesIndependentValues) {
  const std::string secret = "unlock-secret-of-any-length";
  // The three 32-byte inputs hold different bytes, so passing them on in the wrong order would
  // show in the expected values.
  const std::array<std::uint8_t, 32> ctx = filled<32>([](auto) { return 0x11; });
  const std::array<std::uint8_t, 32> s1 = filled<32>([](auto) { return 0x22; });
  const std::array<std::uint8_t, 32> s2 = filled<32>([](auto) { return 0x33; });
  auto keys = derive_split_keys(as_bytes(secret), ctx, s1, s2);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex_of(keys->master.bytes()),
            "7127fa2ba5769d63e18c09d97a551b91e7fd6254b2145174277edb1e8d798f35");
  EXPECT_EQ(hex_of(keys->vault.bytes()),
            "8b4547418a526ea3f4963a9134eedeaeddf9c2bd94ae6a754a2846c81c0a2655");
  EXPECT_EQ(hex_of(keys->entry.bytes()),
            "f2842a74a2dc5850e59f96eaec1eb07d1b4886c3449c12a504b68ade47f84a40");
  EXPECT_EQ(hex_of(keys->stego.bytes()),
            "c90cb5a449146c9b69fab3101333ef6b444087d51d27d7cb8542ce496228968e");

  // Changing only S2 changes all four keys.
  auto s2b = s2;
  s2b[31] ^= 1;
  auto other = derive_split_keys(as_bytes(secret), ctx, s1, s2b);
  ASSERT_TRUE(other);
  // The keys are compared one by one, because a single key that ignored S2 would be hidden by the
  // other three in a joint comparison.
  EXPECT_NE(hex_of(other->master.bytes()), hex_of(keys->master.bytes()));
  EXPECT_NE(hex_of(other->vault.bytes()), hex_of(keys->vault.bytes()));
  EXPECT_NE(hex_of(other->entry.bytes()), hex_of(keys->entry.bytes()));
  EXPECT_NE(hex_of(other->stego.bytes()), hex_of(keys->stego.bytes()));
  // An empty secret is allowed.
  EXPECT_TRUE(derive_split_keys({}, ctx, s1, s2));
}

// One run at the shipped cost (256 MiB, 8 passes), checked against Python's Argon2id.
TEST(CarrierMoveKeyTest, RealCostMatchesIndependentValueAndDependsOnBinding) {
  const auto seed = filled<16>([](auto i) { return i; });
  const auto factor = filled<32>([](auto) { return 0x5A; });
  auto key = derive_carrier_move_key(seed, factor, kBinding);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hex_of(key->bytes()),
            "3a493653a97b37ad6b8593408312d595b522b93f7f29d0c80bd46ea44c063f40");
  auto other_binding = kBinding;
  // One flipped bit in the binding must reach the key. The second derivation takes as long as the
  // first, so this test pays the full cost twice.
  other_binding[7] ^= 0x80;
  auto other = derive_carrier_move_key(seed, factor, other_binding);
  ASSERT_TRUE(other);
  EXPECT_NE(hex_of(other->bytes()), hex_of(key->bytes()));
}

}  // namespace
}  // namespace vk::crypto
