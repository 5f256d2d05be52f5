#include "vk/stegoseal/replies.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>

#include "vk/codec/base64.hpp"
#include "vk/codec/json.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/ed25519.hpp"

namespace vk::stegoseal {
namespace {

namespace json = vk::codec::json;
using json::FieldType;

// Unicode White_Space at both ends of a UTF-8 text; bytes that are not valid UTF-8 stop trimming.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The envelope loop shared by the three verifiers: for each key in order, the signature under
// `prefix` over the payload as received, then `check` on the parsed payload value; the first
// verdict wins.
template <typename Verdict>
std::optional<Verdict> verify_envelope(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply, std::string_view prefix,
    const std::function<std::optional<Verdict>(const json::Value&)>& check) {
  std::vector<std::uint8_t> message;
  for (const auto& key : keys) {
    if (!crypto::ed25519_is_valid_point(key)) continue;
    const auto signature = decode_reply_signature(reply.signature_b64);
    if (!signature) continue;
    if (message.empty()) {
      message.reserve(prefix.size() + reply.signed_payload.size());
      message.insert(message.end(), prefix.begin(), prefix.end());
      message.insert(message.end(), reply.signed_payload.begin(), reply.signed_payload.end());
    }
    if (!crypto::ed25519_verify(key, message, *signature)) continue;
    auto payload = json::parse(reply.signed_payload, json::Options{kPayloadMaxDepth});
    if (!payload) continue;
    if (auto verdict = check(*payload)) return verdict;
  }
  return std::nullopt;
}

// The fields every payload starts with, in order.
enum Common : std::size_t { kPurpose, kNonce, kServerTime, kBindingId, kStatus, kHandle };

bool common_checks(const std::vector<json::FieldValue>& f, std::string_view purpose,
                   std::string_view client_nonce, std::string_view binding_id) {
  return f[kPurpose].text == purpose && f[kNonce].text == client_nonce &&
         f[kBindingId].text == binding_id;
}

}  // namespace

bool carrier_handle_matches(std::string_view carrier_handle_b64, Key32View handle) {
  std::array<std::uint8_t, 32> decoded{};
  if (!codec::base64_decode_exact(carrier_handle_b64, decoded)) return false;
  return std::equal(decoded.begin(), decoded.end(), handle.begin());
}

std::optional<std::vector<std::uint8_t>> decode_wrapped_b64(std::string_view text) {
  // Anything longer cannot decode to 4096 bytes or fewer; refuse before decoding.
  if (text.size() > (kMaxWrappedSize + 2) / 3 * 4) return std::nullopt;
  auto bytes = codec::base64_decode_strict(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxWrappedSize) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 64>> decode_reply_signature(std::string_view signature_b64) {
  std::array<std::uint8_t, 64> signature{};
  if (!codec::base64_decode_exact(trim_unicode_space(signature_b64), signature)) {
    return std::nullopt;
  }
  return signature;
}

std::optional<StegoSealRebindVerdict> verify_stegoseal_rebind_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle) {
  static constexpr json::FieldSpec kFields[] = {{"purpose", FieldType::Text},
                                                {"client_nonce", FieldType::Text},
                                                {"server_time", FieldType::Count},
                                                {"binding_id", FieldType::Text},
                                                {"status", FieldType::Text},
                                                {"carrier_handle_b64", FieldType::Text},
                                                {"wrapped_challenge_b64", FieldType::OptionalText}};
  return verify_envelope<StegoSealRebindVerdict>(
      keys, reply, kRebindSignaturePrefix,
      [&](const json::Value& payload) -> std::optional<StegoSealRebindVerdict> {
        auto f = json::read_record(payload, kFields, "StegoSealRebindSignedPayload", true);
        if (!f) return std::nullopt;
        if (!common_checks(*f, kRebindPurpose, client_nonce, binding_id)) return std::nullopt;
        if (!carrier_handle_matches((*f)[kHandle].text, carrier_handle)) return std::nullopt;
        const auto& status = (*f)[kStatus].text;
        const auto& challenge = (*f)[6];
        using Kind = StegoSealRebindVerdict::Kind;
        if (status == "rebound" || status == "refused") {
          if (challenge.present) return std::nullopt;
          return StegoSealRebindVerdict{status == "rebound" ? Kind::Rebound : Kind::Refused, {}};
        }
        if (status == "challenge" && challenge.present) {
          auto bytes = decode_wrapped_b64(challenge.text);
          if (!bytes) return std::nullopt;
          return StegoSealRebindVerdict{Kind::Challenge, std::move(*bytes)};
        }
        return std::nullopt;
      });
}

std::optional<StegoSealUnlockVerdict> verify_stegoseal_unlock_v3_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle,
    std::uint64_t generation) {
  static constexpr json::FieldSpec kFields[] = {{"purpose", FieldType::Text},
                                                {"client_nonce", FieldType::Text},
                                                {"server_time", FieldType::Count},
                                                {"binding_id", FieldType::Text},
                                                {"status", FieldType::Text},
                                                {"carrier_handle_b64", FieldType::Text},
                                                {"generation", FieldType::Count},
                                                {"wrapped_share_b64", FieldType::OptionalText},
                                                {"attempt_id", FieldType::OptionalText}};
  return verify_envelope<StegoSealUnlockVerdict>(
      keys, reply, kUnlockSignaturePrefix,
      [&](const json::Value& payload) -> std::optional<StegoSealUnlockVerdict> {
        auto f = json::read_record(payload, kFields, "StegoSealUnlockSignedPayload", true);
        if (!f) return std::nullopt;
        if (!common_checks(*f, kUnlockPurpose, client_nonce, binding_id)) return std::nullopt;
        if ((*f)[6].count != generation) return std::nullopt;
        if (!carrier_handle_matches((*f)[kHandle].text, carrier_handle)) return std::nullopt;
        const auto& status = (*f)[kStatus].text;
        const auto& share = (*f)[7];
        const auto& attempt = (*f)[8];
        using Kind = StegoSealUnlockVerdict::Kind;
        if (status == "active") {
          if (!attempt.present || attempt.text.size() < 3 ||
              attempt.text.size() > kMaxAttemptIdSize || !attempt.text.starts_with("v3:")) {
            return std::nullopt;
          }
          if (!share.present) return std::nullopt;
          auto bytes = decode_wrapped_b64(share.text);
          if (!bytes) return std::nullopt;
          return StegoSealUnlockVerdict{Kind::Active, std::move(*bytes), attempt.text};
        }
        if (status == "revoked" || status == "stale") {
          if (attempt.present || share.present) return std::nullopt;
          return StegoSealUnlockVerdict{status == "revoked" ? Kind::Revoked : Kind::Stale, {}, {}};
        }
        return std::nullopt;
      });
}

std::optional<std::vector<std::uint8_t>> verify_stegoseal_enroll_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle) {
  static constexpr json::FieldSpec kFields[] = {
      {"purpose", FieldType::Text},      {"client_nonce", FieldType::Text},
      {"server_time", FieldType::Count}, {"binding_id", FieldType::Text},
      {"status", FieldType::Text},       {"carrier_handle_b64", FieldType::Text},
      {"generation", FieldType::Count},  {"wrapped_share_b64", FieldType::OptionalText}};
  return verify_envelope<std::vector<std::uint8_t>>(
      keys, reply, kEnrollSignaturePrefix,
      [&](const json::Value& payload) -> std::optional<std::vector<std::uint8_t>> {
        auto f = json::read_record(payload, kFields, "StegoSealEnrollSignedPayload", true);
        if (!f) return std::nullopt;
        if (!common_checks(*f, kEnrollPurpose, client_nonce, binding_id)) return std::nullopt;
        if ((*f)[kStatus].text != "active" || (*f)[6].count != 0) return std::nullopt;
        if (!carrier_handle_matches((*f)[kHandle].text, carrier_handle)) return std::nullopt;
        if (!(*f)[7].present) return std::nullopt;
        return decode_wrapped_b64((*f)[7].text);
      });
}

std::optional<StegoSealRebindVerdict> verify_stegoseal_rebind_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle) {
  auto keys = load_pinned_server_keys();
  if (!keys) return std::nullopt;
  return verify_stegoseal_rebind_reply(*keys, reply, client_nonce, binding_id, carrier_handle);
}

std::optional<StegoSealUnlockVerdict> verify_stegoseal_unlock_v3_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle, std::uint64_t generation) {
  auto keys = load_pinned_server_keys();
  if (!keys) return std::nullopt;
  return verify_stegoseal_unlock_v3_reply(*keys, reply, client_nonce, binding_id, carrier_handle,
                                          generation);
}

std::optional<std::vector<std::uint8_t>> verify_stegoseal_enroll_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle) {
  auto keys = load_pinned_server_keys();
  if (!keys) return std::nullopt;
  return verify_stegoseal_enroll_reply(*keys, reply, client_nonce, binding_id, carrier_handle);
}

}  // namespace vk::stegoseal
