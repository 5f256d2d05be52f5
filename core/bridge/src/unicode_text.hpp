// Small UTF-8 helpers of the matching code: Unicode White_Space and a lenient decoder that never
// fails (a byte that does not start a well-formed sequence counts as one character of its own).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vk::bridge::detail {

[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at `at`; returns it and advances `at`.
inline char32_t next_char(std::string_view text, std::size_t& at) noexcept {
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto cont = [&](std::size_t k) {
    return at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
  };
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[at + k]) & 0x3F);
  };
  char32_t c = 0;
  std::size_t n = 1;
  if (b0 < 0x80) {
    c = b0;
  } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    n = 2;
  } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    n = 3;
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD, n = 1;
  } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    n = 4;
    if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD, n = 1;
  } else {
    c = 0xFFFD;
  }
  at += n;
  return c;
}

inline std::u32string decode_lenient(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(next_char(text, at));
  return out;
}


}  // namespace vk::bridge::detail
