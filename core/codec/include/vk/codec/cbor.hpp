// CBOR (RFC 8949) reader and writer.
//
// The reader takes one data item from the front of a byte string into a value that keeps
// everything the wire said: tags with their numbers, map entries in wire order (repeated keys
// included), integers across the whole range -2^64 .. 2^64-1. Definite and indefinite lengths
// are both read; nesting is bounded (every array, map and tag is one level) so hostile input
// cannot run the recursion away. A declared length never sizes an allocation before the bytes
// it announces are actually there.
//
// The writer emits the preferred serialization (section 4.1): every head in its shortest form,
// definite lengths only, floats in the shortest width that keeps their value. Map entries and
// tags are written exactly in the order and nesting held; nothing is sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vk::codec::cbor {

inline constexpr std::size_t kDefaultMaxDepth = 256;

struct CborError {
  std::string message;
};

struct Value {
  enum class Kind : std::uint8_t {
    Unsigned,   // major type 0: `number` is the value
    Negative,   // major type 1: the value is -1 - `number`
    Bytes,      // `bytes`
    Text,       // `text`, valid UTF-8
    Array,      // `items`
    Map,        // `entries`, wire order
    Tag,        // `number` is the tag number, `items[0]` the content
    Bool,       // `boolean`
    Null,
    Undefined,
    Simple,     // other simple values: `number` holds 0..255
    Float,      // `real`
  };

  Kind kind = Kind::Null;
  std::uint64_t number = 0;
  bool boolean = false;
  double real = 0.0;
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<Value, Value>> entries;

  static Value unsigned_int(std::uint64_t v);
  // The value -1 - n (so negative_from_raw(0) is -1 and negative_from_raw(2^64-1) is -2^64).
  static Value negative_from_raw(std::uint64_t n);
  // A signed 64-bit integer in whichever major type fits it.
  static Value integer(std::int64_t v);
  static Value byte_string(std::span<const std::uint8_t> b);
  static Value text_string(std::string t);
  static Value array(std::vector<Value> items);
  static Value map(std::vector<std::pair<Value, Value>> entries);
  static Value tagged(std::uint64_t tag, Value content);
  static Value boolean_value(bool b);
  static Value null();

  [[nodiscard]] bool is_unsigned() const { return kind == Kind::Unsigned; }
  [[nodiscard]] bool is_tag(std::uint64_t tag) const { return kind == Kind::Tag && number == tag; }
  [[nodiscard]] const Value& tag_content() const { return items.front(); }

  friend bool operator==(const Value&, const Value&) = default;
};

struct ReadResult {
  Value value;
  std::size_t consumed = 0;  // bytes taken by the item; the rest of the input is not looked at
};

// Reads one item from the front of `input`. Fails on empty or cut-off input, malformed or
// reserved heads, a stray break, a text that is not UTF-8, an indefinite string whose chunks are
// not definite strings of its own kind, and nesting deeper than `max_depth` levels.
[[nodiscard]] std::expected<ReadResult, CborError> read_item(
    std::span<const std::uint8_t> input, std::size_t max_depth = kDefaultMaxDepth);

// Writes `value` in the preferred serialization. Fails only on a value the model cannot
// express (a tag without exactly one content item, a simple value in 24..31, a text that is
// not UTF-8).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CborError> write_item(const Value& value);

}  // namespace vk::codec::cbor
