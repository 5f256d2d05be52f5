#include "vk/codec/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/debug_text.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::codec::json {

std::string Error::display() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

const Value* Value::find_last(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& member : object) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

// ---- Reader -------------------------------------------------------------------------------------

Reader::Reader(std::string_view text, Options options)
    : text_(text), remaining_depth_(options.max_depth + 1) {}

namespace {

Position position_of(std::string_view text, std::size_t index) {
  Position p;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts read may be passwords: nothing the reader lets go of keeps them. A value given up on a
// failed read is wiped, element blocks are grown by hand so that the old block is wiped before it
// is freed (a moved short string leaves its characters behind), and strings are built in wiping
// storage and handed out at their final size.
void wipe_text(std::string& text) noexcept {
  vk::memory::secure_zero(text.data(), text.capacity());
  text.clear();
}

void wipe_value(Value& value) noexcept {
  wipe_text(value.string);
  for (auto& item : value.array) wipe_value(item);
  for (auto& member : value.object) {
    wipe_text(member.key);
    wipe_value(member.value);
  }
}

void wipe_element(Value& value) noexcept { wipe_value(value); }
void wipe_element(Member& member) noexcept {
  wipe_text(member.key);
  wipe_value(member.value);
}

template <typename T>
void push_wiped(std::vector<T>& items, T&& item) {
  if (items.size() == items.capacity()) {
    std::vector<T> grown;
    grown.reserve(std::max<std::size_t>(4, items.capacity() * 2));
    for (auto& element : items) grown.push_back(std::move(element));
    items.swap(grown);
    // `grown` now holds the old block's moved-from elements.
    for (auto& element : grown) wipe_element(element);
  }
  items.push_back(std::move(item));
}

// A failure that gives up the value read so far.
template <typename E>
std::unexpected<Error> give_up(Value& partial, E&& error) {
  wipe_value(partial);
  return std::unexpected<Error>(std::forward<E>(error));
}

}  // namespace

Position Reader::position() const {
  return position_of(text_, index_);
}

Error Reader::error(std::string message) const {
  return Error{std::move(message), position_of(text_, index_)};
}

Error Reader::peek_error(std::string message) const {
  return Error{std::move(message), position_of(text_, std::min(text_.size(), index_ + 1))};
}

void Reader::skip_whitespace() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
}

std::optional<char> Reader::peek_significant() {
  skip_whitespace();
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  return {};
}

Result<void> Reader::finish() {
  skip_whitespace();
  if (index_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Result<Value> Reader::value() {
  return value_inner();
}

Result<void> Reader::literal(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char got = text_[index_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Result<Value> Reader::value_inner() {
  const auto next = peek_significant();
  if (!next) return std::unexpected(error("EOF while parsing a value"));
  Value v;
  switch (*next) {
    case 'n': {
      ++index_;
      VK_TRY(literal("ull"));
      return v;
    }
    case 't': {
      ++index_;
      VK_TRY(literal("rue"));
      v.kind = Kind::Bool;
      v.boolean = true;
      return v;
    }
    case 'f': {
      ++index_;
      VK_TRY(literal("alse"));
      v.kind = Kind::Bool;
      return v;
    }
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.kind = Kind::String;
      v.string = std::move(*s);
      return v;
    }
    case '[': {
      VK_TRY(enter());
      ++index_;
      v.kind = Kind::Array;
      auto c = peek_significant();
      if (c == ']') {
        ++index_;
        leave();
        return v;
      }
      for (;;) {
        auto element = value_inner();
        if (!element) return give_up(v, std::move(element.error()));
        push_wiped(v.array, std::move(*element));
        c = peek_significant();
        if (!c) return give_up(v, error("EOF while parsing a list"));
        if (*c == ']') {
          ++index_;
          break;
        }
        if (*c != ',') return give_up(v, peek_error("expected `,` or `]`"));
        ++index_;
        c = peek_significant();
        if (c == ']') return give_up(v, peek_error("trailing comma"));
      }
      leave();
      return v;
    }
    case '{': {
      VK_TRY(enter());
      ++index_;
      v.kind = Kind::Object;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return give_up(v, std::move(key.error()));
        if (!*key) break;
        first = false;
        auto member = value_inner();
        if (!member) {
          wipe_text(**key);
          return give_up(v, std::move(member.error()));
        }
        push_wiped(v.object, Member{std::move(**key), std::move(*member)});
        wipe_text(**key);
      }
      leave();
      return v;
    }
    default:
      if (*next == '-' || is_digit(*next)) return number();
      return std::unexpected(peek_error("expected value"));
  }
}

Result<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = peek_significant();
  if (!first) {
    if (!c) return std::unexpected(error("EOF while parsing an object"));
    if (*c == '}') {
      ++index_;
      return std::optional<std::string>{};
    }
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++index_;
    c = peek_significant();
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  } else if (c == '}') {
    ++index_;
    return std::optional<std::string>{};
  }
  if (!c) return std::unexpected(error("EOF while parsing an object"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = string();
  if (!key) return std::unexpected(key.error());
  c = peek_significant();
  if (!c || *c != ':') {
    wipe_text(*key);
    if (!c) return std::unexpected(error("EOF while parsing an object"));
    return std::unexpected(peek_error("expected `:`"));
  }
  ++index_;
  return std::optional<std::string>(std::move(*key));
}

Result<std::string> Reader::string() {
  ++index_;  // opening quote
  vk::memory::SecureString out;
  // The text as handed out: one block of the final size (the wiping buffer above took the
  // growth).
  auto done = [&]() -> std::string { return std::string(out.data(), out.size()); };
  // Also a short text kept inside the string object itself, on every way out.
  vk::base::ScopeExit wipe_on_exit(
      [&text = out] { vk::memory::secure_zero(text.data(), text.capacity()); });
  std::size_t run = index_;
  auto flush_run = [&]() -> bool {
    const std::string_view raw = text_.substr(run, index_ - run);
    if (!is_valid_utf8(raw)) return false;
    out.append(raw);
    return true;
  };
  auto read_hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      const int h = hex_value(text_[index_++]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return cp;
  };
  for (;;) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      if (!flush_run()) return std::unexpected(error("invalid unicode code point"));
      ++index_;
      return done();
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++index_;
      continue;
    }
    if (!flush_run()) return std::unexpected(error("invalid unicode code point"));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[index_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = read_hex4();
        if (!cp) return std::unexpected(cp.error());
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            return std::unexpected(error("unexpected end of hex escape"));
          }
          index_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        std::string encoded;
        vk::codec::append_utf8(encoded, static_cast<char32_t>(*cp));
        out.append(encoded);
        vk::memory::secure_zero(encoded.data(), encoded.capacity());
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
    run = index_;
  }
}

Result<Value> Reader::number() {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[index_])) {
      ++index_;
      return std::unexpected(error("invalid number"));
    }
  }
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (text_[index_] == '0') {
    ++index_;
    if (index_ < text_.size() && is_digit(text_[index_])) {
      return std::unexpected(peek_error("invalid number"));
    }
  } else {
    while (index_ < text_.size() && is_digit(text_[index_])) {
      const auto d = static_cast<std::uint64_t>(text_[index_] - '0');
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + d;
      ++index_;
    }
  }
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[index_])) {
      ++index_;
      return std::unexpected(error("invalid number"));
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[index_])) {
      ++index_;
      return std::unexpected(error("invalid number"));
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  Value v;
  if (!is_float) {
    if (!negative) {
      v.kind = Kind::Unsigned;
      v.unsigned_value = magnitude;
      return v;
    }
    // "-0" and magnitudes below INT64_MIN read as floating point numbers.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      v.kind = Kind::Negative;
      v.negative_value = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                             ? INT64_MIN
                             : -static_cast<std::int64_t>(magnitude);
      return v;
    }
  }
  // strtod_l with the C locale: the program's locale must not change what a decimal point is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string token(text_.substr(start, index_ - start));
  const double d = strtod_l(token.c_str(), nullptr, c_locale);
  if (std::isinf(d) || std::isnan(d)) return std::unexpected(error("number out of range"));
  v.kind = Kind::Float;
  v.float_value = d;
  return v;
}

Result<Value> parse(std::string_view text, Options options) {
  Reader reader(text, options);
  auto v = reader.value();
  if (!v) return v;
  if (auto end = reader.finish(); !end) return give_up(*v, std::move(end.error()));
  return v;
}

// ---- Descriptions -------------------------------------------------------------------------------

std::string float_text(double value) {
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, r.ptr);
  if (out.find('.') == std::string::npos && std::isfinite(value)) out += ".0";
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Kind::Negative:
      return "integer `" + std::to_string(value.negative_value) + "`";
    case Kind::Float:
      return "floating point `" + float_text(value.float_value) + "`";
    case Kind::String:
      return "string " + debug_quoted(value.string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// ---- Records ------------------------------------------------------------------------------------

std::expected<FieldValue, std::string> convert_field(const Value& value, FieldType type) {
  FieldValue out;
  out.present = true;
  const bool optional = type == FieldType::OptionalText || type == FieldType::OptionalCount;
  if (optional && value.is_null()) {
    out.present = false;
    return out;
  }
  switch (type) {
    case FieldType::Text:
    case FieldType::OptionalText:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      out.text = value.string;
      return out;
    case FieldType::Count:
    case FieldType::OptionalCount:
      if (value.kind == Kind::Negative) return std::unexpected(invalid_value(value, "u64"));
      if (value.kind != Kind::Unsigned) return std::unexpected(invalid_type(value, "u64"));
      out.count = value.unsigned_value;
      return out;
    case FieldType::TextList:
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      for (const auto& element : value.array) {
        if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
        out.list.push_back(element.string);
      }
      return out;
    case FieldType::Any:
      out.any = value;
      return out;
  }
  return out;
}

std::expected<std::vector<FieldValue>, std::string> read_fields(std::span<const Member> members,
                                                                std::span<const FieldSpec> fields) {
  std::vector<FieldValue> out(fields.size());
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != member.key) continue;
      if (seen[i]) return std::unexpected(duplicate_field(member.key));
      seen[i] = true;
      auto v = convert_field(member.value, fields[i].type);
      if (!v) return std::unexpected(v.error());
      out[i] = std::move(*v);
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto t = fields[i].type;
    if (!seen[i] && t != FieldType::OptionalText && t != FieldType::OptionalCount) {
      return std::unexpected(missing_field(fields[i].key));
    }
  }
  return out;
}

std::expected<std::vector<FieldValue>, std::string> read_record(const Value& value,
                                                                std::span<const FieldSpec> fields,
                                                                std::string_view expected_struct,
                                                                bool accept_array) {
  if (value.is_object()) return read_fields(value.object, fields);
  const std::string expected = "struct " + std::string(expected_struct);
  if (accept_array && value.is_array()) {
    const std::string with_count = expected + " with " + std::to_string(fields.size()) +
                                   " element" + (fields.size() == 1 ? "" : "s");
    if (value.array.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.array.size()) +
                             ", expected " + with_count);
    }
    std::vector<FieldValue> out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto v = convert_field(value.array[i], fields[i].type);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  return std::unexpected(invalid_type(value, expected));
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

// One escaper for every output string type (plain and wiping).
template <class String>
void append_escaped(String& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void append_string(vk::memory::SecureString& out, std::string_view text) {
  append_escaped(out, text);
}

void append_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

void append_key(vk::memory::SecureString& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_string(out, key);
  out.push_back(':');
}

}  // namespace vk::codec::json
