/*
 * Reads and verifies the maker's signed answers to an update check with Ed25519, and builds the
 * challenge and fingerprint texts that go with them. JSON records pass through one table-driven
 * member reader, whose results are picked out by their position in the field table. Both verifiers
 * check the signature over the payload text as received before they parse that payload, then
 * compare purpose and nonce with what is expected. The check-update payload vouches for the
 * unsigned outer record through digests, while the manifest seal carries its own expiry, counter
 * and binary hash. Nothing is cached between calls.
 */
#include "vk/update/envelopes.hpp"

#include <unicode/utf8.h>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"
#include "vk/stegoseal/replies.hpp"
#if defined(VORNAKITE_TEST_HOOKS)
#include "vk/walletnet/test_config.hpp"
#endif

#ifndef VORNAKITE_UPDATE_MANIFEST_KEY_HEX
#define VORNAKITE_UPDATE_MANIFEST_KEY_HEX ""
#endif

namespace vk::update {
namespace {

namespace json = codec::json;
using json::Kind;
using json::Value;

// Passed to every JSON parse here, signed payloads included, so that nested input meets the same
// limit everywhere.
constexpr unsigned kMaxDepth = 128;

// One member kind of the records read here.
enum class Type : std::uint8_t { Bool, Text, Count, Object };

// One row of a member table. `required` also decides how null is treated: an optional member takes
// it as absent, a required one fails the type check on it.
struct Field {
  std::string_view key;
  Type type;
  bool required;
};

// Points into the parsed value and owns nothing, so that value must outlive it. `value` stays null
// while `present` is false.
struct Got {
  bool present = false;
  const Value* value = nullptr;
};

// Members by name: unknown ones skipped, a repeat refused, a wrong type refused, null taken as
// absent for optional members; then the first missing required member in declaration order.
template <std::size_t N>
std::expected<std::array<Got, N>, std::string> read_members(const Value& value,
                                                           const std::array<Field, N>& fields) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::array<Got, N> out{};
  // Kept apart from `present` because an optional null marks the member as seen without filling
  // its slot. A null followed by a string under the same name is therefore still refused as a
  // repeat.
  std::array<bool, N> seen{};
  for (const auto& member : value.object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key != member.key) continue;
      if (seen[i]) return std::unexpected(json::duplicate_field(member.key));
      seen[i] = true;
      const Value& v = member.value;
      if (v.is_null() && !fields[i].required) break;
      bool ok = false;
      const char* expected = "";
      switch (fields[i].type) {
        case Type::Bool:
          ok = v.kind == Kind::Bool;
          expected = "a boolean";
          break;
        case Type::Text:
          ok = v.is_string();
          expected = "a string";
          break;
        case Type::Count:
          // The parser must have classed the number as unsigned; a number given as a string is
          // refused.
          ok = v.kind == Kind::Unsigned;
          expected = "u64";
          break;
        case Type::Object:
          ok = v.is_object();
          expected = "a map";
          break;
      }
      if (!ok) return std::unexpected(json::invalid_type(v, expected));
      out[i] = Got{true, &v};
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Testing `seen` is enough here: a required member with null or a wrong type has already
    // returned an error above. Callers may thus dereference required slots without looking at
    // `present`.
    if (fields[i].required && !seen[i]) return std::unexpected(json::missing_field(fields[i].key));
  }
  return out;
}

std::optional<std::string> text_of(const Got& got) {
  if (!got.present) return std::nullopt;
  return got.value->string;
}

// An absent or null flag reads as false, so a payload that leaves out `v14_create` does not grant
// it.
bool bool_of(const Got& got) {
  return got.present && got.value->boolean;
}

// The prefix is part of the signed bytes. As the two envelope kinds use different prefixes, a
// signature made for one does not verify as the other.
std::vector<std::uint8_t> prefixed(std::string_view prefix, std::string_view payload) {
  std::vector<std::uint8_t> message;
  message.reserve(prefix.size() + payload.size());
  message.insert(message.end(), prefix.begin(), prefix.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// The payload is verified as the exact string from the envelope, never re-serialised, since a
// change in spacing or member order would break the signature.
bool signature_verifies(const ServerKey& key, std::string_view prefix,
                        const SignedEnvelope& envelope) {
  if (!crypto::ed25519_is_valid_point(key)) return false;
  const auto signature = stegoseal::decode_reply_signature(envelope.signature_b64);
  if (!signature) return false;
  return crypto::ed25519_verify(key, prefixed(prefix, envelope.signed_payload), *signature);
}

// Expects `signed_v2` to be present and its signature already verified; the caller does both. Any
// mismatch gives nothing, without saying which check failed.
std::optional<VerifiedCheckUpdate> check_payload(const CheckUpdateResponse& response,
                                                 std::string_view expected_nonce) {
  // The numeric indexes below follow this order, so inserting or moving a row means renumbering
  // them.
  static constexpr std::array<Field, 10> kFields{{
      {"purpose", Type::Text, true},
      {"client_nonce", Type::Text, true},
      {"server_time", Type::Count, true},
      {"binding_id", Type::Text, true},
      {"counter_checkpoint", Type::Count, true},
      {"update_available", Type::Bool, true},
      {"update_manifest_sha256_b64", Type::Text, false},
      {"pending_manifest_seal_sha256_b64", Type::Text, false},
      {"v14_create", Type::Bool, false},
      {"v14_migrate", Type::Bool, false},
  }};
  auto payload = json::parse(response.signed_v2->signed_payload, json::Options{kMaxDepth});
  if (!payload) return std::nullopt;
  auto f = read_members(*payload, kFields);
  if (!f) return std::nullopt;
  if ((*f)[0].value->string != kCheckUpdatePurpose) return std::nullopt;
  if ((*f)[1].value->string != expected_nonce) return std::nullopt;
  // The outer flag is not covered by the signature itself, so it must agree with the signed one
  // before it is returned.
  if ((*f)[5].value->boolean != response.update_available) return std::nullopt;
  // The view may point into the temporary string from `text_of`, which lives until the end of the
  // full expression. Use it directly inside the call; storing the result in a local first would
  // leave it dangling.
  const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // Catches a manifest that was altered, removed or added outside the signature, because presence
  // must match as well as content.
  if (!digest_b64_matches(view(text_of((*f)[6])), view(response.update_manifest))) {
    return std::nullopt;
  }
  if (!digest_b64_matches(view(text_of((*f)[7])), view(response.pending_manifest_seal))) {
    return std::nullopt;
  }
  return VerifiedCheckUpdate{response.update_manifest, response.pending_manifest_seal,
                             response.update_available, bool_of((*f)[8]), bool_of((*f)[9])};
}

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::expected<SignedEnvelope, std::string> read_signed_envelope(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"signed_payload", Type::Text, true},
                                                 {"signature_b64", Type::Text, true}}};
  auto f = read_members(value, kFields);
  if (!f) return std::unexpected(f.error());
  return SignedEnvelope{(*f)[0].value->string, (*f)[1].value->string};
}

std::expected<CheckUpdateResponse, std::string> read_check_update_response(const Value& value) {
  static constexpr std::array<Field, 4> kFields{{{"update_available", Type::Bool, true},
                                                 {"update_manifest", Type::Text, false},
                                                 {"pending_manifest_seal", Type::Text, false},
                                                 {"signed_v2", Type::Object, false}}};
  auto f = read_members(value, kFields);
  if (!f) return std::unexpected(f.error());
  CheckUpdateResponse out;
  out.update_available = (*f)[0].value->boolean;
  out.update_manifest = text_of((*f)[1]);
  out.pending_manifest_seal = text_of((*f)[2]);
  // Only the envelope's shape is checked here; a record that reads without error has not been
  // verified.
  if ((*f)[3].present) {
    auto envelope = read_signed_envelope(*(*f)[3].value);
    if (!envelope) return std::unexpected(envelope.error());
    out.signed_v2 = std::move(*envelope);
  }
  return out;
}

std::expected<CheckUpdateResponse, std::string> read_check_update_response_text(
    std::string_view text) {
  auto value = json::parse(text, json::Options{kMaxDepth});
  if (!value) return std::unexpected(value.error().display());
  return read_check_update_response(*value);
}

bool digest_b64_matches(std::optional<std::string_view> stated,
                        std::optional<std::string_view> data) {
  if (!stated && !data) return true;
  if (!stated || !data) return false;
  // A present but empty text is hashed like any other and is not treated as absent. The 32-byte
  // digest encodes to 44 characters ending in "=", and the comparison is exact, so an unpadded
  // form fails.
  const auto digest = crypto::sha256(crypto::as_bytes(*data));
  return codec::base64_encode(digest) == *stated;
}

std::optional<VerifiedCheckUpdate> verify_check_update_envelope(
    std::span<const ServerKey> keys, const CheckUpdateResponse& response,
    std::string_view expected_nonce) {
  // An empty expected nonce is refused up front, since a payload with an empty `client_nonce`
  // would otherwise match it.
  if (keys.empty() || expected_nonce.empty() || !response.signed_v2) return std::nullopt;
  for (const auto& key : keys) {
    if (!signature_verifies(key, kCheckUpdateSignaturePrefix, *response.signed_v2)) continue;
    // A payload that fails its checks does not end the search; the next key is still tried.
    if (auto verified = check_payload(response, expected_nonce)) return verified;
  }
  return std::nullopt;
}

std::optional<VerifiedCheckUpdate> verify_check_update_envelope(
    const CheckUpdateResponse& response, std::string_view expected_nonce) {
  auto keys = stegoseal::load_pinned_server_keys();
  if (!keys) return std::nullopt;
  return verify_check_update_envelope(*keys, response, expected_nonce);
}

std::optional<AuthorizedManifest> verify_update_manifest(const std::optional<ServerKey>& key,
                                                         std::string_view envelope_text,
                                                         std::string_view expected_nonce,
                                                         std::uint64_t now,
                                                         std::optional<std::uint64_t> floor) {
  // Read by index below, so the row order matters here too.
  static constexpr std::array<Field, 7> kFields{{
      {"purpose", Type::Text, true},
      {"monotonic_version", Type::Count, true},
      {"authorized_binary_hash_hex", Type::Text, true},
      {"expires_at", Type::Count, true},
      {"client_nonce", Type::Text, true},
      {"artifact_size_bytes", Type::Count, false},
      {"artifact_hash_hex", Type::Text, false},
  }};
  if (!key || expected_nonce.empty()) return std::nullopt;
  if (!crypto::ed25519_is_valid_point(*key)) return std::nullopt;
  auto envelope_value = json::parse(envelope_text, json::Options{kMaxDepth});
  if (!envelope_value) return std::nullopt;
  auto envelope = read_signed_envelope(*envelope_value);
  if (!envelope) return std::nullopt;
  if (!signature_verifies(*key, kManifestSignaturePrefix, *envelope)) return std::nullopt;
  auto payload = json::parse(envelope->signed_payload, json::Options{kMaxDepth});
  if (!payload) return std::nullopt;
  auto f = read_members(*payload, kFields);
  if (!f) return std::nullopt;
  if ((*f)[0].value->string != kManifestPurpose) return std::nullopt;
  if ((*f)[4].value->string != expected_nonce) return std::nullopt;
  // The expiry moment itself is already too late: with `expires_at` 100, a `now` of 99 passes and
  // 100 fails.
  if (!(now < (*f)[3].value->unsigned_value)) return std::nullopt;
  const std::uint64_t low = floor.value_or(0);
  // The accepted counters run from the floor to the floor plus the window, both ends included: a
  // floor of 5 allows 5 to 10005. Near the top of the range the sum is capped, because a floor of
  // UINT64_MAX - 3 would otherwise wrap to 9996 and refuse every counter.
  const std::uint64_t high = low > UINT64_MAX - kMonotonicWindow ? UINT64_MAX : low + kMonotonicWindow;
  const std::uint64_t monotonic = (*f)[1].value->unsigned_value;
  if (monotonic < low || monotonic > high) return std::nullopt;
  // The key reader serves for the hash as well, as both are 32 bytes written in hex.
  const auto hash = stegoseal::parse_pinned_key_hex((*f)[2].value->string);
  if (!hash) return std::nullopt;
  // When present, this must read as a 32-byte hex value too, though the result carries the
  // authorised binary hash alone.
  if ((*f)[6].present && !stegoseal::parse_pinned_key_hex((*f)[6].value->string)) {
    return std::nullopt;
  }
  AuthorizedManifest out;
  // Left empty when the seal states no size, which keeps "not stated" distinct from a size of 0.
  if ((*f)[5].present) out.artifact_size_bytes = (*f)[5].value->unsigned_value;
  out.authorized_binary_hash = *hash;
  return out;
}

std::optional<AuthorizedManifest> verify_update_manifest(std::string_view envelope_text,
                                                         std::string_view expected_nonce,
                                                         std::uint64_t now,
                                                         std::optional<std::uint64_t> floor) {
  return verify_update_manifest(load_update_manifest_key(), envelope_text, expected_nonce, now,
                                floor);
}

std::optional<ServerKey> load_update_manifest_key() {
#if defined(VORNAKITE_TEST_HOOKS)
  // The stand-in maker server names its manifest key in the test configuration; a shipped build
  // has no such file and no such code.
  if (auto config = walletnet::testing::read_test_net_config();
      config && *config && (*config)->update_manifest_public_key_b64) {
    ServerKey key{};
    // A configured key that does not decode yields no key at all instead of falling back to the
    // build's key.
    if (!codec::base64_decode_exact(*(*config)->update_manifest_public_key_b64, key)) {
      return std::nullopt;
    }
    return key;
  }
#endif
  return stegoseal::parse_pinned_key_hex(VORNAKITE_UPDATE_MANIFEST_KEY_HEX);
}

std::string build_update_challenge_text(std::uint64_t counter, std::string_view app_version,
                                        std::string_view platform, std::string_view channel,
                                        std::string_view nonce) {
  // Counter 7, version "1.9.3", platform "linux-deb", channel "stable" and nonce " n1 " give
  // "||7|1.9.3|linux-deb|stable|n1". The parts are joined without escaping.
  std::string text = "||";
  text += std::to_string(counter);
  text += '|';
  text += app_version;
  text += '|';
  text += platform;
  text += '|';
  text += channel;
  while (!nonce.empty() && ascii_space(nonce.front())) nonce.remove_prefix(1);
  while (!nonce.empty() && ascii_space(nonce.back())) nonce.remove_suffix(1);
  // A nonce of nothing but ASCII white space counts as empty here, and its separator is left out
  // too.
  if (!nonce.empty()) {
    text += '|';
    text += nonce;
  }
  return text;
}

std::string manifest_fingerprint(std::string_view manifest) {
  auto value = json::parse(manifest, json::Options{kMaxDepth});
  if (!value || !value->is_object()) return {};
  // If the member is repeated, the last one counts, unlike in the record reader above, which
  // refuses repeats.
  const auto* member = value->find_last("sha256_blake3");
  if (member == nullptr || !member->is_string()) return {};
  const std::string& text = member->string;
  // The reader accepts valid UTF-8 only, so every step lands on a scalar value.
  std::int32_t at = 0;
  // U8_NEXT works with signed 32-bit offsets, hence the narrowing.
  const auto length = static_cast<std::int32_t>(text.size());
  for (int count = 0; count < 8 && at < length; ++count) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
    (void)c;
  }
  // `at` is a byte offset, so eight two-byte characters yield 16 bytes, and a text with fewer than
  // eight characters comes back whole.
  return text.substr(0, static_cast<std::size_t>(at));
}

}  // namespace vk::update
