#include "vk/walletnet/responses.hpp"

namespace vk::walletnet {

namespace json = vk::codec::json;
using json::FieldSpec;
using json::FieldType;

namespace {

std::string_view as_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

std::expected<IpcResponse, std::string> read_ipc_response_envelope(
    std::span<const std::uint8_t> body) {
  auto value = json::parse(as_text(body), json::Options{});
  if (!value) return std::unexpected(value.error().display());
  static constexpr FieldSpec kFields[] = {
      {"success", FieldType::Any},
      {"data", FieldType::Any},
      {"error", FieldType::Any},
  };
  std::vector<json::FieldValue> fields;
  if (value->is_object()) {
    // "data" and "error" may be missing: read all three as optional values, then check.
    bool seen[3] = {false, false, false};
    fields.resize(3);
    for (auto& member : value->object) {
      for (int i = 0; i < 3; ++i) {
        if (member.key != kFields[i].key) continue;
        if (seen[i]) return std::unexpected(json::duplicate_field(member.key));
        seen[i] = true;
        fields[i].present = true;
        fields[i].any = std::move(member.value);
      }
    }
    if (!seen[0]) return std::unexpected(json::missing_field("success"));
  } else if (value->is_array()) {
    if (value->array.size() != 3) {
      return std::unexpected("invalid length " + std::to_string(value->array.size()) +
                             ", expected struct IpcResponse with 3 elements");
    }
    fields.resize(3);
    for (int i = 0; i < 3; ++i) {
      fields[i].present = true;
      fields[i].any = std::move(value->array[i]);
    }
  } else {
    return std::unexpected(json::invalid_type(*value, "struct IpcResponse"));
  }
  IpcResponse out;
  if (fields[0].any.kind != json::Kind::Bool) {
    return std::unexpected(json::invalid_type(fields[0].any, "a boolean"));
  }
  out.success = fields[0].any.boolean;
  if (fields[1].present && !fields[1].any.is_null()) out.data = std::move(fields[1].any);
  if (fields[2].present && !fields[2].any.is_null()) {
    if (!fields[2].any.is_string())
      return std::unexpected(json::invalid_type(fields[2].any, "a string"));
    out.error = std::move(fields[2].any.string);
  }
  return out;
}

std::expected<json::Value, std::string> interpret_ipc_response(std::span<const std::uint8_t> body) {
  return interpret_ipc_response<json::Value>(
      body, [](const json::Value& v) -> std::expected<json::Value, std::string> { return v; });
}

std::expected<NetHelperHello, std::string> read_net_helper_hello(const json::Value& data) {
  static constexpr FieldSpec kFields[] = {
      {"ipc_version", FieldType::Count},
      {"build_id", FieldType::Text},
      {"self_blake3_hex", FieldType::Text},
  };
  auto fields = json::read_record(data, kFields, "NetHelperHello");
  if (!fields) return std::unexpected(fields.error());
  if ((*fields)[0].count > UINT32_MAX) {
    json::Value v;
    v.kind = json::Kind::Unsigned;
    v.unsigned_value = (*fields)[0].count;
    return std::unexpected(json::invalid_value(v, "u32"));
  }
  return NetHelperHello{static_cast<std::uint32_t>((*fields)[0].count),
                        std::move((*fields)[1].text), std::move((*fields)[2].text)};
}

std::expected<StegoSealSignedResponse, std::string> read_signed_response(
    const json::Value& value, std::string_view struct_name) {
  static constexpr FieldSpec kFields[] = {
      {"signed_payload", FieldType::Text},
      {"signature_b64", FieldType::Text},
  };
  auto fields = json::read_record(value, kFields, struct_name);
  if (!fields) return std::unexpected(fields.error());
  return StegoSealSignedResponse{std::move((*fields)[0].text), std::move((*fields)[1].text)};
}

std::expected<StegoSealSignedResponse, std::string> read_stegoseal_signed_response(
    std::string_view text) {
  json::Reader reader(text, json::Options{});
  auto value = reader.value();
  if (!value) return std::unexpected(value.error().display());
  auto record = read_signed_response(*value);
  if (!record) {
    // Record failures of the answer as a whole point at where the reader stood.
    return std::unexpected(reader.error(record.error()).display());
  }
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().display());
  return record;
}

bool has_error_code(std::string_view text) {
  auto value = json::parse(text, json::Options{});
  if (!value || !value->is_object()) return false;
  const json::Value* code = value->find_last("code");
  return code != nullptr && code->is_string() && !code->string.empty();
}

std::expected<DownloadStreamEnd, std::string> read_download_stream_end(
    std::span<const std::uint8_t> body) {
  auto value = json::parse(as_text(body), json::Options{});
  if (!value) return std::unexpected(value.error().display());
  static constexpr FieldSpec kFields[] = {
      {"size_bytes", FieldType::Count},
      {"binary_hash_hex", FieldType::Text},
  };
  auto fields = json::read_record(*value, kFields, "DownloadStreamEnd");
  if (!fields) return std::unexpected(fields.error());
  return DownloadStreamEnd{(*fields)[0].count, std::move((*fields)[1].text)};
}

}  // namespace vk::walletnet
