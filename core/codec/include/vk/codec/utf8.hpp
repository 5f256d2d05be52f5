// The one strict UTF-8 check of the program: no overlong forms, no surrogates, nothing above
// U+10FFFF. The MessagePack reader applies the same rule to every text it reads.
#pragma once

#include <string>
#include <string_view>

namespace vk::codec {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of one Unicode scalar value (the caller passes a valid one).
void append_utf8(std::string& out, char32_t c);

}  // namespace vk::codec
