/*
 * Checks how signed update answers and manifests are verified, and how the related texts are read
 * and built. Helpers build a valid answer from the inside out: manifest payload, signed seal,
 * digests of both texts, then the outer signature. Tests change one thing at a time and usually
 * sign again, so that a refusal comes from the rule under test and not from a stale signature.
 * Fixed seeds, nonce and clock values make the runs repeatable.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/update/envelopes.hpp"

namespace vk::update {
namespace {

using Json = nlohmann::ordered_json;
using Seed = std::array<std::uint8_t, 32>;

Seed filled(std::uint8_t v) {
  Seed out{};
  out.fill(v);
  return out;
}

// Four seeds for four roles: the first two become the pinned answer keys in kKeys, the third is in
// no key list, and the fourth signs manifests only. They must stay distinct, or the tests for a
// wrong key would pass a right one. They also stand before kKeys, which is initialised from them
// in file order.
const Seed kPrimary = filled(0x11);
const Seed kSecondary = filled(0x22);
const Seed kStranger = filled(0x33);
const Seed kManifestSeed = filled(0x44);
const std::string kNonce(64, 'c');
const std::string kManifest = R"({"version":"2.0.0","sha256_blake3":"0123456789abcdef"})";
// As hex this is 32 bytes of 0xAA, the value the manifest test expects back.
const std::string kHashHex(64, 'a');

ServerKey key_of(const Seed& seed) {
  return crypto::ed25519_public_key(seed);
}

std::string digest_b64(std::string_view text) {
  return codec::base64_encode(crypto::sha256(crypto::as_bytes(text)));
}

// The signature covers prefix and payload together, but the envelope carries the payload alone. A
// verifier has to add the prefix itself, so a signature made for one kind of message doesn't fit
// another.
SignedEnvelope sign(std::string_view prefix, const std::string& payload, const Seed& seed) {
  std::string message(prefix);
  message += payload;
  return {payload, codec::base64_encode(crypto::ed25519_sign(seed, crypto::as_bytes(message)))};
}

// The envelope travels as JSON text, with the payload as a string inside it. The signed bytes are
// therefore exactly those of that string, and no reader has to serialise the payload again.
std::string manifest_envelope(const Json& payload, const Seed& seed = kManifestSeed) {
  const auto envelope = sign(kManifestSignaturePrefix, payload.dump(), seed);
  return Json{{"signed_payload", envelope.signed_payload},
              {"signature_b64", envelope.signature_b64}}
      .dump();
}

// Valid at the tests' clock of 1,000,000: it expires 100 seconds later, and version 7 lies within
// the window that applies without a floor.
Json manifest_payload() {
  return Json{{"purpose", "vornakite_update_manifest_v2"},
              {"monotonic_version", 7},
              {"authorized_binary_hash_hex", kHashHex},
              {"expires_at", 1'000'100},
              {"client_nonce", kNonce},
              {"artifact_size_bytes", 4096}};
}

// Derives the payload from the response, digests included, so the manifest and seal must be in
// place before it is called. A caller that changes them later must call it and sign again.
// v14_migrate is left out on purpose of the expectations: an absent flag reads as false.
Json check_payload(const CheckUpdateResponse& r) {
  Json p{{"purpose", "vornakite_check_update_v2"},
         {"client_nonce", kNonce},
         {"server_time", 1'000'000},
         {"binding_id", "device"},
         {"counter_checkpoint", 3},
         {"update_available", r.update_available}};
  // The digest is of the manifest text as it stands, so even one added space changes it. An absent
  // manifest gets no digest member at all.
  if (r.update_manifest) p["update_manifest_sha256_b64"] = digest_b64(*r.update_manifest);
  if (r.pending_manifest_seal) {
    p["pending_manifest_seal_sha256_b64"] = digest_b64(*r.pending_manifest_seal);
  }
  p["v14_create"] = true;
  return p;
}

// The order matters: the outer signature comes last because its payload holds the digests of the
// manifest and the seal.
CheckUpdateResponse good_response() {
  CheckUpdateResponse r;
  r.update_available = true;
  r.update_manifest = kManifest;
  r.pending_manifest_seal = manifest_envelope(manifest_payload());
  r.signed_v2 = sign(kCheckUpdateSignaturePrefix, check_payload(r).dump(), kPrimary);
  return r;
}

const std::vector<ServerKey> kKeys{key_of(kPrimary), key_of(kSecondary)};

TEST(CheckUpdateEnvelope, VerifiesUnderEitherPinnedKey) {
  auto r = good_response();
  auto verified = verify_check_update_envelope(kKeys, r, kNonce);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->update_available);
  EXPECT_TRUE(verified->v14_create);
  EXPECT_FALSE(verified->v14_migrate);
  EXPECT_EQ(verified->update_manifest, kManifest);
  EXPECT_EQ(verified->pending_manifest_seal, r.pending_manifest_seal);

  // The payload stays the same and only the signing key changes, so the two results below depend
  // on the key list alone.
  r.signed_v2 = sign(kCheckUpdateSignaturePrefix, check_payload(r).dump(), kSecondary);
  EXPECT_TRUE(verify_check_update_envelope(kKeys, r, kNonce));
  r.signed_v2 = sign(kCheckUpdateSignaturePrefix, check_payload(r).dump(), kStranger);
  EXPECT_FALSE(verify_check_update_envelope(kKeys, r, kNonce));
}

TEST(CheckUpdateEnvelope, RefusesEveryTamperedAnswer) {
  const auto base = good_response();
  struct Case {
    const char* name;
    std::function<void(CheckUpdateResponse&, std::string&)> change;
  };
  // Signs the edited payload with a pinned key. The signature is then good, and the refusal has to
  // come from the content of the payload.
  const auto repay = [](CheckUpdateResponse& r, const std::function<void(Json&)>& edit) {
    Json p = check_payload(r);
    edit(p);
    r.signed_v2 = sign(kCheckUpdateSignaturePrefix, p.dump(), kPrimary);
  };
  // Each case edits a fresh copy of the good answer, or the nonce the verifier is given. Some
  // leave the old signature in place, others sign again, depending on which check is meant to
  // refuse.
  const Case cases[] = {
      {"no envelope", [](auto& r, auto&) { r.signed_v2.reset(); }},
      {"empty nonce", [](auto&, auto& nonce) { nonce.clear(); }},
      {"other nonce", [](auto&, auto& nonce) { nonce = std::string(64, 'd'); }},
      {"flipped signature byte",
       [](auto& r, auto&) {
         // An Ed25519 signature is 64 bytes, R then S; index 5 lies in R.
         auto sig = *codec::base64_decode_strict(r.signed_v2->signature_b64);
         sig[5] ^= 1;
         r.signed_v2->signature_b64 = codec::base64_encode(sig);
       }},
      {"flipped payload byte", [](auto& r, auto&) { r.signed_v2->signed_payload[3] ^= 1; }},
      {"padding dropped",
       [](auto& r, auto&) {
         // Sixty-four bytes encode to 88 characters ending in "==". The bytes are unchanged
         // without them, so this checks that the Base64 reader insists on padding.
         auto& s = r.signed_v2->signature_b64;
         while (!s.empty() && s.back() == '=') s.pop_back();
       }},
      {"scalar plus group order",
       [](auto& r, auto&) {
         auto sig = *codec::base64_decode_strict(r.signed_v2->signature_b64);
         // The order L of the Ed25519 base point group, lowest byte first. Adding L to S leaves
         // the verification equation true, so a verifier that doesn't demand S < L would accept a
         // second signature for the same message.
         static constexpr std::uint8_t kL[32] = {
             0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           // Byte-wise addition over the second half, where S is kept little-endian. A sum is at
           // most 255 + 255 + 1 = 511, so the carry is 0 or 1. S is below L, so the total stays
           // below 2^254 and nothing is carried out of the last byte.
           const unsigned sum = sig[32 + i] + kL[i] + carry;
           sig[32 + i] = static_cast<std::uint8_t>(sum);
           carry = sum >> 8;
         }
         r.signed_v2->signature_b64 = codec::base64_encode(sig);
       }},
      {"available differs", [](auto& r, auto&) { r.update_available = false; }},
      {"manifest changed", [](auto& r, auto&) { r.update_manifest = kManifest + " "; }},
      {"manifest dropped", [](auto& r, auto&) { r.update_manifest.reset(); }},
      {"seal dropped", [](auto& r, auto&) { r.pending_manifest_seal.reset(); }},
      {"wrong purpose",
       [&](auto& r, auto&) { repay(r, [](Json& p) { p["purpose"] = "vornakite_check_update_v1"; }); }},
      {"no server_time", [&](auto& r, auto&) { repay(r, [](Json& p) { p.erase("server_time"); }); }},
      {"no binding_id", [&](auto& r, auto&) { repay(r, [](Json& p) { p.erase("binding_id"); }); }},
      {"no counter_checkpoint",
       [&](auto& r, auto&) { repay(r, [](Json& p) { p.erase("counter_checkpoint"); }); }},
      {"manifest digest url-safe",
       [&](auto& r, auto&) {
         // A manifest whose digest holds "+" or "/" in standard base64.
         for (int i = 0;; ++i) {
           // Counts up until the digest has a character that differs between the two alphabets.
           // Without one, the swap below would change nothing and the answer would rightly verify.
           r.update_manifest = R"({"version":"2.0.0","n":)" + std::to_string(i) + "}";
           const auto d = digest_b64(*r.update_manifest);
           if (d.find_first_of("+/") != std::string::npos) break;
         }
         repay(r, [&](Json& p) {
           std::string d = digest_b64(*r.update_manifest);
           // Both alphabets name the same 32 bytes, so only an exact text comparison can refuse
           // this digest.
           for (auto& c : d) c = c == '+' ? '-' : c == '/' ? '_' : c;
           p["update_manifest_sha256_b64"] = d;
         });
       }},
      {"manifest digest unpadded",
       [&](auto& r, auto&) {
         repay(r, [&](Json& p) {
           std::string d = digest_b64(*r.update_manifest);
           // A 32-byte digest encodes to 44 characters with a single "=" at the end, so one pop
           // removes all the padding.
           d.pop_back();
           p["update_manifest_sha256_b64"] = d;
         });
       }},
      {"manifest digest missing while manifest present",
       [&](auto& r, auto&) { repay(r, [](Json& p) { p.erase("update_manifest_sha256_b64"); }); }},
      {"repeated member",
       [](auto& r, auto&) {
         auto text = r.signed_v2->signed_payload;
         // Written into the text, just before the closing brace, because assigning to a Json
         // object would replace the member and not repeat it.
         text.insert(text.size() - 1, R"(,"binding_id":"again")");
         r.signed_v2 = sign(kCheckUpdateSignaturePrefix, text, kPrimary);
       }},
      {"trailing text",
       [](auto& r, auto&) {
         // The signature covers the added "x" too, which leaves the reading of the payload as the
         // step that must refuse it.
         r.signed_v2 = sign(kCheckUpdateSignaturePrefix, r.signed_v2->signed_payload + "x", kPrimary);
       }},
  };
  for (const auto& c : cases) {
    // A new copy each time, so that one case's change can't make the next one fail.
    auto r = base;
    std::string nonce = kNonce;
    c.change(r, nonce);
    EXPECT_FALSE(verify_check_update_envelope(kKeys, r, nonce)) << c.name;
  }
  // With no pinned keys even the unchanged answer is refused.
  EXPECT_FALSE(verify_check_update_envelope({}, base, kNonce));
}

TEST(CheckUpdateEnvelope, AcceptsWhiteSpaceExtraMembersAndAbsentDigests) {
  auto r = good_response();
  // White space around the signature text is tolerated, unlike missing padding.
  r.signed_v2->signature_b64 = " \n" + r.signed_v2->signature_b64 + "\n ";
  EXPECT_TRUE(verify_check_update_envelope(kKeys, r, kNonce));

  CheckUpdateResponse bare;
  bare.update_available = false;
  // With no manifest or seal set, the payload states no digests, and absence on both sides counts
  // as agreement.
  Json p = check_payload(bare);
  p["extra"] = Json{{"nested", 1}};
  // A null flag reads as false, just like an absent one, and the unknown nested member is ignored.
  p["v14_migrate"] = nullptr;
  bare.signed_v2 = sign(kCheckUpdateSignaturePrefix, p.dump(), kPrimary);
  auto verified = verify_check_update_envelope(kKeys, bare, kNonce);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->update_available);
  EXPECT_FALSE(verified->v14_migrate);
  EXPECT_FALSE(verified->update_manifest);

  // A digest stated for a manifest the answer does not carry.
  p["update_manifest_sha256_b64"] = digest_b64(kManifest);
  bare.signed_v2 = sign(kCheckUpdateSignaturePrefix, p.dump(), kPrimary);
  EXPECT_FALSE(verify_check_update_envelope(kKeys, bare, kNonce));
}

// Presence has to agree as well as content: both absent is a match, one absent is not. No trimming
// takes place here, so a leading space is a mismatch although the signature text may have one.
TEST(DigestB64, ComparesExactly) {
  const std::string d = digest_b64("abc");
  EXPECT_TRUE(digest_b64_matches(std::nullopt, std::nullopt));
  EXPECT_FALSE(digest_b64_matches(d, std::nullopt));
  EXPECT_FALSE(digest_b64_matches(std::nullopt, "abc"));
  EXPECT_TRUE(digest_b64_matches(d, "abc"));
  EXPECT_FALSE(digest_b64_matches(" " + d, "abc"));
  EXPECT_FALSE(digest_b64_matches(d, "abd"));
}

TEST(UpdateManifest, VerifiesWithinExpiryAndWindow) {
  const auto key = std::optional<ServerKey>(key_of(kManifestSeed));
  const std::uint64_t now = 1'000'000;
  auto manifest = verify_update_manifest(key, "  " + manifest_envelope(manifest_payload()) + "\n",
                                         kNonce, now, std::nullopt);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->artifact_size_bytes, 4096u);
  Digest32 expected{};
  expected.fill(0xAA);
  EXPECT_EQ(manifest->authorized_binary_hash, expected);

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::uint64_t now;
    // The highest version already accepted, as the cases use it: the manifest may equal it but not
    // fall below it.
    std::optional<std::uint64_t> floor;
    bool ok;
  };
  // The returned lambda outlives this call, so it captures the name and value by copy; references
  // would dangle by the time a case runs.
  const auto set = [](const char* k, Json v) { return [=](Json& p) { p[k] = v; }; };
  const auto none = [](Json&) {};
  // The version must lie from the floor to the floor plus 10000, both included, and a missing
  // floor counts as 0. Floor 5 therefore allows 5 to 10005. At the UINT64_MAX floor the sum can't
  // be formed: it would wrap to 9999 and refuse the one version that is still allowed. Expiry is
  // strict, so a manifest that expires now is already refused.
  const Case cases[] = {
      {"expires now", set("expires_at", now), now, std::nullopt, false},
      {"expires a second later", set("expires_at", now + 1), now, std::nullopt, true},
      {"10000 without floor", set("monotonic_version", 10000), now, std::nullopt, true},
      {"10001 without floor", set("monotonic_version", 10001), now, std::nullopt, false},
      {"4 with floor 5", set("monotonic_version", 4), now, 5, false},
      {"5 with floor 5", set("monotonic_version", 5), now, 5, true},
      {"10005 with floor 5", set("monotonic_version", 10005), now, 5, true},
      {"10006 with floor 5", set("monotonic_version", 10006), now, 5, false},
      {"max with max floor", set("monotonic_version", UINT64_MAX), now, UINT64_MAX, true},
      {"below max with max floor", set("monotonic_version", UINT64_MAX - 1), now, UINT64_MAX,
       false},
      {"upper-case hashes",
       [](Json& p) {
         // Hex is accepted in either case, and spaces around the artifact hash are dropped; the
         // length cases that follow show that it must still come to 64 digits.
         p["authorized_binary_hash_hex"] = std::string(64, 'A');
         p["artifact_hash_hex"] = " " + std::string(64, 'B') + " ";
       },
       now, std::nullopt, true},
      {"62 digits", set("authorized_binary_hash_hex", std::string(62, 'a')), now, std::nullopt,
       false},
      {"66 digits", set("authorized_binary_hash_hex", std::string(66, 'a')), now, std::nullopt,
       false},
      {"artifact hash 62 digits", set("artifact_hash_hex", std::string(62, 'a')), now,
       std::nullopt, false},
      {"other nonce", set("client_nonce", std::string(64, 'd')), now, std::nullopt, false},
      {"wrong purpose", set("purpose", "vornakite_check_update_v2"), now, std::nullopt, false},
      {"size null", set("artifact_size_bytes", nullptr), now, std::nullopt, true},
      {"size negative", set("artifact_size_bytes", -1), now, std::nullopt, false},
      {"extra member", set("extra", "x"), now, std::nullopt, true},
      {"unchanged", none, now, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Json p = manifest_payload();
    c.edit(p);
    EXPECT_EQ(verify_update_manifest(key, manifest_envelope(p), kNonce, c.now, c.floor).has_value(),
              c.ok)
        << c.name;
  }
  // An answer key is no manifest key: a seal signed with kPrimary fails although kKeys pins it for
  // answers.
  EXPECT_FALSE(verify_update_manifest(key, manifest_envelope(manifest_payload(), kPrimary), kNonce,
                                      now, std::nullopt));
  EXPECT_FALSE(verify_update_manifest(std::nullopt, manifest_envelope(manifest_payload()), kNonce,
                                      now, std::nullopt));
  EXPECT_FALSE(verify_update_manifest(key, manifest_envelope(manifest_payload()), "", now,
                                      std::nullopt));
}

TEST(CheckUpdateResponseReader, FollowsTheStrictRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Null stands for absent in the optional members, and unknown members are ignored at both
  // levels. A repeated name, a wrong type, text after the object or an envelope without its
  // signature refuses the whole answer.
  const Case cases[] = {
      {R"({"update_available":false})", true},
      {R"({"update_available":true,"update_manifest":null,"pending_manifest_seal":null,"signed_v2":null,"x":[1]})",
       true},
      {R"({"update_available":true,"signed_v2":{"signed_payload":"p","signature_b64":"s","x":1}})",
       true},
      {R"({"update_available":true,"signed_v2":{"signed_payload":"p"}})", false},
      {R"({"update_available":"true"})", false},
      {R"({"update_manifest":"m"})", false},
      {R"({"update_available":true,"update_available":true})", false},
      {R"({"update_available":true,"update_manifest":5})", false},
      {R"({"update_available":true} {})", false},
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_check_update_response_text(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(ChallengeText, JoinsFieldsWithBars) {
  // An empty nonce drops its separator too, so the text ends in "stable" and not in "stable|". The
  // nonce is trimmed first, which makes one of only white space count as empty.
  EXPECT_EQ(build_update_challenge_text(0, "1.9.3", "linux", "stable", ""),
            "||0|1.9.3|linux|stable");
  EXPECT_EQ(build_update_challenge_text(42, "1.9.3", "linux-deb", "stable", "  abc \n"),
            "||42|1.9.3|linux-deb|stable|abc");
  EXPECT_EQ(build_update_challenge_text(1, "1.9.3", "linux", "stable", " \t "),
            "||1|1.9.3|linux|stable");
}

TEST(ManifestFingerprint, TakesEightScalarValues) {
  EXPECT_EQ(manifest_fingerprint(kManifest), "01234567");
  // These letters take two bytes each in UTF-8. Eight characters are 16 bytes, so cutting after
  // eight bytes would keep only four of them. Shorter values come back whole, and a missing or
  // non-string member gives an empty text.
  EXPECT_EQ(manifest_fingerprint(R"({"sha256_blake3":"äöüßéèêëx"})"), "äöüßéèêë");
  EXPECT_EQ(manifest_fingerprint(R"({"sha256_blake3":"abc"})"), "abc");
  EXPECT_EQ(manifest_fingerprint(R"({"version":"2.0.0"})"), "");
  EXPECT_EQ(manifest_fingerprint(R"({"sha256_blake3":12})"), "");
  EXPECT_EQ(manifest_fingerprint("[]"), "");
}

}  // namespace
}  // namespace vk::update
