#include "vk/codec/cbor.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::codec::cbor {

Value Value::unsigned_int(std::uint64_t v) {
  Value out;
  out.kind = Kind::Unsigned;
  out.number = v;
  return out;
}

Value Value::negative_from_raw(std::uint64_t n) {
  Value out;
  out.kind = Kind::Negative;
  out.number = n;
  return out;
}

Value Value::integer(std::int64_t v) {
  if (v >= 0) return unsigned_int(static_cast<std::uint64_t>(v));
  // -1 - v without overflow: for v = INT64_MIN this is 2^63 - 1.
  return negative_from_raw(static_cast<std::uint64_t>(-(v + 1)));
}

Value Value::byte_string(std::span<const std::uint8_t> b) {
  Value out;
  out.kind = Kind::Bytes;
  out.bytes.assign(b.begin(), b.end());
  return out;
}

Value Value::text_string(std::string t) {
  Value out;
  out.kind = Kind::Text;
  out.text = std::move(t);
  return out;
}

Value Value::array(std::vector<Value> items) {
  Value out;
  out.kind = Kind::Array;
  out.items = std::move(items);
  return out;
}

Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  Value out;
  out.kind = Kind::Map;
  out.entries = std::move(entries);
  return out;
}

Value Value::tagged(std::uint64_t tag, Value content) {
  Value out;
  out.kind = Kind::Tag;
  out.number = tag;
  out.items.push_back(std::move(content));
  return out;
}

Value Value::boolean_value(bool b) {
  Value out;
  out.kind = Kind::Bool;
  out.boolean = b;
  return out;
}

Value Value::null() { return Value{}; }

namespace {

std::unexpected<CborError> fail(const char* what) { return std::unexpected(CborError{what}); }

constexpr std::uint8_t kBreak = 0xff;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> in, std::size_t max_depth)
      : in_(in), max_depth_(max_depth) {}

  std::size_t position() const { return pos_; }

  // Reads one item; `depth` is the number of enclosing arrays, maps and tags.
  std::expected<Value, CborError> item(std::size_t depth) {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    const std::uint8_t initial = in_[pos_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1f;

    if (major == 7) return simple_or_float(info);

    if (info == 31) {
      switch (major) {
        case 2:
        case 3:
          return indefinite_string(major);
        case 4:
        case 5:
        case 6:
          break;
        default:
          return fail("indefinite length not allowed for this major type");
      }
      if (major == 6) return fail("indefinite length not allowed for this major type");
      if (depth >= max_depth_) return fail("nesting too deep");
      return major == 4 ? indefinite_array(depth + 1) : indefinite_map(depth + 1);
    }

    auto arg = argument(info);
    if (!arg) return std::unexpected(arg.error());
    const std::uint64_t n = *arg;

    switch (major) {
      case 0:
        return Value::unsigned_int(n);
      case 1:
        return Value::negative_from_raw(n);
      case 2: {
        auto b = take(n);
        if (!b) return std::unexpected(b.error());
        return Value::byte_string(*b);
      }
      case 3: {
        auto b = take(n);
        if (!b) return std::unexpected(b.error());
        std::string t(reinterpret_cast<const char*>(b->data()), b->size());
        if (!is_valid_utf8(t)) return fail("text string is not valid UTF-8");
        return Value::text_string(std::move(t));
      }
      case 4: {
        if (depth >= max_depth_) return fail("nesting too deep");
        // Every element takes at least one byte: a count beyond the bytes left cannot be met.
        // Elements are appended as they are read, so the count never sizes an allocation.
        if (n > in_.size() - pos_) return fail("unexpected end of input");
        Value out;
        out.kind = Value::Kind::Array;
        for (std::uint64_t i = 0; i < n; ++i) {
          auto v = item(depth + 1);
          if (!v) return v;
          out.items.push_back(std::move(*v));
        }
        return out;
      }
      case 5: {
        if (depth >= max_depth_) return fail("nesting too deep");
        if (n > (in_.size() - pos_) / 2) return fail("unexpected end of input");
        Value out;
        out.kind = Value::Kind::Map;
        for (std::uint64_t i = 0; i < n; ++i) {
          auto k = item(depth + 1);
          if (!k) return k;
          auto v = item(depth + 1);
          if (!v) return v;
          out.entries.emplace_back(std::move(*k), std::move(*v));
        }
        return out;
      }
      case 6: {
        if (depth >= max_depth_) return fail("nesting too deep");
        auto content = item(depth + 1);
        if (!content) return content;
        return Value::tagged(n, std::move(*content));
      }
      default:
        return fail("malformed head");
    }
  }

 private:
  std::expected<std::uint64_t, CborError> argument(std::uint8_t info) {
    if (info < 24) return info;
    std::size_t width = 0;
    switch (info) {
      case 24: width = 1; break;
      case 25: width = 2; break;
      case 26: width = 4; break;
      case 27: width = 8; break;
      default:
        return fail("reserved additional information");
    }
    if (in_.size() - pos_ < width) return fail("unexpected end of input");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  std::expected<std::span<const std::uint8_t>, CborError> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return fail("unexpected end of input");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  bool at_break() const { return pos_ < in_.size() && in_[pos_] == kBreak; }

  std::expected<Value, CborError> indefinite_string(std::uint8_t major) {
    Value out;
    out.kind = major == 2 ? Value::Kind::Bytes : Value::Kind::Text;
    for (;;) {
      if (pos_ >= in_.size()) return fail("unexpected end of input");
      if (in_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      const std::uint8_t initial = in_[pos_++];
      if ((initial >> 5) != major || (initial & 0x1f) == 31) {
        return fail("indefinite string chunk of another kind");
      }
      auto n = argument(initial & 0x1f);
      if (!n) return std::unexpected(n.error());
      auto chunk = take(*n);
      if (!chunk) return std::unexpected(chunk.error());
      if (major == 2) {
        out.bytes.insert(out.bytes.end(), chunk->begin(), chunk->end());
      } else {
        std::string_view t(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        if (!is_valid_utf8(t)) return fail("text string is not valid UTF-8");
        out.text.append(t);
      }
    }
    return out;
  }

  std::expected<Value, CborError> indefinite_array(std::size_t depth) {
    Value out;
    out.kind = Value::Kind::Array;
    for (;;) {
      if (pos_ >= in_.size()) return fail("unexpected end of input");
      if (at_break()) {
        ++pos_;
        return out;
      }
      auto v = item(depth);
      if (!v) return v;
      out.items.push_back(std::move(*v));
    }
  }

  std::expected<Value, CborError> indefinite_map(std::size_t depth) {
    Value out;
    out.kind = Value::Kind::Map;
    for (;;) {
      if (pos_ >= in_.size()) return fail("unexpected end of input");
      if (at_break()) {
        ++pos_;
        return out;
      }
      auto k = item(depth);
      if (!k) return k;
      auto v = item(depth);
      if (!v) return v;
      out.entries.emplace_back(std::move(*k), std::move(*v));
    }
  }

  std::expected<Value, CborError> simple_or_float(std::uint8_t info) {
    Value out;
    switch (info) {
      case 20:
      case 21:
        return Value::boolean_value(info == 21);
      case 22:
        return Value::null();
      case 23:
        out.kind = Value::Kind::Undefined;
        return out;
      case 24: {
        if (pos_ >= in_.size()) return fail("unexpected end of input");
        const std::uint8_t v = in_[pos_++];
        if (v < 32) return fail("simple value in two-byte form below 32");
        out.kind = Value::Kind::Simple;
        out.number = v;
        return out;
      }
      case 25:
      case 26:
      case 27: {
        auto bits = argument(info);
        if (!bits) return std::unexpected(bits.error());
        out.kind = Value::Kind::Float;
        if (info == 25) {
          out.real = half_to_double(static_cast<std::uint16_t>(*bits));
        } else if (info == 26) {
          out.real = std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
        } else {
          out.real = std::bit_cast<double>(*bits);
        }
        return out;
      }
      case 28:
      case 29:
      case 30:
        return fail("reserved additional information");
      case 31:
        return fail("unexpected break");
      default:
        out.kind = Value::Kind::Simple;
        out.number = info;
        return out;
    }
  }

  static double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double val;
    if (exp == 0) {
      val = std::ldexp(mant, -24);
    } else if (exp != 31) {
      val = std::ldexp(mant + 1024, exp - 25);
    } else {
      val = mant == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -val : val;
  }

  std::span<const std::uint8_t> in_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  std::expected<void, CborError> item(const Value& v) {
    switch (v.kind) {
      case Value::Kind::Unsigned:
        head(0, v.number);
        return {};
      case Value::Kind::Negative:
        head(1, v.number);
        return {};
      case Value::Kind::Bytes:
        head(2, v.bytes.size());
        out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
        return {};
      case Value::Kind::Text:
        if (!is_valid_utf8(v.text)) return fail("text string is not valid UTF-8");
        head(3, v.text.size());
        out_.insert(out_.end(), v.text.begin(), v.text.end());
        return {};
      case Value::Kind::Array:
        head(4, v.items.size());
        for (const auto& e : v.items) {
          VK_TRY(item(e));
        }
        return {};
      case Value::Kind::Map:
        head(5, v.entries.size());
        for (const auto& [k, val] : v.entries) {
          VK_TRY(item(k));
          VK_TRY(item(val));
        }
        return {};
      case Value::Kind::Tag:
        if (v.items.size() != 1) return fail("a tag holds exactly one item");
        head(6, v.number);
        return item(v.items.front());
      case Value::Kind::Bool:
        out_.push_back(v.boolean ? 0xf5 : 0xf4);
        return {};
      case Value::Kind::Null:
        out_.push_back(0xf6);
        return {};
      case Value::Kind::Undefined:
        out_.push_back(0xf7);
        return {};
      case Value::Kind::Simple:
        if (v.number < 24) {
          out_.push_back(static_cast<std::uint8_t>(0xe0 | v.number));
        } else if (v.number >= 32 && v.number <= 255) {
          out_.push_back(0xf8);
          out_.push_back(static_cast<std::uint8_t>(v.number));
        } else {
          return fail("simple value out of range");
        }
        return {};
      case Value::Kind::Float:
        real(v.real);
        return {};
    }
    return fail("unknown value kind");
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
      out_.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xff) {
      out_.push_back(m | 24);
      put_be(n, 1);
    } else if (n <= 0xffff) {
      out_.push_back(m | 25);
      put_be(n, 2);
    } else if (n <= 0xffffffffULL) {
      out_.push_back(m | 26);
      put_be(n, 4);
    } else {
      out_.push_back(m | 27);
      put_be(n, 8);
    }
  }

  void put_be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // The shortest of half, single and double precision that holds the value exactly.
  void real(double d) {
    if (std::isnan(d)) {
      out_.push_back(0xf9);
      put_be(0x7e00, 2);
      return;
    }
    if (auto h = exact_half(d)) {
      out_.push_back(0xf9);
      put_be(*h, 2);
      return;
    }
    const float f = static_cast<float>(d);
    if (static_cast<double>(f) == d) {
      out_.push_back(0xfa);
      put_be(std::bit_cast<std::uint32_t>(f), 4);
      return;
    }
    out_.push_back(0xfb);
    put_be(std::bit_cast<std::uint64_t>(d), 8);
  }

  static std::optional<std::uint16_t> exact_half(double d) {
    const std::uint16_t sign = std::signbit(d) ? 0x8000 : 0;
    const double a = std::fabs(d);
    if (std::isinf(a)) return static_cast<std::uint16_t>(sign | 0x7c00);
    if (a == 0.0) return sign;
    int e = 0;
    const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    // Normal halves: 2^-14 <= a < 65536 with 11 significant bits.
    if (e >= -13 && e <= 16) {
      const double scaled = std::ldexp(m, 11);  // 1024 .. 2047.x
      if (scaled != std::floor(scaled)) return std::nullopt;
      const auto mant = static_cast<std::uint16_t>(scaled) - 1024;
      const auto exp = static_cast<std::uint16_t>(e - 1 + 15);
      return static_cast<std::uint16_t>(sign | (exp << 10) | mant);
    }
    // Subnormal halves: multiples of 2^-24 below 2^-14.
    if (e < -13 && e >= -23) {
      const double units = std::ldexp(a, 24);
      if (units != std::floor(units)) return std::nullopt;
      return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(units));
    }
    return std::nullopt;
  }

  std::vector<std::uint8_t> out_;
};

}  // namespace

std::expected<ReadResult, CborError> read_item(std::span<const std::uint8_t> input,
                                               std::size_t max_depth) {
  Reader reader(input, max_depth);
  auto v = reader.item(0);
  if (!v) return std::unexpected(v.error());
  return ReadResult{std::move(*v), reader.position()};
}

std::expected<std::vector<std::uint8_t>, CborError> write_item(const Value& value) {
  Writer w;
  VK_TRY(w.item(value));
  return w.take();
}

}  // namespace vk::codec::cbor
