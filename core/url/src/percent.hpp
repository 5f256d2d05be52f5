// Percent-encode sets of the URL Standard and the UTF-8 percent-encoding of one code point.
#pragma once

#include <string>

namespace vk::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

[[nodiscard]] constexpr bool in_encode_set(char32_t c, EncodeSet set) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any_of = [c](const char* chars) {
    for (; *chars != '\0'; ++chars) {
      if (c == static_cast<unsigned char>(*chars)) return true;
    }
    return false;
  };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(" \"<>`");
    case EncodeSet::Query:
      return any_of(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::Path:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

inline void append_percent_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

inline void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (c < 0x80) {
    append_percent_byte(out, static_cast<unsigned char>(c));
  } else if (c < 0x800) {
    append_percent_byte(out, static_cast<unsigned char>(0xC0 | (c >> 6)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    append_percent_byte(out, static_cast<unsigned char>(0xE0 | (c >> 12)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
  } else {
    append_percent_byte(out, static_cast<unsigned char>(0xF0 | (c >> 18)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
    append_percent_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vk::url
