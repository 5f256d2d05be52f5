// Standard base64 (RFC 4648 alphabet with "+" and "/") for byte strings that travel in JSON
// fields ending in "_b64". The decoder is strict: the text length is a multiple of four, the "="
// padding is required and only at the end, the unused bits of the last character are zero, and
// no white space or other character is skipped anywhere. Every text has exactly one decoding and
// every byte string exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::codec {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or nothing when the text is not canonical standard base64.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// The same into a caller's buffer (for secrets): false, with `out` untouched beyond what was
// written, when the text is not canonical or does not decode to exactly out.size() bytes.
[[nodiscard]] bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vk::codec
