#include "vk/codec/msgpack.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace vk::codec {

// ---- Error texts ------------------------------------------------------------------------------
// One place per text: every message the reader can produce is built here.
namespace {

constexpr std::string_view kFailedToFill = "failed to fill whole buffer";
constexpr std::string_view kUnexpectedEof = "unexpected end of file";

CodecError marker_eof() {
  return {CodecErrorKind::EndOfInputMarker,
          std::string("IO error while reading marker: ") + std::string(kFailedToFill)};
}
CodecError data_eof() {
  return {CodecErrorKind::EndOfInputData,
          std::string("IO error while reading data: ") + std::string(kFailedToFill)};
}
CodecError length_eof() {
  return {CodecErrorKind::UnexpectedEof,
          std::string("IO error while reading data: ") + std::string(kUnexpectedEof)};
}
CodecError out_of_range() {
  return {CodecErrorKind::OutOfRange, "numeric cast found out of range"};
}
CodecError depth_exceeded() {
  return {CodecErrorKind::DepthLimit, "depth limit exceeded"};
}
CodecError length_mismatch(std::size_t expected) {
  return {CodecErrorKind::LengthMismatch,
          "array had incorrect length, expected " + std::to_string(expected)};
}
CodecError missing_field(std::string_view name) {
  return {CodecErrorKind::MissingField, "missing field `" + std::string(name) + "`"};
}
CodecError duplicate_field(std::string_view name) {
  return {CodecErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`"};
}
CodecError invalid_type(std::string_view found, std::string_view expected) {
  return {CodecErrorKind::InvalidType,
          "invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}
CodecError invalid_length(std::size_t n, std::string_view expected) {
  return {CodecErrorKind::InvalidLength,
          "invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
CodecError invalid_utf8(std::string_view why) {
  return {CodecErrorKind::InvalidUtf8, "string found to be invalid utf8: " + std::string(why)};
}

// "integer in field `version`": the kind of the offending value and where it was met; never the
// value itself, since the bytes being read are decrypted vault content.
std::string located(std::string_view kind, std::string_view field) {
  std::string out(kind);
  if (!field.empty()) {
    out += " in field `";
    out += field;
    out += "`";
  }
  return out;
}
CodecError invalid_value(std::string_view kind, std::string_view field, std::string_view expected) {
  return {CodecErrorKind::InvalidValue,
          "invalid value: " + located(kind, field) + ", expected " + std::string(expected)};
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) {
    return "there are no variants";
  }
  if (names.size() == 1) {
    return "`" + std::string(names[0]) + "`";
  }
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}
CodecError unknown_variant(std::string_view kind, std::string_view field,
                           std::span<const std::string_view> names) {
  // The name found is decoded content; say what kind of value it was and where, not what it said.
  return {CodecErrorKind::UnknownVariant,
          "unknown variant (" + located(kind, field) + "), expected " + one_of(names)};
}

// Marker names for "wrong msgpack marker". Fixed-width forms that embed a value or a length in
// the marker byte are named without it.
std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return "FixPos";
  if (m >= 0xe0) return "FixNeg";
  if (m >= 0x80 && m <= 0x8f) return "FixMap";
  if (m >= 0x90 && m <= 0x9f) return "FixArray";
  if (m >= 0xa0 && m <= 0xbf) return "FixStr";
  switch (m) {
    case 0xc0:
      return "Null";
    case 0xc1:
      return "Reserved";
    case 0xc2:
      return "False";
    case 0xc3:
      return "True";
    case 0xc4:
      return "Bin8";
    case 0xc5:
      return "Bin16";
    case 0xc6:
      return "Bin32";
    case 0xc7:
      return "Ext8";
    case 0xc8:
      return "Ext16";
    case 0xc9:
      return "Ext32";
    case 0xca:
      return "F32";
    case 0xcb:
      return "F64";
    case 0xcc:
      return "U8";
    case 0xcd:
      return "U16";
    case 0xce:
      return "U32";
    case 0xcf:
      return "U64";
    case 0xd0:
      return "I8";
    case 0xd1:
      return "I16";
    case 0xd2:
      return "I32";
    case 0xd3:
      return "I64";
    case 0xd4:
      return "FixExt1";
    case 0xd5:
      return "FixExt2";
    case 0xd6:
      return "FixExt4";
    case 0xd7:
      return "FixExt8";
    case 0xd8:
      return "FixExt16";
    case 0xd9:
      return "Str8";
    case 0xda:
      return "Str16";
    case 0xdb:
      return "Str32";
    case 0xdc:
      return "Array16";
    case 0xdd:
      return "Array32";
    case 0xde:
      return "Map16";
    default:
      return "Map32";
  }
}
CodecError wrong_marker(std::uint8_t m) {
  return {CodecErrorKind::WrongMarker, "wrong msgpack marker " + marker_name(m)};
}

ValueKind kind_of(std::uint8_t m) {
  if (m <= 0x7f) return ValueKind::UInt;
  if (m >= 0xe0) return ValueKind::NegInt;
  if (m <= 0x8f) return ValueKind::Map;
  if (m <= 0x9f) return ValueKind::Array;
  if (m <= 0xbf) return ValueKind::Str;
  switch (m) {
    case 0xc0:
      return ValueKind::Nil;
    case 0xc1:
      return ValueKind::Reserved;
    case 0xc2:
    case 0xc3:
      return ValueKind::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return ValueKind::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return ValueKind::Ext;
    case 0xca:
    case 0xcb:
      return ValueKind::Float;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return ValueKind::UInt;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return ValueKind::NegInt;  // signed forms; the value may still be positive
    case 0xd9:
    case 0xda:
    case 0xdb:
      return ValueKind::Str;
    case 0xdc:
    case 0xdd:
      return ValueKind::Array;
    default:
      return ValueKind::Map;
  }
}

// How a kind of value is named in invalid-type and invalid-value messages.
std::string_view kind_text(std::uint8_t m) {
  switch (kind_of(m)) {
    case ValueKind::Nil:
      return "unit value";
    case ValueKind::Bool:
      return "boolean";
    case ValueKind::UInt:
    case ValueKind::NegInt:
      return "integer";
    case ValueKind::Float:
      return "floating point";
    case ValueKind::Str:
      return "string";
    case ValueKind::Bin:
      return "byte array";
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Map:
      return "map";
    case ValueKind::Ext:
      return "extension";
    case ValueKind::Reserved:
      return "reserved marker";
  }
  return "value";
}

// UTF-8 check with the position of the first fault, described as "invalid utf-8 sequence of N
// bytes from index I" or "incomplete utf-8 byte sequence from index I".
bool check_utf8(std::span<const std::uint8_t> s, std::string* why) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      if (why) *why = "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
      return false;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        if (why) *why = "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return false;
      }
      const std::uint8_t cc = s[i + k];
      const std::uint8_t l = (k == 1) ? lo : 0x80;
      const std::uint8_t h = (k == 1) ? hi : 0xbf;
      if (cc < l || cc > h) {
        if (why) {
          *why = "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                 std::to_string(i);
        }
        return false;
      }
    }
    i += need + 1;
  }
  return true;
}

// Re-encodes the bytes of a bin as an array of unsigned integers, so that a bin met where a
// record or a list is expected is read exactly as the array of its bytes would be.
Result<vk::memory::SecureBytes> bin_as_array(std::span<const std::uint8_t> bytes) {
  try {
    Writer w;
    w.array_header(bytes.size());
    vk::memory::SecureBytes out;
    out.reserve(w.size() + 2 * bytes.size());
    for (std::uint8_t b : w.view()) out.push_back(b);
    for (std::uint8_t b : bytes) {
      if (b >= 0x80) out.push_back(0xcc);
      out.push_back(b);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError{CodecErrorKind::OutOfMemory, "memory allocation failed"});
  }
}

}  // namespace

CodecError invalid_length_error(std::size_t position, std::string_view expected) {
  return invalid_length(position, expected);
}

// ---- Writer -----------------------------------------------------------------------------------

void Writer::put(std::uint8_t byte) {
  if (failed_) return;
  try {
    buffer_.push_back(byte);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

void Writer::put_raw(const std::uint8_t* data, std::size_t n) {
  if (failed_ || n == 0) return;
  try {
    buffer_.insert(buffer_.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  } catch (const std::length_error&) {
    failed_ = true;
  }
}

void Writer::put_be(std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    put(static_cast<std::uint8_t>(value >> shift));
  }
}

void Writer::nil() {
  put(0xc0);
}

void Writer::boolean(bool value) {
  put(value ? 0xc3 : 0xc2);
}

void Writer::u64(std::uint64_t v) {
  if (v <= 0x7f) {
    put(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    put(0xcc);
    put_be(v, 1);
  } else if (v <= 0xffff) {
    put(0xcd);
    put_be(v, 2);
  } else if (v <= 0xffffffffULL) {
    put(0xce);
    put_be(v, 4);
  } else {
    put(0xcf);
    put_be(v, 8);
  }
}

void Writer::text(std::string_view value) {
  const std::size_t n = value.size();
  if (n <= 31) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xda);
    put_be(n, 2);
  } else if (n <= 0xffffffffULL) {
    put(0xdb);
    put_be(n, 4);
  } else {
    failed_ = true;  // cannot be represented; treated like an allocation failure
    return;
  }
  put_raw(reinterpret_cast<const std::uint8_t*>(value.data()), n);
}

// Arrays and maps share one shape: a fix form up to 15 entries, then 16- and 32-bit counts.
void Writer::container_header(std::size_t n, std::uint8_t fix, std::uint8_t marker16,
                              std::uint8_t marker32) {
  if (n <= 15) {
    put(static_cast<std::uint8_t>(fix | n));
  } else if (n <= 0xffff) {
    put(marker16);
    put_be(n, 2);
  } else if (n <= 0xffffffffULL) {
    put(marker32);
    put_be(n, 4);
  } else {
    failed_ = true;
  }
}

void Writer::array_header(std::size_t n) { container_header(n, 0x90, 0xdc, 0xdd); }

void Writer::map_header(std::size_t n) { container_header(n, 0x80, 0xde, 0xdf); }

void Writer::bytes(std::span<const std::uint8_t> value) {
  array_header(value.size());
  if (failed_) return;
  try {
    buffer_.reserve(buffer_.size() + 2 * value.size());
  } catch (const std::exception&) {
    failed_ = true;
    return;
  }
  for (std::uint8_t b : value) {
    if (b >= 0x80) put(0xcc);
    put(b);
  }
}

void Writer::bin(std::span<const std::uint8_t> value) {
  const std::size_t n = value.size();
  if (n <= 0xff) {
    put(0xc4);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xc5);
    put_be(n, 2);
  } else if (n <= 0xffffffffULL) {
    put(0xc6);
    put_be(n, 4);
  } else {
    failed_ = true;
    return;
  }
  put_raw(value.data(), n);
}

void Writer::fixed32(std::span<const std::uint8_t, 32> value) {
  bytes(std::span<const std::uint8_t>(value.data(), value.size()));
}

Result<std::vector<std::uint8_t>> Writer::finish() {
  if (failed_) {
    vk::memory::SecureBytes().swap(buffer_);
    return std::unexpected(CodecError{CodecErrorKind::OutOfMemory, "memory allocation failed"});
  }
  try {
    std::vector<std::uint8_t> out(buffer_.begin(), buffer_.end());
    vk::memory::SecureBytes().swap(buffer_);
    return out;
  } catch (const std::bad_alloc&) {
    vk::memory::SecureBytes().swap(buffer_);
    return std::unexpected(CodecError{CodecErrorKind::OutOfMemory, "memory allocation failed"});
  }
}

Result<vk::memory::SecretBuffer> Writer::finish_secret() {
  if (failed_) {
    vk::memory::SecureBytes().swap(buffer_);
    return std::unexpected(CodecError{CodecErrorKind::OutOfMemory, "memory allocation failed"});
  }
  vk::memory::SecretBuffer out =
      vk::memory::copy_secret_from_slice(std::span<const std::uint8_t>(buffer_));
  // The zeroizing allocator wipes the whole block (spare capacity included) as it frees it.
  vk::memory::SecureBytes().swap(buffer_);
  return out;
}

// ---- Reader -----------------------------------------------------------------------------------

// Private helpers with access to the reader's cursor.
struct ReaderAccess {
  static Result<std::uint8_t> marker(Reader& r) {
    if (r.pos_ >= r.input_.size()) return std::unexpected(marker_eof());
    return r.input_[r.pos_++];
  }
  static Result<std::uint8_t> peek(const Reader& r) {
    if (r.pos_ >= r.input_.size()) return std::unexpected(marker_eof());
    return r.input_[r.pos_];
  }
  static Result<std::uint64_t> be(Reader& r, int width) {
    if (r.input_.size() - r.pos_ < static_cast<std::size_t>(width)) {
      return std::unexpected(data_eof());
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | r.input_[r.pos_++];
    return v;
  }
  // Payload of a declared length: refused before anything is reserved when the input is short.
  static Result<std::span<const std::uint8_t>> take(Reader& r, std::uint64_t n) {
    if (n > r.input_.size() - r.pos_) return std::unexpected(length_eof());
    auto out = r.input_.subspan(r.pos_, static_cast<std::size_t>(n));
    r.pos_ += static_cast<std::size_t>(n);
    return out;
  }
  static Result<void> enter(Reader& r) {
    if (r.depth_ == 0) return std::unexpected(depth_exceeded());
    --r.depth_;
    return {};
  }
  static void leave(Reader& r) { ++r.depth_; }

  // Length of a str marker (fixstr, str8/16/32), after the marker byte.
  static Result<std::uint64_t> str_len(Reader& r, std::uint8_t m) {
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    if (m == 0xd9) return be(r, 1);
    if (m == 0xda) return be(r, 2);
    return be(r, 4);
  }
  static Result<std::uint64_t> bin_len(Reader& r, std::uint8_t m) {
    if (m == 0xc4) return be(r, 1);
    if (m == 0xc5) return be(r, 2);
    return be(r, 4);
  }
  static Result<std::uint64_t> array_len(Reader& r, std::uint8_t m) {
    if (m >= 0x90 && m <= 0x9f) return m & 0x0f;
    if (m == 0xdc) return be(r, 2);
    return be(r, 4);
  }
  static Result<std::uint64_t> map_len(Reader& r, std::uint8_t m) {
    if (m >= 0x80 && m <= 0x8f) return m & 0x0f;
    if (m == 0xde) return be(r, 2);
    return be(r, 4);
  }

  struct Int {
    bool negative = false;
    std::uint64_t value = 0;  // the value when not negative
  };
  // An integer after its marker (any unsigned or signed form).
  static Result<Int> integer(Reader& r, std::uint8_t m) {
    if (m <= 0x7f) return Int{false, m};
    if (m >= 0xe0) return Int{true, 0};
    auto signed_of = [&](int width) -> Result<Int> {
      auto raw = be(r, width);
      if (!raw) return std::unexpected(raw.error());
      const std::uint64_t sign_bit = std::uint64_t{1} << (width * 8 - 1);
      if (*raw & sign_bit) return Int{true, 0};
      return Int{false, *raw};
    };
    switch (m) {
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        const int width = 1 << (m - 0xcc);
        auto raw = be(r, width);
        if (!raw) return std::unexpected(raw.error());
        return Int{false, *raw};
      }
      case 0xd0:
        return signed_of(1);
      case 0xd1:
        return signed_of(2);
      case 0xd2:
        return signed_of(4);
      default:
        return signed_of(8);
    }
  }

  static Result<std::uint64_t> unsigned_value(Reader& r, std::uint64_t max,
                                              std::string_view expected) {
    auto m = marker(r);
    if (!m) return std::unexpected(m.error());
    const ValueKind k = kind_of(*m);
    if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(*m));
    if (k != ValueKind::UInt && k != ValueKind::NegInt) {
      return std::unexpected(invalid_type(kind_text(*m), expected));
    }
    auto v = integer(r, *m);
    if (!v) return std::unexpected(v.error());
    if (v->negative || v->value > max) {
      return std::unexpected(invalid_value("integer", r.field_, expected));
    }
    return v->value;
  }

  // Bytes of a string or bin value (marker already consumed).
  static Result<std::span<const std::uint8_t>> str_or_bin(Reader& r, std::uint8_t m) {
    auto n = kind_of(m) == ValueKind::Str ? str_len(r, m) : bin_len(r, m);
    if (!n) return std::unexpected(n.error());
    return take(r, *n);
  }

  // Reads the elements of a byte-string array whose header has been consumed.
  template <class Out>
  static Result<void> byte_elements(Reader& r, std::uint64_t n, Out& out) {
    VK_TRY(enter(r));
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveCapBytes)));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto b = unsigned_value(r, 0xff, "u8");
      if (!b) return std::unexpected(b.error());
      out.push_back(static_cast<std::uint8_t>(*b));
    }
    leave(r);
    return {};
  }

  template <class Out>
  static Result<void> byte_string(Reader& r, Out& out) {
    auto m = marker(r);
    if (!m) return std::unexpected(m.error());
    switch (kind_of(*m)) {
      case ValueKind::Array: {
        auto n = array_len(r, *m);
        if (!n) return std::unexpected(n.error());
        return byte_elements(r, *n, out);
      }
      case ValueKind::Bin:
      case ValueKind::Str: {
        auto bytes = str_or_bin(r, *m);
        if (!bytes) return std::unexpected(bytes.error());
        out.assign(bytes->begin(), bytes->end());
        return {};
      }
      case ValueKind::Reserved:
        return std::unexpected(wrong_marker(*m));
      default:
        return std::unexpected(invalid_type(kind_text(*m), "a sequence"));
    }
  }

  template <class Out>
  static Result<void> fixed(Reader& r, Out& out) {
    constexpr std::string_view kExpected = "an array of length 32";
    auto m = marker(r);
    if (!m) return std::unexpected(m.error());
    switch (kind_of(*m)) {
      case ValueKind::Array: {
        auto n = array_len(r, *m);
        if (!n) return std::unexpected(n.error());
        if (*n != 32) return std::unexpected(invalid_length(*n, kExpected));
        VK_TRY(enter(r));
        for (std::size_t i = 0; i < 32; ++i) {
          auto b = unsigned_value(r, 0xff, "u8");
          if (!b) return std::unexpected(b.error());
          out[i] = static_cast<std::uint8_t>(*b);
        }
        leave(r);
        return {};
      }
      case ValueKind::Bin: {
        auto bytes = str_or_bin(r, *m);
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->size() != 32) return std::unexpected(invalid_length(bytes->size(), kExpected));
        std::memcpy(&out[0], bytes->data(), 32);
        return {};
      }
      case ValueKind::Reserved:
        return std::unexpected(wrong_marker(*m));
      default:
        return std::unexpected(invalid_type(kind_text(*m), kExpected));
    }
  }

  // A map key or variant given by name or position. Returns the index, or `count` when it names
  // nothing known. `expected` names what a key of another kind was expected to be.
  enum class KeyMode { Field, Variant };
  struct Key {
    std::size_t index;
    bool is_name;
    std::span<const std::uint8_t> name;
  };
  static Result<Key> identifier(Reader& r, std::size_t count,
                                const FunctionRef<std::size_t(std::span<const std::uint8_t>)>& find,
                                std::string_view expected) {
    auto m = marker(r);
    if (!m) return std::unexpected(m.error());
    const ValueKind k = kind_of(*m);
    if (k == ValueKind::Str || k == ValueKind::Bin) {
      auto bytes = str_or_bin(r, *m);
      if (!bytes) return std::unexpected(bytes.error());
      return Key{find(*bytes), true, *bytes};
    }
    if (k == ValueKind::UInt) {
      auto v = integer(r, *m);
      if (!v) return std::unexpected(v.error());
      const std::size_t index = v->value < count ? static_cast<std::size_t>(v->value) : count;
      return Key{index, false, {}};
    }
    if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(*m));
    return std::unexpected(invalid_type(kind_text(*m), expected));
  }

  static Result<void> skip(Reader& r) {
    auto m = marker(r);
    if (!m) return std::unexpected(m.error());
    const std::uint8_t b = *m;
    switch (kind_of(b)) {
      case ValueKind::Nil:
      case ValueKind::Bool:
        return {};
      case ValueKind::Reserved:
        return std::unexpected(wrong_marker(b));
      case ValueKind::UInt:
      case ValueKind::NegInt: {
        VK_TRY(integer(r, b));
        return {};
      }
      case ValueKind::Float: {
        VK_TRY(be(r, b == 0xca ? 4 : 8));
        return {};
      }
      case ValueKind::Str:
      case ValueKind::Bin: {
        VK_TRY(str_or_bin(r, b));
        return {};
      }
      case ValueKind::Ext: {
        std::uint64_t n = 0;
        if (b >= 0xd4 && b <= 0xd8) {
          // Fixed-size extension: type byte and 1..16 data bytes.
          VK_TRY(be(r, 1));
          const std::size_t size = std::size_t{1} << (b - 0xd4);
          if (r.input_.size() - r.pos_ < size) return std::unexpected(data_eof());
          r.pos_ += size;
          return {};
        }
        auto len = be(r, b == 0xc7 ? 1 : (b == 0xc8 ? 2 : 4));
        if (!len) return std::unexpected(len.error());
        n = *len;
        VK_TRY(be(r, 1));
        VK_TRY(take(r, n));
        return {};
      }
      case ValueKind::Array: {
        auto n = array_len(r, b);
        if (!n) return std::unexpected(n.error());
        VK_TRY(enter(r));
        for (std::uint64_t i = 0; i < *n; ++i) {
          VK_TRY(skip(r));
        }
        leave(r);
        return {};
      }
      case ValueKind::Map: {
        auto n = map_len(r, b);
        if (!n) return std::unexpected(n.error());
        VK_TRY(enter(r));
        for (std::uint64_t i = 0; i < *n; ++i) {
          VK_TRY(skip(r));
          VK_TRY(skip(r));
        }
        leave(r);
        return {};
      }
    }
    return {};
  }

  static Reader sub_reader(const Reader& r, std::span<const std::uint8_t> input) {
    return Reader(input, r.depth_, r.field_);
  }
};

Result<ValueKind> Reader::peek_kind() const {
  auto m = ReaderAccess::peek(*this);
  if (!m) return std::unexpected(m.error());
  return kind_of(*m);
}

Result<bool> Reader::take_nil() {
  auto m = ReaderAccess::peek(*this);
  if (!m) return std::unexpected(m.error());
  if (*m == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

Result<std::uint8_t> Reader::read_u8() {
  auto v = ReaderAccess::unsigned_value(*this, 0xff, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

Result<std::uint16_t> Reader::read_u16() {
  auto v = ReaderAccess::unsigned_value(*this, 0xffff, "u16");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> Reader::read_u32() {
  auto v = ReaderAccess::unsigned_value(*this, 0xffffffffULL, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> Reader::read_u64() {
  return ReaderAccess::unsigned_value(*this, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<bool> Reader::read_bool() {
  auto m = ReaderAccess::marker(*this);
  if (!m) return std::unexpected(m.error());
  if (*m == 0xc2) return false;
  if (*m == 0xc3) return true;
  if (*m == 0xc1) return std::unexpected(wrong_marker(*m));
  return std::unexpected(invalid_type(kind_text(*m), "a boolean"));
}

Result<std::string_view> Reader::read_text_view() {
  constexpr std::string_view kExpected = "a string";
  auto m = ReaderAccess::marker(*this);
  if (!m) return std::unexpected(m.error());
  const ValueKind k = kind_of(*m);
  if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(*m));
  if (k != ValueKind::Str && k != ValueKind::Bin) {
    return std::unexpected(invalid_type(kind_text(*m), kExpected));
  }
  auto bytes = ReaderAccess::str_or_bin(*this, *m);
  if (!bytes) return std::unexpected(bytes.error());
  std::string why;
  if (!check_utf8(*bytes, &why)) {
    if (k == ValueKind::Str) return std::unexpected(invalid_utf8(why));
    return std::unexpected(invalid_value("byte array", field_, kExpected));
  }
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<void> Reader::read_text(std::string& out) {
  auto v = read_text_view();
  if (!v) return std::unexpected(v.error());
  out.assign(v->data(), v->size());
  return {};
}

Result<void> Reader::read_text(vk::memory::SecretString& out) {
  auto v = read_text_view();
  if (!v) return std::unexpected(v.error());
  out.wipe();
  out.str().assign(v->data(), v->size());
  return {};
}

Result<void> Reader::read_bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  return ReaderAccess::byte_string(*this, out);
}

Result<void> Reader::read_bytes(vk::memory::SecureBytes& out) {
  out.clear();
  return ReaderAccess::byte_string(*this, out);
}

Result<vk::memory::SecretBuffer> Reader::read_secret_bytes() {
  vk::memory::SecureBytes tmp;
  VK_TRY(ReaderAccess::byte_string(*this, tmp));
  return vk::memory::copy_secret_from_slice(std::span<const std::uint8_t>(tmp));
}

Result<void> Reader::read_fixed32(std::array<std::uint8_t, 32>& out) {
  std::array<std::uint8_t, 32> tmp{};
  auto e = ReaderAccess::fixed(*this, tmp);
  if (e) out = tmp;
  vk::memory::secure_zero(tmp.data(), tmp.size());
  return e;
}

Result<vk::memory::SecretBuffer> Reader::read_secret_fixed32() {
  vk::memory::SecretBuffer out = vk::memory::alloc_secret_buffer(32);
  VK_TRY(ReaderAccess::fixed(*this, out));
  return out;
}

Result<std::size_t> Reader::read_variant(std::string_view enum_name,
                                         std::span<const std::string_view> variants) {
  const std::string expected_enum = "enum " + std::string(enum_name);
  auto find = [&](std::span<const std::uint8_t> name) -> std::size_t {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].size() == name.size() &&
          std::memcmp(variants[i].data(), name.data(), name.size()) == 0) {
        return i;
      }
    }
    return variants.size();
  };
  // The variant itself: a name, or an index that must name a variant.
  auto variant = [&](std::uint8_t m) -> Result<std::size_t> {
    const ValueKind k = kind_of(m);
    if (k == ValueKind::Str || k == ValueKind::Bin) {
      auto bytes = ReaderAccess::str_or_bin(*this, m);
      if (!bytes) return std::unexpected(bytes.error());
      const std::size_t i = find(*bytes);
      if (i == variants.size()) {
        return std::unexpected(
            unknown_variant(k == ValueKind::Str ? "string" : "byte array", field_, variants));
      }
      return i;
    }
    if (k == ValueKind::UInt || k == ValueKind::NegInt) {
      auto v = ReaderAccess::integer(*this, m);
      if (!v) return std::unexpected(v.error());
      if (v->negative || v->value > 0xffffffffULL) return std::unexpected(out_of_range());
      if (v->value >= variants.size()) {
        return std::unexpected(invalid_value(
            "integer", field_, "variant index 0 <= i < " + std::to_string(variants.size())));
      }
      return static_cast<std::size_t>(v->value);
    }
    if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(m));
    return std::unexpected(invalid_type(kind_text(m), expected_enum));
  };

  auto m = ReaderAccess::marker(*this);
  if (!m) return std::unexpected(m.error());
  if (kind_of(*m) != ValueKind::Map) return variant(*m);

  auto n = ReaderAccess::map_len(*this, *m);
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(length_mismatch(static_cast<std::size_t>(*n)));
  VK_TRY(ReaderAccess::enter(*this));
  auto key_marker = ReaderAccess::marker(*this);
  if (!key_marker) return std::unexpected(key_marker.error());
  const ValueKind kk = kind_of(*key_marker);
  if (kk != ValueKind::Str && kk != ValueKind::Bin && kk != ValueKind::UInt &&
      kk != ValueKind::NegInt) {
    if (kk == ValueKind::Reserved) return std::unexpected(wrong_marker(*key_marker));
    return std::unexpected(invalid_type(kind_text(*key_marker), expected_enum));
  }
  auto index = variant(*key_marker);
  if (!index) return index;
  auto value_marker = ReaderAccess::marker(*this);
  if (!value_marker) return std::unexpected(value_marker.error());
  if (*value_marker != 0xc0) return std::unexpected(wrong_marker(*value_marker));
  ReaderAccess::leave(*this);
  return index;
}

Result<void> Reader::skip_value() {
  return ReaderAccess::skip(*this);
}

Result<void> Reader::read_record(const RecordSpec& layout, FieldFn read_field) {
  return read_record(layout, read_field, UnknownFields::Skip);
}

Result<void> Reader::read_record(const RecordSpec& layout, FieldFn read_field,
                                 UnknownFields unknown) {
  const std::size_t count = layout.fields.size();
  auto m = ReaderAccess::marker(*this);
  if (!m) return std::unexpected(m.error());
  const ValueKind k = kind_of(*m);

  if (k == ValueKind::Bin) {
    auto bytes = ReaderAccess::str_or_bin(*this, *m);
    if (!bytes) return std::unexpected(bytes.error());
    auto array = bin_as_array(*bytes);
    if (!array) return std::unexpected(array.error());
    Reader sub = ReaderAccess::sub_reader(*this, *array);
    return sub.read_record(layout, read_field, unknown);
  }

  if (k == ValueKind::Array) {
    auto n = ReaderAccess::array_len(*this, *m);
    if (!n) return std::unexpected(n.error());
    VK_TRY(ReaderAccess::enter(*this));
    const std::string_view outer_field = field_;
    const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(*n, count));
    for (std::size_t i = 0; i < present; ++i) {
      field_ = layout.fields[i].name;
      auto st = read_field(*this, i);
      if (!st) return st;
    }
    field_ = outer_field;
    for (std::size_t i = present; i < count; ++i) {
      if (layout.fields[i].presence != Presence::Defaulted) {
        return std::unexpected(invalid_length(i, "struct " + std::string(layout.name) + " with " +
                                                     std::to_string(count) + " elements"));
      }
    }
    if (*n > count) return std::unexpected(length_mismatch(count));
    ReaderAccess::leave(*this);
    return {};
  }

  if (k == ValueKind::Map) {
    auto n = ReaderAccess::map_len(*this, *m);
    if (!n) return std::unexpected(n.error());
    VK_TRY(ReaderAccess::enter(*this));
    std::vector<bool> seen(count, false);
    const std::string_view outer_field = field_;
    auto find = [&](std::span<const std::uint8_t> name) -> std::size_t {
      for (std::size_t i = 0; i < count; ++i) {
        const auto& f = layout.fields[i].name;
        if (f.size() == name.size() && std::memcmp(f.data(), name.data(), name.size()) == 0) {
          return i;
        }
      }
      return count;
    };
    for (std::uint64_t e = 0; e < *n; ++e) {
      auto key = ReaderAccess::identifier(*this, count, find, "field identifier");
      if (!key) return std::unexpected(key.error());
      if (key->index == count) {
        if (unknown == UnknownFields::Refuse) {
          std::vector<std::string_view> names;
          for (const auto& f : layout.fields) names.push_back(f.name);
          if (key->is_name) {
            return std::unexpected(CodecError{
                CodecErrorKind::UnknownField,
                "unknown field `" +
                    std::string(reinterpret_cast<const char*>(key->name.data()), key->name.size()) +
                    "`, expected " + one_of(names)});
          }
          return std::unexpected(invalid_value("integer", field_,
                                               "field index 0 <= i < " + std::to_string(count)));
        }
        VK_TRY(ReaderAccess::skip(*this));
        continue;
      }
      if (seen[key->index]) {
        return std::unexpected(duplicate_field(layout.fields[key->index].name));
      }
      seen[key->index] = true;
      field_ = layout.fields[key->index].name;
      auto st = read_field(*this, key->index);
      if (!st) return st;
      field_ = outer_field;
    }
    ReaderAccess::leave(*this);
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i] && layout.fields[i].presence == Presence::Required) {
        return std::unexpected(missing_field(layout.fields[i].name));
      }
    }
    return {};
  }

  if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(*m));
  return std::unexpected(invalid_type(kind_text(*m), "struct " + std::string(layout.name)));
}

Result<void> Reader::read_list_raw(std::size_t element_size, ReserveFn reserve,
                                   ElementFn read_element) {
  auto m = ReaderAccess::marker(*this);
  if (!m) return std::unexpected(m.error());
  const ValueKind k = kind_of(*m);

  if (k == ValueKind::Bin) {
    auto bytes = ReaderAccess::str_or_bin(*this, *m);
    if (!bytes) return std::unexpected(bytes.error());
    auto array = bin_as_array(*bytes);
    if (!array) return std::unexpected(array.error());
    Reader sub = ReaderAccess::sub_reader(*this, *array);
    return sub.read_list_raw(element_size, reserve, read_element);
  }
  if (k == ValueKind::Reserved) return std::unexpected(wrong_marker(*m));
  if (k != ValueKind::Array) return std::unexpected(invalid_type(kind_text(*m), "a sequence"));

  auto n = ReaderAccess::array_len(*this, *m);
  if (!n) return std::unexpected(n.error());
  VK_TRY(ReaderAccess::enter(*this));
  const std::size_t cap = kReserveCapBytes / std::max<std::size_t>(element_size, 1);
  reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, cap)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto st = read_element(*this);
    if (!st) return st;
  }
  ReaderAccess::leave(*this);
  return {};
}

}  // namespace vk::codec

namespace vk::codec {

bool is_valid_utf8(std::string_view text) noexcept {
  return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    nullptr);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vk::codec
