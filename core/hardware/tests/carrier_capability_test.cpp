/*
 * Checks the capability record that ties a set of secrets to one picture handle, and the two ways
 * of protecting it. A record is derived from handle and secrets, then sealed by a TpmBackend or
 * wrapped by cascade_seal under a 32-byte key; opening gives the record back, and verification
 * accepts it for the same handle only. Several tests rebuild digest, commitment or cipher layers
 * by hand from the crypto primitives, so the byte format itself is pinned and not just the round
 * trip. Short tests of the CPU-based choices and of the opaque error text follow.
 */
#include "vk/hardware/carrier_capability.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/x25519.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Stands in for the TPM with real authenticated encryption, so altered blobs do not open. The
// public switches make one step fail at a time.
class SoftSealBackend final : public TpmBackend {
 public:
  // Every instance has the same key, so what one seals another can open.
  SoftSealBackend() { key_.fill(3); }
  TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  HwResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data) override {
    if (fail_seal) return std::unexpected(HardwareError::security_module("seal failed"));
    // Reports success with 4097 bytes that were never sealed, so that the size check of the caller
    // is what has to refuse them.
    if (oversized) return Bytes(4097, 1);
    return *vk::crypto::chacha20poly1305_seal(key_, data, {});
  }
  HwResult<vk::memory::SecretBuffer> unseal(std::span<const std::uint8_t> blob) override {
    auto out = vk::crypto::chacha20poly1305_open(key_, blob, {});
    if (!out) return std::unexpected(HardwareError::security_module("unseal failed"));
    return std::move(*out);
  }
  bool usable() const override { return is_usable; }
  // The counter calls are there because the interface demands them; they keep no state and report
  // 0.
  HwResult<std::uint64_t> read_counter() override { return 0; }
  HwResult<std::uint64_t> advance_counter() override { return 0; }
  HwResult<void> ensure_counter() override { return {}; }
  bool is_usable = true;
  bool fail_seal = false;
  bool oversized = false;

 private:
  Key key_{};
};

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

// The two secrets share no byte value (0 to 31 against 100 to 131), so swapped fields would show
// up. The public key has to be computed from the secret, because verification refuses a pair that
// does not match.
CapabilitySecrets sample_secrets() {
  CapabilitySecrets s;
  for (std::size_t i = 0; i < 32; ++i) {
    s.capability_secret[i] = static_cast<std::uint8_t>(i);
    s.x25519_secret[i] = static_cast<std::uint8_t>(100 + i);
  }
  s.x25519_public = vk::crypto::x25519_public_key(s.x25519_secret);
  return s;
}

// Takes the public key from s as it is, without deriving it again. The damage test relies on this
// to get a record with a wrong public key under a correct digest.
Bytes record_of(const Key& handle, const CapabilitySecrets& s) {
  return derive_carrier_capability(handle, s.capability_secret, s.x25519_secret, s.x25519_public);
}

void expect_same(const CapabilitySecrets& a, const CapabilitySecrets& b) {
  EXPECT_EQ(a.capability_secret, b.capability_secret);
  EXPECT_EQ(a.x25519_secret, b.x25519_secret);
  EXPECT_EQ(a.x25519_public, b.x25519_public);
}

// The assertion leaves this helper, not the calling test; it keeps error() from being called on a
// result that holds a value.
void expect_error(const auto& result, HardwareErrorKind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().text, text);
}

TEST(CarrierCapability, RecordLayoutIsFixedAndBoundToItsInputs) {
  const Key handle = filled(0xAA);
  const auto s = sample_secrets();
  const Bytes record = record_of(handle, s);
  ASSERT_EQ(record.size(), kCarrierCapabilitySize);
  EXPECT_EQ(record[0], 1);
  // The layout by offset: version at 0, handle at 1 to 32, the two secrets at 33 to 96, public key
  // at 97 to 128, digest at 129 to 160, together 161 bytes.
  EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 33), Bytes(handle.begin(), handle.end()));
  EXPECT_EQ(Bytes(record.begin() + 97, record.begin() + 129),
            Bytes(s.x25519_public.begin(), s.x25519_public.end()));
  std::vector<std::uint8_t> hashed{'V', 'K', '-', 'C', 'A', 'R', 'R', 'I', 'E',
                                   'R', '-', 'C', 'A', 'P', '-', 'V', '1'};
  // The digest covers the 17-byte label, without a terminating zero, and then the 129 bytes that
  // come before the digest.
  hashed.insert(hashed.end(), record.begin(), record.begin() + 129);
  const auto digest = vk::crypto::blake3_hash(hashed);
  EXPECT_EQ(Bytes(record.begin() + 129, record.end()), Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(record_of(handle, s), record);  // deterministic

  Key other = handle;
  // A single bit in the last handle byte must change the digest, so the handle counts to its end.
  other[31] ^= 1;
  const Bytes moved = record_of(other, s);
  EXPECT_NE(Bytes(moved.begin() + 129, moved.end()), Bytes(record.begin() + 129, record.end()));
}

TEST(CarrierCapability, CreatedCapabilityOpensAndVerifiesForItsOwnPictureOnly) {
  SoftSealBackend backend;
  const Key picture_a = filled(1);
  const Key picture_b = filled(2);
  auto created = create_carrier_capability_with(backend, picture_a);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->secrets.x25519_public,
            vk::crypto::x25519_public_key(created->secrets.x25519_secret));
  // Unsealing directly through the backend gives the plain record, which verify_carrier_capability
  // takes; that function never sees the sealed form.
  auto opened = backend.unseal(created->sealed);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->size(), kCarrierCapabilitySize);

  auto verified = verify_carrier_capability(picture_a, opened->bytes());
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  expect_same(*verified, created->secrets);
  // The record is intact but names another picture, and this has its own message, distinct from
  // the one for damaged records.
  expect_error(verify_carrier_capability(picture_b, opened->bytes()),
               HardwareErrorKind::SecurityModuleError, "carrier capability context invalid");

  // Re-sealing the same secrets for this machine (adoption) gives an equivalent capability.
  auto resealed = seal_carrier_capability_with(backend, picture_a, created->secrets);
  ASSERT_TRUE(resealed.has_value());
  // The comparison is made on the opened records: these depend only on handle and secrets, while
  // each sealing takes a new nonce and so differs in its bytes.
  auto reopened = backend.unseal(*resealed);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(Bytes(reopened->bytes().begin(), reopened->bytes().end()),
            Bytes(opened->bytes().begin(), opened->bytes().end()));
}

TEST(CarrierCapability, BackendFailuresOfCreation) {
  const Key handle = filled(1);
  SoftSealBackend unusable;
  unusable.is_usable = false;
  auto r1 = create_carrier_capability_with(unusable, handle);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().kind, HardwareErrorKind::SecurityModuleUnavailable);

  SoftSealBackend failing;
  failing.fail_seal = true;
  // The backend's own error must come through with kind and text unchanged.
  expect_error(create_carrier_capability_with(failing, handle),
               HardwareErrorKind::SecurityModuleError, "seal failed");

  SoftSealBackend oversized;
  oversized.oversized = true;
  // Here sealing itself succeeds, and the result is refused for its length afterwards.
  expect_error(seal_carrier_capability_with(oversized, handle, sample_secrets()),
               HardwareErrorKind::SecurityModuleError,
               "wrapped carrier capability has invalid size");
}

TEST(CarrierCapability, DamagedRecordsAreInvalid) {
  const Key handle = filled(7);
  const auto s = sample_secrets();
  const Bytes good = record_of(handle, s);
  std::vector<std::pair<std::string, Bytes>> cases;
  // Runs for 129 and 160, the first and last digest byte; the next step, 191, ends the loop.
  for (std::size_t i = 129; i < 161; i += 31) {
    Bytes r = good;
    r[i] ^= 0x01;
    cases.emplace_back("integrity byte " + std::to_string(i), r);
  }
  {
    Bytes r = good;
    r[40] ^= 0x01;  // capability secret changed, digest not
    cases.emplace_back("secret changed", r);
  }
  // One byte less than the 161 of a record; the next case has one byte more, so the length must
  // match exactly.
  cases.emplace_back("160 bytes", Bytes(good.begin(), good.end() - 1));
  {
    Bytes r = good;
    r.push_back(0);
    cases.emplace_back("162 bytes", r);
  }
  {
    Bytes r = good;
    r[0] = 2;
    cases.emplace_back("version 2", r);
  }
  {
    // A public key that does not belong to the secret, with the digest recomputed to match.
    CapabilitySecrets wrong = s;
    wrong.x25519_public[0] ^= 0x01;
    cases.emplace_back("foreign public key", record_of(handle, wrong));
  }
  cases.emplace_back("empty", Bytes{});
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    // The handle is the right one in each case, so none may end as a context error, and the text
    // is the same whatever part is damaged.
    expect_error(verify_carrier_capability(handle, record), HardwareErrorKind::SecurityModuleError,
                 "carrier capability invalid");
  }
}

TEST(CascadeCipher, RoundTripAndFormOfTheWrapping) {
  const Key handle = filled(9);
  const Key key = filled(0x42);
  const auto s = sample_secrets();
  auto one = cascade_seal(handle, s, key);
  auto two = cascade_seal(handle, s, key);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->size(), kPhraseWrappedCapabilitySize);
  EXPECT_NE(*one, *two);  // fresh nonces
  // The first 32 bytes are a commitment to the key. It contains no nonce, so it is equal in both
  // wrappings although the rest differs.
  EXPECT_EQ(Bytes(one->begin(), one->begin() + 32), Bytes(two->begin(), two->begin() + 32));
  Bytes committed(key.begin(), key.end());
  for (const char c : std::string("CASCADE_COMMIT_V1")) committed.push_back(c);
  const auto commitment = vk::crypto::blake3_hash(committed);
  EXPECT_EQ(Bytes(one->begin(), one->begin() + 32), Bytes(commitment.begin(), commitment.end()));

  auto opened = cascade_open(handle, *one, key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  expect_same(*opened, s);

  // The layers are what the layout says: peel them by hand with the derived layer keys.
  Bytes aad{'V', 'K', '-', 'C', 'A', 'R', 'R', 'I', 'E', 'R', '-', 'C',
            'A', 'P', '-', 'P', 'H', 'R', 'A', 'S', 'E', '-', 'V', '1'};
  // The handle is part of the associated data of both layers, so a wrapping made for one picture
  // does not authenticate for another.
  aad.insert(aad.end(), handle.begin(), handle.end());
  // Each layer has its own key, derived from the one wrapping key under a different context
  // string.
  auto l2 = vk::crypto::blake3_derive_key(key, "CASCADE_L2_CHACHA_V1");
  auto l1 = vk::crypto::blake3_derive_key(key, "CASCADE_L1_AES_V1");
  // ChaCha20-Poly1305 is the outer layer and starts right after the 32-byte commitment; AES-GCM
  // lies inside it.
  auto inner =
      vk::crypto::chacha20poly1305_open(l2->bytes(), Bytes(one->begin() + 32, one->end()), aad);
  ASSERT_TRUE(inner.has_value());
  // The 161-byte record plus a 12-byte nonce and a 16-byte tag of the AES layer.
  EXPECT_EQ(inner->size(), 189u);
  auto record = vk::crypto::aes256gcm_open(l1->bytes(), inner->bytes(), aad);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Bytes(record->bytes().begin(), record->bytes().end()), record_of(handle, s));
}

TEST(CascadeCipher, WrongKeyHandleOrSizesFail) {
  const Key handle = filled(9);
  const Key key = filled(0x42);
  const auto s = sample_secrets();
  const Bytes wrapped = *cascade_seal(handle, s, key);
  const Bytes short_key(31, 0x42);
  const Key other_handle = filled(10);
  const Key other_key = filled(0x43);
  Bytes flipped = wrapped;
  // Position 100 lies behind the commitment, which therefore still matches the key; the
  // authentication of the outer layer has to catch the change.
  flipped[100] ^= 1;
  // Two messages are told apart: 0 and 418 bytes fail as an invalid size, whereas 31 and 32 bytes,
  // also too short to hold a record, get the same text as a wrong key or handle.
  const struct {
    const char* name;
    Key handle;
    Bytes wrapped;
    Bytes key;
    const char* text;
  } cases[] = {
      {"other picture", other_handle, wrapped, Bytes(key.begin(), key.end()),
       "phrase-wrapped carrier capability invalid"},
      {"other key", handle, wrapped, Bytes(other_key.begin(), other_key.end()),
       "phrase-wrapped carrier capability invalid"},
      {"31-byte key", handle, wrapped, short_key, "phrase-wrapped carrier capability invalid"},
      {"flipped ciphertext", handle, flipped, Bytes(key.begin(), key.end()),
       "phrase-wrapped carrier capability invalid"},
      {"31 bytes", handle, Bytes(wrapped.begin(), wrapped.begin() + 31),
       Bytes(key.begin(), key.end()), "phrase-wrapped carrier capability invalid"},
      {"only the commitment", handle, Bytes(wrapped.begin(), wrapped.begin() + 32),
       Bytes(key.begin(), key.end()), "phrase-wrapped carrier capability invalid"},
      {"0 bytes", handle, Bytes{}, Bytes(key.begin(), key.end()),
       "phrase-wrapped carrier capability has invalid size"},
      {"418 bytes", handle, Bytes(418, 1), Bytes(key.begin(), key.end()),
       "phrase-wrapped carrier capability has invalid size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(cascade_open(c.handle, c.wrapped, c.key), HardwareErrorKind::SecurityModuleError,
                 c.text);
  }

  // Wrapping names the bad key length with both numbers and reports CryptoError, while opening
  // with the same short key gives just the general text.
  auto bad_wrap = cascade_seal(handle, s, short_key);
  ASSERT_FALSE(bad_wrap.has_value());
  EXPECT_EQ(bad_wrap.error().kind, HardwareErrorKind::CryptoError);
  EXPECT_EQ(bad_wrap.error().text,
            "capability wrap failed: invalid key length: expected 32, got 31");
}

TEST(CascadeCipher, AWrappingOfAnotherPictureUnderTheRightKeyIsAContextFailure) {
  // Same key, same associated data, but the record inside names another handle: only the
  // record check can tell, and it says so.
  const Key handle = filled(9);
  const Key key = filled(0x42);
  const auto s = sample_secrets();
  const Key other = filled(10);
  const Bytes record = record_of(other, s);
  Bytes aad{'V', 'K', '-', 'C', 'A', 'R', 'R', 'I', 'E', 'R', '-', 'C',
            'A', 'P', '-', 'P', 'H', 'R', 'A', 'S', 'E', '-', 'V', '1'};
  // The associated data names the handle that is passed to cascade_open, not the one in the
  // record, so both layers open and the mismatch is left for the record check.
  aad.insert(aad.end(), handle.begin(), handle.end());
  auto l1 = vk::crypto::blake3_derive_key(key, "CASCADE_L1_AES_V1");
  auto l2 = vk::crypto::blake3_derive_key(key, "CASCADE_L2_CHACHA_V1");
  // Built from the inside out, AES first and ChaCha around it, the reverse of the order in which
  // the layers are opened.
  auto inner = vk::crypto::aes256gcm_seal(l1->bytes(), record, aad);
  auto outer = vk::crypto::chacha20poly1305_seal(l2->bytes(), *inner, aad);
  Bytes committed(key.begin(), key.end());
  for (const char c : std::string("CASCADE_COMMIT_V1")) committed.push_back(c);
  const auto commitment = vk::crypto::blake3_hash(committed);
  Bytes wrapped(commitment.begin(), commitment.end());
  wrapped.insert(wrapped.end(), outer->begin(), outer->end());
  expect_error(cascade_open(handle, wrapped, key), HardwareErrorKind::SecurityModuleError,
               "carrier capability context invalid");
}

// Tier 5 and 2 GiB (2097152 KiB) need all three extensions. Lacking any one of them, or all, gives
// tier 4 and 1 GiB; there is no step in between. Iterations, parallelism and output length do not
// depend on the CPU.
TEST(CpuChoices, TierAndArgon2MemoryFollowTheThreeExtensions) {
  const struct {
    CpuCryptoFeatures f;
    std::uint8_t tier;
    std::uint32_t memory;
  } cases[] = {
      {{true, true, true}, 5, 2097152},    {{true, true, false}, 4, 1048576},
      {{true, false, true}, 4, 1048576},   {{false, true, true}, 4, 1048576},
      {{false, false, false}, 4, 1048576},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate_cpu_crypto_support(c.f), c.tier);
    const auto p = pick_argon2_params(c.f);
    EXPECT_EQ(p.memory_kib, c.memory);
    EXPECT_EQ(p.iterations, 8u);
    EXPECT_EQ(p.parallelism, 4u);
    EXPECT_EQ(p.output_length, 32u);
  }
  // The result depends on the machine running the test, so no number is fixed; the call without
  // arguments must just agree with the detected features.
  EXPECT_EQ(rate_cpu_crypto_support(), rate_cpu_crypto_support(detect_cpu_crypto_features()));
}

TEST(OpaqueHardwareError, NeverShowsTheDetail) {
  // The message holds a code and a device path on purpose, and the opaque text must carry neither.
  const HardwareError e = HardwareError::security_module("tpm said 0x101 at /dev/tpmrm0");
  EXPECT_STREQ(OpaqueHardwareError{&e}.text(), "operation failed");
}

}  // namespace
}  // namespace vk::hardware
