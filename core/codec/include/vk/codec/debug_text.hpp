// Quoting of texts inside the diagnostic forms of the error types: the text between double
// quotes, with quotes, backslashes and control characters escaped (\n, \r, \t, \u{..}).
#pragma once

#include <string>
#include <string_view>

namespace vk::codec {

// `short_nul` writes a NUL character as \0 instead of \u{0}.
[[nodiscard]] std::string debug_quoted(std::string_view text, bool short_nul = false);

}  // namespace vk::codec
