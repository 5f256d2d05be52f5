// The strict JSON reader for everything that comes from outside the program (the helper channel,
// the maker's server, downloaded documents), and the compact writer that goes with it.
//
// The reader follows RFC 8259 strictly: one value, white space only as space, tab, line feed and
// carriage return, strings of valid UTF-8 without raw control characters, no comments, no
// trailing commas, no leading zeros. Every failure names the line and column where it was noticed
// (the line counted from 1, the column as the number of bytes read on that line), so a message
// such as "expected `:` at line 1 column 12" points at the fault.
//
// Numbers keep their kind: an unsigned whole number that fits 64 bits, a negative one that fits,
// or a floating point number for everything else (a fraction, an exponent, or a whole number out
// of range). Objects keep their members in document order, repeated keys included; the record
// readers decide what a repeated key means.
//
// Two ways to read:
//   parse(text, options)           -> a whole document as a Value tree;
//   Reader                         -> step by step, for readers that must judge an object's
//                                     members while it is being read (with positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::codec::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  std::optional<Position> position;

  // The message with " at line {} column {}" when it has a position.
  [[nodiscard]] std::string display() const;
};

template <typename T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;

  [[nodiscard]] bool is_null() const { return kind == Kind::Null; }
  [[nodiscard]] bool is_string() const { return kind == Kind::String; }
  [[nodiscard]] bool is_object() const { return kind == Kind::Object; }
  [[nodiscard]] bool is_array() const { return kind == Kind::Array; }
  // The last member named `key` of an object (a repeated key keeps its last value), or null.
  [[nodiscard]] const Value* find_last(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Nesting limit: the number of array and object levels that may be open at once. The level
// beyond it fails with "recursion limit exceeded".
inline constexpr unsigned kDefaultMaxDepth = 127;

struct Options {
  unsigned max_depth = kDefaultMaxDepth;
};

// Reads one whole document: white space, one value, white space, end ("trailing characters"
// otherwise).
[[nodiscard]] Result<Value> parse(std::string_view text, Options options = {});
[[nodiscard]] inline Result<Value> parse(std::span<const std::uint8_t> bytes,
                                         Options options = {}) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               options);
}

// Step-by-step reading of one document.
class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {});

  // The position after everything read so far.
  [[nodiscard]] Position position() const;
  // A failure at the current position, or one that also counts the byte about to be read
  // (faults noticed on a byte that is looked at but not taken).
  [[nodiscard]] Error error(std::string message) const;
  [[nodiscard]] Error peek_error(std::string message) const;

  void skip_whitespace();
  // The next byte after white space, or nothing at the end.
  [[nodiscard]] std::optional<char> peek_significant();
  [[nodiscard]] bool at_end() const { return index_ >= text_.size(); }
  // Takes one byte (the caller has peeked it).
  void advance() { ++index_; }

  // One complete value (leading white space skipped).
  [[nodiscard]] Result<Value> value();
  // A string at the current position (its opening quote next).
  [[nodiscard]] Result<std::string> string();
  // Only white space may follow.
  [[nodiscard]] Result<void> finish();

  // Nesting accounting for callers that walk containers themselves.
  [[nodiscard]] Result<void> enter();
  void leave() { ++remaining_depth_; }

  // Walks an object whose '{' the caller has taken (after enter()): gives each key in turn, or
  // nothing after the closing '}'. The caller reads the member's value after each key.
  [[nodiscard]] Result<std::optional<std::string>> next_key(bool first);

 private:
  Result<Value> value_inner();
  Result<Value> number();
  Result<void> literal(std::string_view rest);

  std::string_view text_;
  std::size_t index_ = 0;
  unsigned remaining_depth_;
};

// ---- Describing values in failure texts ---------------------------------------------------------

// "null", "boolean `true`", "integer `-1`", "floating point `7.0`", "string \"x\"", "sequence",
// "map".
[[nodiscard]] std::string describe(const Value& value);
// Shortest round-trip decimal form without exponent, with ".0" when it has no fraction.
[[nodiscard]] std::string float_text(double value);

[[nodiscard]] std::string invalid_type(const Value& value, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Value& value, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);

// ---- Records ------------------------------------------------------------------------------------
// Reading a record member by member: unknown members are skipped whatever their value, a field
// given twice fails ("duplicate field"), the first failure in document order ends the reading,
// and afterwards the first required field without a member (in declaration order) is reported
// ("missing field"). Optional fields take null as absent. These failures carry no position.

enum class FieldType : std::uint8_t { Text, Count, OptionalText, OptionalCount, TextList, Any };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

struct FieldValue {
  bool present = false;
  std::string text;
  std::uint64_t count = 0;
  std::vector<std::string> list;
  Value any;  // FieldType::Any only
};

// The members of an object.
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_fields(
    std::span<const Member> members, std::span<const FieldSpec> fields);

// A record from any value: an object (members as above); with `accept_array`, also an array of
// the fields in declaration order ("invalid length {}, expected {}" when elements are missing or
// extra); anything else: "invalid type: {}, expected {}" with `expected_struct`.
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_record(
    const Value& value, std::span<const FieldSpec> fields, std::string_view expected_struct,
    bool accept_array = false);

// Converts one value to a field type ("a string", "u64", "a sequence" in the failures).
[[nodiscard]] std::expected<FieldValue, std::string> convert_field(const Value& value,
                                                                   FieldType type);

// ---- Writing ------------------------------------------------------------------------------------
// Compact JSON: quotation mark and reverse solidus escaped, \b \t \n \f \r for those controls,
// every other control below 0x20 as \u00xx with lower-case digits, all other bytes as they are.

void append_string(std::string& out, std::string_view text);
void append_key(std::string& out, std::string_view key, bool first);  // [","]"key":
// The same into a buffer that wipes what it releases (texts that carry secrets).
void append_string(vk::memory::SecureString& out, std::string_view text);
void append_key(vk::memory::SecureString& out, std::string_view key, bool first);

}  // namespace vk::codec::json
