// Reads the members of a nested request object (the single "request" argument of the entry and
// generator commands) by the shell's decoding rules: a missing required member, a value of the
// wrong type or a number that is no whole number in range fails with a reader's description,
// which the command answers as the argument error of "request". Texts that may be secret are
// copied straight into wiped texts.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "services/entries/entry_model.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

class RequestReader {
 public:
  // `value` may be null (the member was absent) or of any type.
  RequestReader(const nlohmann::json* value, std::string_view struct_name);

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Members of the kinds the requests use. Each returns whether it succeeded; the first failure
  // is kept. `null_means_absent`: a null member counts as absent instead of as a wrong type.
  bool text(std::string_view key, vk::auth::SecretText& out);
  bool optional_text(std::string_view key, std::optional<vk::auth::SecretText>& out,
                     bool null_means_absent);
  bool boolean(std::string_view key, bool& out);
  bool optional_boolean(std::string_view key, std::optional<bool>& out, bool null_means_absent);
  bool uint32(std::string_view key, std::uint32_t& out);
  bool optional_text_list(std::string_view key, std::optional<TagList>& out,
                          bool null_means_absent);
  bool optional_custom_fields(std::string_view key, std::optional<CustomFieldDtoList>& out,
                              bool null_means_absent);

 private:
  const nlohmann::json* find(std::string_view key, bool null_means_absent) const;
  bool fail(std::string reason);

  const nlohmann::json* value_;
  std::string error_;
};

// The JSON reader's name for a value's type ("a string", "null", "integer `5`", ...).
[[nodiscard]] std::string json_value_description(const nlohmann::json& value);

}  // namespace vk::app
