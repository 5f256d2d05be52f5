// The texts of the invoke channel: a call as the page sent it and the answer as it goes back.
// Either may carry a password, notes or a PIN, so both are read and written in storage that is
// wiped whenever it is released, growth included: the call through the strict JSON reader into a
// tree whose texts are allocated once at their final size, the answer straight into a wiping
// buffer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

// The tree of a call text, or nothing when the text is not one JSON value. A key given twice
// keeps its last value, and the earlier one is wiped.
[[nodiscard]] std::optional<nlohmann::json> read_call_text(std::string_view text);

// The compact wire form of `value`, the same text as value.dump(-1, ' ', true, replace): every
// character beyond ASCII as \u escapes, malformed UTF-8 as U+FFFD.
void append_wire_text(vk::memory::SecureString& out, const nlohmann::ordered_json& value);

// The envelope of one answer: {"ok":true,"value":...} or {"ok":false,"error":...}.
[[nodiscard]] vk::memory::SecureString answer_envelope_text(bool ok,
                                                            const nlohmann::ordered_json& value);
// The envelope of a value written as JSON text already.
[[nodiscard]] vk::memory::SecureString answer_envelope_text(std::string_view value_text);

}  // namespace vk::app
