// The MessagePack writer and reader that every stored record of the vault uses.
//
// The exact bytes matter: the vault-state hash, the decoy padding and the padded envelope size
// are all computed from encoded lengths, so every writer must produce the same bytes for the
// same record. The reader accepts more forms than the writer emits (array form, integer keys,
// bin for byte strings and texts) and never trusts a declared length for memory.
//
// How a record writes itself
// --------------------------
//   Writer w;                                  // fresh writer per record; never shared
//   w.map_header(count);                       // entries actually written (fields left out
//                                              // when absent/empty/false are not counted)
//   w.key("version");   w.u64(version);        // keys are the field names, declaration order
//   w.key("stego_key"); w.fixed32(key);        // 32-byte values: 0xdc 0x00 0x20 + 32 uints
//   w.key("sealed");    w.bytes(blob);         // byte strings: array of uints, never bin
//   w.key("url");       url ? w.text(*url) : w.nil();   // absent optional: nil
//   w.key("tags");      w.array_header(n); for (...) w.text(tag);
//   w.key("mode");      w.text("localOnly");   // data-less enumerations: the variant name
//   auto out = w.finish();                     // or finish_secret() for records with secrets
// Integers always take the smallest unsigned form; nested records are written the same way.
// Writing cannot fail except for memory; a failed allocation is remembered and reported by
// finish()/finish_secret() as CodecErrorKind::OutOfMemory. The working buffer wipes every block
// it frees, so records that hold secrets leave no copy behind on the heap.
//
// How a record reads itself
// -------------------------
//   static constexpr FieldSpec kFields[] = {
//       {"version", Presence::Required},          // missing key: "missing field `version`"
//       {"state_generation", Presence::Defaulted}, // missing key or short array: keeps default
//       {"duress", Presence::Optional},           // missing key: absent; short array: required
//   };
//   static constexpr RecordSpec kLayout{"LoginStegoPayloadV1", kFields};
//   Payload p;                                      // pre-set to the defaults of the record
//   auto st = r.read_record(kLayout, [&](Reader& fr, std::size_t index) -> Result<void> {
//     switch (index) {
//       case 0: { auto v = fr.read_u8(); if (!v) return std::unexpected(v.error());
//                 p.version = *v; return {}; }
//       case 2: { auto nil = fr.take_nil(); if (!nil) return std::unexpected(nil.error());
//                 if (*nil) { p.duress.reset(); return {}; } ... read the value ... }
//     }
//     return {};
//   });
// read_record accepts the map form (string, bin or unsigned-integer keys; an integer key is the
// field's position), the array form (fields by position) and bin (read as an array of its
// bytes). In the map form an unknown key has its value read completely and discarded; a key of
// another kind fails with "field identifier"; a field named twice fails with "duplicate field".
// The callback is called once per field that occurs, with the field's index, and must read
// exactly one value through the Reader it is given (which may differ from the outer one when
// the record arrived as bin). Fields that do not occur keep what the caller put there, so the
// caller initialises the record with its defaults. Lists read with read_list(); nested records
// call read_record() on the reader they were handed.
//
// Nesting budget: every decode starts with 1024 levels; each map or array entered (records,
// lists, byte-string arrays, skipped values) spends one, and going deeper fails with
// "depth limit exceeded".
//
// Error texts never carry decoded content: where a value does not fit, the message names the
// kind of value found and the field being read, never the value itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::codec {

enum class CodecErrorKind {
  EndOfInputMarker,  // input ends inside a marker (also empty input)
  EndOfInputData,    // input ends inside a fixed-size value
  UnexpectedEof,     // a declared string/bin/ext length exceeds the remaining input
  WrongMarker,       // a marker the value cannot take at the byte level
  OutOfRange,        // a length or index the reader converts is out of range
  DepthLimit,        // nesting deeper than the budget
  InvalidUtf8,       // a string that is not valid UTF-8 where text is required
  LengthMismatch,    // elements left over, or a wrapper map of the wrong length
  InvalidType,       // wrong kind of value
  InvalidValue,      // value out of range
  InvalidLength,     // too few elements
  MissingField,
  DuplicateField,
  UnknownVariant,
  UnknownField,  // a strict record met a key that names no field
  OutOfMemory,  // the writer's buffer could not grow
  Custom,       // a record's own check (bounds, versions); printed as it stands
};

// A decoding or encoding failure. `text` is the full message (what records embed into their own
// errors); it names kinds of values and fields, never decoded content.
struct CodecError {
  CodecErrorKind kind;
  std::string text;

  [[nodiscard]] const std::string& message() const noexcept { return text; }

  static CodecError custom(std::string message) {
    return {CodecErrorKind::Custom, std::move(message)};
  }
};

template <class T>
using Result = std::expected<T, CodecError>;

inline constexpr std::size_t kDepthBudget = 1024;
// A list reader reserves room for at most this many bytes of elements before they arrive.
inline constexpr std::size_t kReserveCapBytes = std::size_t{1} << 20;

// ---- Writer -----------------------------------------------------------------------------------

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  void nil();
  void boolean(bool value);
  void u64(std::uint64_t value);  // smallest unsigned form, for every unsigned width
  void text(std::string_view value);
  void key(std::string_view name) { text(name); }
  // Byte string of any length: array header, then one unsigned integer per byte.
  void bytes(std::span<const std::uint8_t> value);
  // Fixed 32-byte value: 0xdc 0x00 0x20 then 32 unsigned integers.
  void fixed32(std::span<const std::uint8_t, 32> value);
  // Byte string as MessagePack bin (bin 8/16/32), for records whose format stores bin.
  void bin(std::span<const std::uint8_t> value);
  void array_header(std::size_t count);
  void map_header(std::size_t count);

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::size_t size() const noexcept { return buffer_.size(); }
  // The bytes written so far (for tests and hashing without a copy).
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return buffer_; }

  // The finished bytes in an ordinary vector; the working buffer is wiped.
  [[nodiscard]] Result<std::vector<std::uint8_t>> finish();
  // The finished bytes in a SecretBuffer of exactly their length; the working buffer is wiped.
  [[nodiscard]] Result<vk::memory::SecretBuffer> finish_secret();

 private:
  void put(std::uint8_t byte);
  void put_be(std::uint64_t value, int width);
  void put_raw(const std::uint8_t* data, std::size_t n);
  void container_header(std::size_t n, std::uint8_t fix, std::uint8_t marker16,
                        std::uint8_t marker32);

  vk::memory::SecureBytes buffer_;
  bool failed_ = false;
};

// ---- Reader -----------------------------------------------------------------------------------

// The kind of the next value, from its marker alone.
enum class ValueKind { Nil, Bool, UInt, NegInt, Float, Str, Bin, Array, Map, Ext, Reserved };

enum class Presence {
  Required,   // missing key and short array both fail
  Optional,   // missing key: absent; in the array form it must still have an element
  Defaulted,  // missing key or short array: the caller's default stays
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

// What a record reader does with a map key that names no field: skip its value (the default), or
// refuse it with "unknown field `name`, expected ..." / "field index 0 <= i < N" (strict records).
enum class UnknownFields { Skip, Refuse };

struct RecordSpec {
  std::string_view name;  // "LoginStegoPayloadV1": used in "struct ... with N elements"
  std::span<const FieldSpec> fields;
};

// A non-owning callable reference (no allocation), used for the per-field and per-element
// callbacks.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>) FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class Reader;
using FieldFn = FunctionRef<Result<void>(Reader&, std::size_t)>;
using ElementFn = FunctionRef<Result<void>(Reader&)>;
using ReserveFn = FunctionRef<void(std::size_t)>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input, std::size_t depth_budget = kDepthBudget)
      : input_(input), depth_(depth_budget) {}

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return input_.size() - pos_; }
  [[nodiscard]] std::size_t depth_left() const noexcept { return depth_; }

  // Kind of the next value without consuming it; fails only at the end of the input.
  [[nodiscard]] Result<ValueKind> peek_kind() const;
  // Consumes a nil and returns true when the next value is nil; otherwise consumes nothing.
  // This is how optional fields are read: nil is absent, anything else is the value.
  [[nodiscard]] Result<bool> take_nil();

  // Unsigned integers: any integer form whose value fits the width.
  [[nodiscard]] Result<std::uint8_t> read_u8();
  [[nodiscard]] Result<std::uint16_t> read_u16();
  [[nodiscard]] Result<std::uint32_t> read_u32();
  [[nodiscard]] Result<std::uint64_t> read_u64();
  [[nodiscard]] Result<bool> read_bool();

  // Text: a string that is valid UTF-8, or a bin whose bytes are. The view points into the input.
  [[nodiscard]] Result<std::string_view> read_text_view();
  [[nodiscard]] Result<void> read_text(std::string& out);
  [[nodiscard]] Result<void> read_text(vk::memory::SecretString& out);

  // Byte strings: an array of unsigned integers each fitting a byte, a bin, or a string.
  [[nodiscard]] Result<void> read_bytes(std::vector<std::uint8_t>& out);
  [[nodiscard]] Result<void> read_bytes(vk::memory::SecureBytes& out);
  [[nodiscard]] Result<vk::memory::SecretBuffer> read_secret_bytes();
  // Fixed 32-byte values: an array or bin of exactly 32 elements.
  [[nodiscard]] Result<void> read_fixed32(std::array<std::uint8_t, 32>& out);
  [[nodiscard]] Result<vk::memory::SecretBuffer> read_secret_fixed32();

  // Data-less enumeration: name (string or bin), unsigned index, or a one-entry map whose key is
  // the name or index and whose value is nil. Returns the variant index.
  [[nodiscard]] Result<std::size_t> read_variant(std::string_view enum_name,
                                                 std::span<const std::string_view> variants);

  // Reads one complete value of any kind and discards it.
  [[nodiscard]] Result<void> skip_value();

  // A record in map, array or bin form; see the header comment.
  [[nodiscard]] Result<void> read_record(const RecordSpec& layout, FieldFn read_field);
  [[nodiscard]] Result<void> read_record(const RecordSpec& layout, FieldFn read_field,
                                         UnknownFields unknown);

  // A list (array, or bin read as an array of its bytes). `reserve` gets the number of elements
  // worth reserving (already capped); `read_element` is called once per element.
  [[nodiscard]] Result<void> read_list_raw(std::size_t element_size, ReserveFn reserve,
                                           ElementFn read_element);

  // The field being read, named in invalid-value and unknown-variant messages.
  [[nodiscard]] std::string_view current_field() const noexcept { return field_; }

 private:
  friend struct ReaderAccess;
  Reader(std::span<const std::uint8_t> input, std::size_t depth, std::string_view field)
      : input_(input), depth_(depth), field_(field) {}

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t depth_;
  std::string_view field_;
};

// Reads a list into any vector-like container of default-constructible elements. The element
// callback fills the element in place: `read_element(Reader&, T&) -> Result<void>`. On failure
// the container keeps only the elements that were read completely; callers drop it.
template <class Vec, class F>
[[nodiscard]] Result<void> read_list(Reader& reader, Vec& out, F&& read_element) {
  using T = typename Vec::value_type;
  return reader.read_list_raw(
      sizeof(T), [&](std::size_t n) { out.reserve(out.size() + n); },
      [&](Reader& element_reader) -> Result<void> {
        out.emplace_back();
        auto status = read_element(element_reader, out.back());
        if (!status) {
          out.pop_back();
        }
        return status;
      });
}

// Builds an error of the given kind with the standard text (for records that raise the
// reader's own errors, such as the bounds on arrays).
[[nodiscard]] CodecError invalid_length_error(std::size_t position, std::string_view expected);

}  // namespace vk::codec
