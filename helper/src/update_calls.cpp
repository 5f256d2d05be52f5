#include "vk/net_helper/update_calls.hpp"

#include "vk/codec/json.hpp"

namespace vk::net_helper {

namespace {

namespace json = codec::json;

// Unicode White_Space, decoded from UTF-8; nothing for other or invalid sequences.
std::size_t white_space_length(std::string_view s, bool from_end) {
  static constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view piece = from_end ? s.substr(s.size() - len) : s.substr(0, len);
    const auto b0 = static_cast<unsigned char>(piece[0]);
    char32_t c = 0;
    if (len == 1 && b0 < 0x80) {
      c = b0;
    } else if (len == 2 && (b0 >> 5) == 6) {
      c = (b0 & 0x1F) << 6 | (static_cast<unsigned char>(piece[1]) & 0x3F);
    } else if (len == 3 && (b0 >> 4) == 14) {
      c = (b0 & 0x0F) << 12 | (static_cast<unsigned char>(piece[1]) & 0x3F) << 6 |
          (static_cast<unsigned char>(piece[2]) & 0x3F);
    } else {
      continue;
    }
    for (const auto space : kSpaces) {
      if (c == space) return len;
    }
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (const auto n = white_space_length(s, false)) s.remove_prefix(n);
  while (const auto n = white_space_length(s, true)) s.remove_suffix(n);
  return s;
}

Outcome<SignedEnvelope> read_envelope(const json::Value& value) {
  static constexpr json::FieldSpec kFields[] = {{"signed_payload", json::FieldType::Text},
                                                {"signature_b64", json::FieldType::Text}};
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "struct CheckUpdateSignedEnvelopeV2"));
  }
  auto f = json::read_fields(value.object, kFields);
  if (!f) return std::unexpected(f.error());
  return SignedEnvelope{std::move((*f)[0].text), std::move((*f)[1].text)};
}

}  // namespace

std::string check_update_body(const walletnet::CheckUpdateRequest& r) {
  std::string out = "{";
  json::append_key(out, "current_counter", true);
  out += std::to_string(r.current_counter);
  json::append_key(out, "device_binding_proof", false);
  if (r.device_binding_proof) {
    json::append_string(out, *r.device_binding_proof);
  } else {
    out += "null";
  }
  json::append_key(out, "app_version", false);
  json::append_string(out, r.app_version);
  json::append_key(out, "platform", false);
  json::append_string(out, r.platform);
  json::append_key(out, "channel", false);
  json::append_string(out, r.channel);
  if (r.client_nonce) {
    json::append_key(out, "client_nonce", false);
    json::append_string(out, *r.client_nonce);
  }
  out += '}';
  return out;
}

std::string download_update_body(const walletnet::DownloadUpdateRequest& r) {
  std::string out = "{";
  json::append_key(out, "platform", true);
  json::append_string(out, r.platform);
  json::append_key(out, "channel", false);
  json::append_string(out, r.channel);
  if (r.max_bytes) {
    json::append_key(out, "max_bytes", false);
    out += std::to_string(*r.max_bytes);
  }
  out += '}';
  return out;
}

Outcome<CheckUpdateResponse> read_check_update_reply(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().display());
  if (!value->is_object()) {
    return std::unexpected(json::invalid_type(*value, "struct CheckUpdateResponse"));
  }
  CheckUpdateResponse out;
  bool seen[4] = {};
  static constexpr std::string_view kKeys[4] = {"update_available", "update_manifest",
                                                "pending_manifest_seal", "signed_v2"};
  for (const auto& member : value->object) {
    std::size_t i = 0;
    while (i < 4 && kKeys[i] != member.key) ++i;
    if (i == 4) continue;
    if (seen[i]) return std::unexpected(json::duplicate_field(member.key));
    seen[i] = true;
    const auto& v = member.value;
    if (i == 0) {
      if (v.kind != json::Kind::Bool) return std::unexpected(json::invalid_type(v, "a boolean"));
      out.update_available = v.boolean;
      continue;
    }
    if (v.is_null()) continue;
    if (i == 3) {
      auto envelope = read_envelope(v);
      if (!envelope) return std::unexpected(envelope.error());
      out.signed_v2 = std::move(*envelope);
      continue;
    }
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    (i == 1 ? out.update_manifest : out.pending_manifest_seal) = v.string;
  }
  if (!seen[0]) return std::unexpected(json::missing_field("update_available"));
  return out;
}

Outcome<CheckUpdateResponse> check_update_call(ApiClient& client,
                                               const walletnet::CheckUpdateRequest& request) {
  return client.post_api_json<CheckUpdateResponse>("/api/v1/check-update",
                                                   check_update_body(request),
                                                   read_check_update_reply);
}

Outcome<std::unique_ptr<ArtifactBody>> download_update_call(
    ApiClient& client, const walletnet::DownloadUpdateRequest& request) {
  return client.post_api_stream("/api/v1/download-update", download_update_body(request));
}

Outcome<std::string> artifact_name(std::string_view binary_hash_hex) {
  const auto name = trim_white_space(binary_hash_hex);
  bool ok = name.size() == 64;
  for (const char c : name) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) return std::unexpected(std::string("update artifact name is not a hash"));
  return std::string(name);
}

Outcome<std::unique_ptr<ArtifactBody>> download_update_from_cdn(ApiClient& client,
                                                                std::string_view binary_hash_hex) {
  auto name = artifact_name(binary_hash_hex);
  if (!name) return std::unexpected(std::move(name.error()));
  auto reply = client.get_stream(client.settings().download_base_url + "/updates/" + *name);
  if (!reply) return std::unexpected("distribution network unreachable: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("distribution network answered " + std::to_string(reply->status));
  }
  return std::move(reply->body);
}

}  // namespace vk::net_helper
