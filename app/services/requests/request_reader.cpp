#include "services/requests/request_reader.hpp"

namespace vk::app {

namespace {

std::string mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + json_value_description(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string json_value_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string";  // the text may be a secret
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

RequestReader::RequestReader(const nlohmann::json* value, std::string_view struct_name)
    : value_(value) {
  if (value == nullptr) {
    error_ = "missing value";
  } else if (!value->is_object()) {
    error_ = mismatch(*value, "struct " + std::string(struct_name));
  }
}

bool RequestReader::fail(std::string reason) {
  if (error_.empty()) error_ = std::move(reason);
  return false;
}

const nlohmann::json* RequestReader::find(std::string_view key, bool null_means_absent) const {
  if (value_ == nullptr || !value_->is_object()) return nullptr;
  auto it = value_->find(std::string(key));
  if (it == value_->end()) return nullptr;
  if (null_means_absent && it->is_null()) return nullptr;
  return &*it;
}

bool RequestReader::text(std::string_view key, vk::auth::SecretText& out) {
  if (!ok()) return false;
  const auto* member = find(key, false);
  if (member == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!member->is_string()) return fail(mismatch(*member, "a string"));
  out = vk::auth::SecretText(member->get_ref<const std::string&>());
  return true;
}

bool RequestReader::optional_text(std::string_view key, std::optional<vk::auth::SecretText>& out,
                                  bool null_means_absent) {
  if (!ok()) return false;
  const auto* member = find(key, null_means_absent);
  if (member == nullptr) {
    out.reset();
    return true;
  }
  if (!member->is_string()) return fail(mismatch(*member, "a string"));
  out = vk::auth::SecretText(member->get_ref<const std::string&>());
  return true;
}

bool RequestReader::boolean(std::string_view key, bool& out) {
  if (!ok()) return false;
  const auto* member = find(key, false);
  if (member == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!member->is_boolean()) return fail(mismatch(*member, "a boolean"));
  out = member->get<bool>();
  return true;
}

bool RequestReader::optional_boolean(std::string_view key, std::optional<bool>& out,
                                     bool null_means_absent) {
  if (!ok()) return false;
  const auto* member = find(key, null_means_absent);
  if (member == nullptr) {
    out.reset();
    return true;
  }
  if (!member->is_boolean()) return fail(mismatch(*member, "a boolean"));
  out = member->get<bool>();
  return true;
}

bool RequestReader::uint32(std::string_view key, std::uint32_t& out) {
  if (!ok()) return false;
  const auto* member = find(key, false);
  if (member == nullptr) return fail("missing field `" + std::string(key) + "`");
  auto value = decode_json_value<std::uint32_t>(*member);
  if (!value) return fail(std::move(value.error()));
  out = *value;
  return true;
}

bool RequestReader::optional_text_list(std::string_view key, std::optional<TagList>& out,
                                       bool null_means_absent) {
  if (!ok()) return false;
  const auto* member = find(key, null_means_absent);
  if (member == nullptr) {
    out.reset();
    return true;
  }
  if (!member->is_array()) return fail(mismatch(*member, "a sequence"));
  TagList list;
  list.reserve(member->size());
  for (const auto& item : *member) {
    if (!item.is_string()) return fail(mismatch(item, "a string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool RequestReader::optional_custom_fields(std::string_view key,
                                           std::optional<CustomFieldDtoList>& out,
                                           bool null_means_absent) {
  if (!ok()) return false;
  const auto* member = find(key, null_means_absent);
  if (member == nullptr) {
    out.reset();
    return true;
  }
  if (!member->is_array()) return fail(mismatch(*member, "a sequence"));
  CustomFieldDtoList list;
  list.reserve(member->size());
  for (const auto& item : *member) {
    RequestReader field(&item, "CustomFieldDto");
    CustomFieldDto dto;
    std::optional<bool> sensitive;
    std::optional<vk::auth::SecretText> kind;
    field.text("label", dto.label);
    field.text("value", dto.value);
    field.optional_boolean("sensitive", sensitive, false);
    field.optional_text("kind", kind, false);
    if (!field.ok()) return fail(field.error());
    dto.sensitive = sensitive.value_or(false);
    if (kind) dto.kind = std::move(*kind);
    list.push_back(std::move(dto));
  }
  out = std::move(list);
  return true;
}

}  // namespace vk::app
