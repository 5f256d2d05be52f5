// Reader rules: accepted forms, error texts, bounds on nesting and on memory.
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vk/codec/msgpack.hpp"
#include "vk/test/temp_dir.hpp"

namespace {

using vk::codec::CodecErrorKind;
using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;
using vk::test::from_hex;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEofMarker = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* kEofData = "IO error while reading data: failed to fill whole buffer";
constexpr const char* kEofLength = "IO error while reading data: unexpected end of file";

// A small record shaped like the vault's records: a required integer, a defaulted integer, an
// optional text that the array form still requires, a defaulted list, and a nested record.
struct Inner {
  std::array<std::uint8_t, 32> key{};
  Bytes blob;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::uint8_t version = 0;
  std::uint32_t count = 5;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  bool operator==(const Sample&) const = default;
};

constexpr FieldSpec kInnerFields[] = {{"key", Presence::Required}, {"blob", Presence::Required}};
constexpr RecordSpec kInnerSpec{"Inner", kInnerFields};
constexpr FieldSpec kSampleFields[] = {{"version", Presence::Required},
                                       {"count", Presence::Defaulted},
                                       {"label", Presence::Optional},
                                       {"tags", Presence::Defaulted},
                                       {"inner", Presence::Defaulted}};
constexpr RecordSpec kSampleSpec{"Sample", kSampleFields};

#define TRY(expr)                                  \
  do {                                             \
    auto _st = (expr);                             \
    if (!_st) return std::unexpected(_st.error()); \
  } while (0)

Result<void> read_inner(Reader& r, Inner& out) {
  return r.read_record(kInnerSpec, [&](Reader& fr, std::size_t i) -> Result<void> {
    if (i == 0) return fr.read_fixed32(out.key);
    return fr.read_bytes(out.blob);
  });
}

Result<Sample> read_sample(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Sample s;
  auto st = r.read_record(kSampleSpec, [&](Reader& fr, std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        auto v = fr.read_u8();
        if (!v) return std::unexpected(v.error());
        s.version = *v;
        return {};
      }
      case 1: {
        auto v = fr.read_u32();
        if (!v) return std::unexpected(v.error());
        s.count = *v;
        return {};
      }
      case 2: {
        auto nil = fr.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          s.label.reset();
          return {};
        }
        std::string text;
        TRY(fr.read_text(text));
        s.label = std::move(text);
        return {};
      }
      case 3:
        return vk::codec::read_list(fr, s.tags,
                                    [](Reader& er, std::string& t) { return er.read_text(t); });
      default: {
        auto nil = fr.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          s.inner.reset();
          return {};
        }
        Inner inner;
        TRY(read_inner(fr, inner));
        s.inner = std::move(inner);
        return {};
      }
    }
  });
  if (!st) return std::unexpected(st.error());
  return s;
}

Result<Sample> read_sample_hex(const std::string& hex) {
  const Bytes b = from_hex(hex);
  return read_sample(b);
}

Sample full_sample() {
  Sample s;
  s.version = 1;
  s.count = 70000;
  s.label = "hello";
  s.tags = {"a", "bb"};
  Inner in;
  for (std::size_t i = 0; i < 32; ++i) in.key[i] = static_cast<std::uint8_t>(i * 9);
  in.blob = {0, 200, 7};
  s.inner = in;
  return s;
}

void write_inner(Writer& w, const Inner& in) {
  w.map_header(2);
  w.key("key");
  w.fixed32(in.key);
  w.key("blob");
  w.bytes(in.blob);
}

Bytes write_sample(const Sample& s) {
  Writer w;
  w.map_header(5);
  w.key("version");
  w.u64(s.version);
  w.key("count");
  w.u64(s.count);
  w.key("label");
  if (s.label) {
    w.text(*s.label);
  } else {
    w.nil();
  }
  w.key("tags");
  w.array_header(s.tags.size());
  for (const auto& t : s.tags) w.text(t);
  w.key("inner");
  if (s.inner) {
    write_inner(w, *s.inner);
  } else {
    w.nil();
  }
  return *w.finish();
}

std::string error_of(const Result<Sample>& r) {
  return r ? std::string("<ok>") : r.error().text;
}

// ---- Records ----------------------------------------------------------------------------------

TEST(MsgpackRecord, MapArrayAndIntegerKeyFormsReadTheSameRecord) {
  const Sample expected = full_sample();
  const Bytes named = write_sample(expected);

  // The same fields as an array, in declaration order.
  Writer a;
  a.array_header(5);
  a.u64(1);
  a.u64(70000);
  a.text("hello");
  a.array_header(2);
  a.text("a");
  a.text("bb");
  a.array_header(2);
  a.fixed32(expected.inner->key);
  a.bytes(expected.inner->blob);
  const Bytes array_form = *a.finish();

  // Integer keys, shuffled, with the nested record's blob given as bin.
  Writer k;
  k.map_header(5);
  k.u64(4);
  k.map_header(2);
  k.u64(1);
  const Bytes blob_as_bin = from_hex("c40300c807");
  const Bytes tail = *k.finish();
  Bytes int_keys = tail;
  int_keys.insert(int_keys.end(), blob_as_bin.begin(), blob_as_bin.end());
  Writer k2;
  k2.u64(0);
  k2.fixed32(expected.inner->key);
  k2.u64(3);
  k2.array_header(2);
  k2.text("a");
  k2.text("bb");
  k2.u64(0);
  k2.u64(1);
  k2.u64(2);
  k2.text("hello");
  k2.u64(1);
  k2.u64(70000);
  const Bytes rest = *k2.finish();
  int_keys.insert(int_keys.end(), rest.begin(), rest.end());

  for (const Bytes* input : std::initializer_list<const Bytes*>{&named, &array_form, &int_keys}) {
    auto got = read_sample(*input);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, expected);
  }
}

TEST(MsgpackRecord, MissingKeysTakeDefaultsOrFail) {
  // Only the required field: defaults stay, optional is absent.
  auto only_version = read_sample_hex("81a776657273696f6e01");
  ASSERT_TRUE(only_version.has_value());
  EXPECT_EQ(only_version->count, 5u);
  EXPECT_FALSE(only_version->label.has_value());
  EXPECT_TRUE(only_version->tags.empty());

  EXPECT_EQ(error_of(read_sample_hex("80")), "missing field `version`");
  // A nested record reports its own first missing field.
  EXPECT_EQ(error_of(read_sample_hex("82a776657273696f6e01a5696e6e657281a3626c6f6290")),
            "missing field `key`");
}

TEST(MsgpackRecord, UnknownKeysAreSkippedWithTheirWholeValue) {
  // {"zz": {"deep": [1, [2, {"x": "y"}], 1.5, nil, true, ext]}, 9: "ignored", version: 3}
  const std::string unknown_value =
      "81a46465657096"      // map1 "deep": array of 6
      "01"                  // 1
      "920281a178a179"      // [2, {"x":"y"}]
      "cb3ff8000000000000"  // 1.5
      "c0c3"                // nil, true
      "d40107";             // fixext1
  auto got =
      read_sample_hex("83a27a7a" + unknown_value + "09a769676e6f726564" + "a776657273696f6e03");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->version, 3);

  // The value of an unknown key must itself be complete.
  EXPECT_EQ(error_of(read_sample_hex("82a27a7a92c0")), kEofMarker);
  EXPECT_EQ(error_of(read_sample_hex("82a27a7ada0005ab")), kEofLength);
}

TEST(MsgpackRecord, KeyAndFieldFaults) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      // duplicate by name, and by name then position
      {"82a776657273696f6e01a776657273696f6e02", "duplicate field `version`"},
      {"82a776657273696f6e0100 02", "duplicate field `version`"},
      // keys of kinds that cannot name a field
      {"81c001", "invalid type: unit value, expected field identifier"},
      {"81c301", "invalid type: boolean, expected field identifier"},
      {"81ff01", "invalid type: integer, expected field identifier"},
      {"81d00101", "invalid type: integer, expected field identifier"},
      {"81cb3ff000000000000001", "invalid type: floating point, expected field identifier"},
      {"819001", "invalid type: sequence, expected field identifier"},
      {"818001", "invalid type: map, expected field identifier"},
      {"81c101", "wrong msgpack marker Reserved"},
      // top-level kinds that are not a record
      {"05", "invalid type: integer, expected struct Sample"},
      {"c0", "invalid type: unit value, expected struct Sample"},
      {"a3616263", "invalid type: string, expected struct Sample"},
      {"c1", "wrong msgpack marker Reserved"},
      {"", kEofMarker},
      // values of the wrong kind or range
      {"81a776657273696f6ecd0100", "invalid value: integer in field `version`, expected u8"},
      {"81a776657273696f6eff", "invalid value: integer in field `version`, expected u8"},
      {"81a776657273696f6ea131", "invalid type: string, expected u8"},
      {"81a776657273696f6ec3", "invalid type: boolean, expected u8"},
      {"81a776657273696f6ec0", "invalid type: unit value, expected u8"},
      {"82a776657273696f6e01a5636f756e74cf0000000100000000",
       "invalid value: integer in field `count`, expected u32"},
      {"82a776657273696f6e01a47461677381", "invalid type: map, expected a sequence"},
      {"82a776657273696f6e01a474616773c0", "invalid type: unit value, expected a sequence"},
      {"82a776657273696f6e01a5696e6e657205", "invalid type: integer, expected struct Inner"},
      {"82a776657273696f6e01a56c6162656ca2c328",
       "string found to be invalid utf8: "
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"82a776657273696f6e01a56c6162656cc402c328",
       "invalid value: byte array in field `label`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    EXPECT_EQ(error_of(read_sample_hex(hex)), c.text) << c.hex;
  }
}

TEST(MsgpackRecord, IntegerKeyAtOrAboveFieldCountIsIgnored) {
  auto got = read_sample_hex(
      "830a01"
      "05c0"
      "00"
      "07");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->version, 7);
}

TEST(MsgpackRecord, ArrayFormLengthRules) {
  // Field 2 (optional without a default) must be present in the array form; 3 and 4 may not.
  auto three = read_sample_hex("930102c0");
  ASSERT_TRUE(three.has_value()) << three.error().text;
  EXPECT_EQ(three->count, 2u);

  EXPECT_EQ(error_of(read_sample_hex("90")),
            "invalid length 0, expected struct Sample with 5 elements");
  EXPECT_EQ(error_of(read_sample_hex("920102")),
            "invalid length 2, expected struct Sample with 5 elements");
  EXPECT_EQ(error_of(read_sample_hex("960102c090c0c0")), "array had incorrect length, expected 5");
  // A bin is read as the array of its bytes: fields 0 and 1 are small integers, field 2 is not
  // a text.
  EXPECT_EQ(error_of(read_sample_hex("c403010203")), "invalid type: integer, expected a string");
  auto bin_two = read_sample_hex("c402010c");
  EXPECT_EQ(error_of(bin_two), "invalid length 2, expected struct Sample with 5 elements");
}

TEST(MsgpackRecord, CutOffInputFailsWithEndOfInputAtEveryLength) {
  const Bytes full = write_sample(full_sample());
  ASSERT_TRUE(read_sample(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto got = read_sample(std::span<const std::uint8_t>(full.data(), n));
    ASSERT_FALSE(got.has_value()) << n;
    const auto kind = got.error().kind;
    EXPECT_TRUE(kind == CodecErrorKind::EndOfInputMarker ||
                kind == CodecErrorKind::EndOfInputData || kind == CodecErrorKind::UnexpectedEof)
        << n << ": " << got.error().text;
  }
  // Bytes after the record are never examined.
  Bytes trailing = full;
  trailing.push_back(0xc1);
  EXPECT_TRUE(read_sample(trailing).has_value());
}

// ---- Values -----------------------------------------------------------------------------------

TEST(MsgpackValues, UnsignedIntegersAcceptEveryFormThatFits) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  };
  const Case ok[] = {{"7f", 127},
                     {"cc80", 128},
                     {"cd0100", 256},
                     {"ce00010000", 65536},
                     {"d005", 5},
                     {"d10100", 256},
                     {"d200000001", 1},
                     {"d37fffffffffffffff", 0x7fffffffffffffffULL},
                     {"cfffffffffffffffff", UINT64_MAX}};
  for (const auto& c : ok) {
    const Bytes b = from_hex(c.hex);
    Reader r(b);
    auto v = r.read_u64();
    ASSERT_TRUE(v.has_value()) << c.hex;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
  const Bytes neg = from_hex("d0ff");
  Reader rn(neg);
  EXPECT_EQ(rn.read_u64().error().text, "invalid value: integer, expected u64");
  const Bytes flt = from_hex("ca3f800000");
  Reader rf(flt);
  EXPECT_EQ(rf.read_u16().error().text, "invalid type: floating point, expected u16");
  const Bytes big = from_hex("cd0100");
  Reader rb(big);
  EXPECT_EQ(rb.read_u8().error().text, "invalid value: integer, expected u8");
}

TEST(MsgpackValues, BooleansAcceptOnlyTheirTwoMarkers) {
  const Bytes t = from_hex("c3c2");
  Reader r(t);
  EXPECT_TRUE(*r.read_bool());
  EXPECT_FALSE(*r.read_bool());
  const Bytes one = from_hex("01");
  Reader r1(one);
  EXPECT_EQ(r1.read_bool().error().text, "invalid type: integer, expected a boolean");
}

TEST(MsgpackValues, ByteStringsFromArrayBinOrString) {
  struct Case {
    const char* hex;
    Bytes expected;
  };
  const Case ok[] = {{"94007fcc80ccff", {0x00, 0x7f, 0x80, 0xff}},
                     {"c40400017f80", {0x00, 0x01, 0x7f, 0x80}},
                     {"a26869", {'h', 'i'}},
                     {"90", {}},
                     {"92d00acd00ff", {10, 255}}};
  for (const auto& c : ok) {
    const Bytes b = from_hex(c.hex);
    Reader r(b);
    Bytes out{9, 9};
    ASSERT_TRUE(r.read_bytes(out).has_value()) << c.hex;
    EXPECT_EQ(out, c.expected);
    Reader rs(b);
    auto secret = rs.read_secret_bytes();
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(Bytes(secret->bytes().begin(), secret->bytes().end()), c.expected);
  }
  struct Bad {
    const char* hex;
    const char* text;
  };
  const Bad bad[] = {{"92 01 cd0100", "invalid value: integer, expected u8"},
                     {"92 01 ff", "invalid value: integer, expected u8"},
                     {"81 01 02", "invalid type: map, expected a sequence"},
                     {"c0", "invalid type: unit value, expected a sequence"},
                     {"92 01 a0", "invalid type: string, expected u8"}};
  for (const auto& c : bad) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    const Bytes b = from_hex(hex);
    Reader r(b);
    Bytes out;
    auto st = r.read_bytes(out);
    ASSERT_FALSE(st.has_value()) << c.hex;
    EXPECT_EQ(st.error().text, c.text);
  }
}

TEST(MsgpackValues, FixedValuesNeedExactlyThirtyTwoElements) {
  Writer w;
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xe0 + i % 32);
  w.fixed32(key);
  const Bytes arr = *w.finish();
  Bytes bin = from_hex("c420");
  bin.insert(bin.end(), key.begin(), key.end());
  for (const Bytes* input : std::initializer_list<const Bytes*>{&arr, &bin}) {
    Reader r(*input);
    auto secret = r.read_secret_fixed32();
    ASSERT_TRUE(secret.has_value());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), secret->data()));
  }
  struct Bad {
    std::string hex;
    const char* text;
  };
  const Bad bad[] = {
      {"dc001f" + std::string(62, '0'), "invalid length 31, expected an array of length 32"},
      {"dc0021" + std::string(66, '0'), "invalid length 33, expected an array of length 32"},
      {"c41f" + std::string(62, '0'), "invalid length 31, expected an array of length 32"},
      {"a0", "invalid type: string, expected an array of length 32"},
  };
  for (const auto& c : bad) {
    const Bytes b = from_hex(c.hex);
    Reader r(b);
    std::array<std::uint8_t, 32> out{};
    auto st = r.read_fixed32(out);
    ASSERT_FALSE(st.has_value()) << c.hex;
    EXPECT_EQ(st.error().text, c.text);
  }
}

constexpr std::string_view kModes[] = {"localOnly", "cloud"};

TEST(MsgpackValues, VariantsByNameIndexOrWrapperMap) {
  struct Case {
    const char* hex;
    std::size_t index;
  };
  const Case ok[] = {{"a5636c6f7564", 1}, {"c405636c6f7564", 1},           {"00", 0},
                     {"01", 1},           {"81a96c6f63616c4f6e6c79c0", 0}, {"8101c0", 1}};
  for (const auto& c : ok) {
    const Bytes b = from_hex(c.hex);
    Reader r(b);
    auto v = r.read_variant("BackupModeV1", kModes);
    ASSERT_TRUE(v.has_value()) << c.hex << ": " << v.error().text;
    EXPECT_EQ(*v, c.index);
    EXPECT_EQ(r.remaining(), 0u);
  }
  struct Bad {
    const char* hex;
    const char* text;
  };
  const Bad bad[] = {
      {"02", "invalid value: integer, expected variant index 0 <= i < 2"},
      {"cf0000000100000000", "numeric cast found out of range"},
      {"82a5636c6f7564c0a5636c6f7564c0", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"81a5636c6f756401", "wrong msgpack marker FixPos"},
      {"81a5636c6f756490", "wrong msgpack marker FixArray"},
      {"91a5636c6f7564", "invalid type: sequence, expected enum BackupModeV1"},
      {"c3", "invalid type: boolean, expected enum BackupModeV1"},
      {"a5436c6f7564", "unknown variant (string), expected `localOnly` or `cloud`"},
  };
  for (const auto& c : bad) {
    const Bytes b = from_hex(c.hex);
    Reader r(b);
    auto v = r.read_variant("BackupModeV1", kModes);
    ASSERT_FALSE(v.has_value()) << c.hex;
    EXPECT_EQ(v.error().text, c.text);
  }
}

// Decoded bytes are vault secrets: no error text may repeat them.
TEST(MsgpackValues, ErrorTextsNameTheKindAndFieldNeverTheContent) {
  static constexpr FieldSpec fields[] = {{"mode", Presence::Required},
                                         {"small", Presence::Required}};
  static constexpr RecordSpec layout{"Holder", fields};
  auto run = [&](const Bytes& b) {
    Reader r(b);
    return r.read_record(layout, [&](Reader& fr, std::size_t i) -> Result<void> {
      if (i == 0) {
        auto v = fr.read_variant("BackupModeV1", kModes);
        if (!v) return std::unexpected(v.error());
        return {};
      }
      auto v = fr.read_u8();
      if (!v) return std::unexpected(v.error());
      return {};
    });
  };
  Writer w;
  w.map_header(1);
  w.key("mode");
  w.text("hunter2-secret");
  auto e1 = run(*w.finish());
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().text,
            "unknown variant (string in field `mode`), expected `localOnly` or `cloud`");

  Writer w2;
  w2.map_header(1);
  w2.key("small");
  w2.u64(987654);
  auto e2 = run(*w2.finish());
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().text, "invalid value: integer in field `small`, expected u8");
  EXPECT_EQ(e2.error().text.find("987654"), std::string::npos);
}

// ---- Bounds -----------------------------------------------------------------------------------

Bytes nested_arrays(std::size_t depth) {
  Bytes b(depth, 0x91);
  b.push_back(0x00);
  return b;
}

TEST(MsgpackBounds, NestingBudgetIs1024Levels) {
  const Bytes at_limit = nested_arrays(1024);
  Reader ok(at_limit);
  EXPECT_TRUE(ok.skip_value().has_value());
  EXPECT_EQ(ok.remaining(), 0u);
  EXPECT_EQ(ok.depth_left(), vk::codec::kDepthBudget);

  const Bytes above = nested_arrays(1025);
  Reader bad(above);
  auto st = bad.skip_value();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "depth limit exceeded");

  // A record's own map takes the first level: an unknown key may nest 1023 more, not 1024.
  auto with_unknown = [](std::size_t depth) {
    Bytes b = from_hex("82a776657273696f6e01a178");
    const Bytes nest = nested_arrays(depth);
    b.insert(b.end(), nest.begin(), nest.end());
    return b;
  };
  EXPECT_TRUE(read_sample(with_unknown(1023)).has_value());
  EXPECT_EQ(error_of(read_sample(with_unknown(1024))), "depth limit exceeded");
}

// Counts what a list reader asks to reserve, so the test sees the cap without a big allocation.
struct ReserveSpy {
  using value_type = std::uint64_t;
  std::vector<std::uint64_t> items;
  std::size_t largest_reserve = 0;
  void reserve(std::size_t n) {
    largest_reserve = std::max(largest_reserve, n);
    items.reserve(n);
  }
  std::size_t size() const { return items.size(); }
  void emplace_back() { items.emplace_back(); }
  std::uint64_t& back() { return items.back(); }
  void pop_back() { items.pop_back(); }
};

TEST(MsgpackBounds, HostileDeclaredLengthsNeverDriveAllocation) {
  // Array of 4294967295 elements, three present.
  const Bytes huge_list = from_hex("ddffffffff010203");
  ReserveSpy spy;
  Reader r(huge_list);
  auto st = vk::codec::read_list(r, spy, [](Reader& er, std::uint64_t& v) -> Result<void> {
    auto x = er.read_u64();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, kEofMarker);
  EXPECT_LE(spy.largest_reserve * sizeof(std::uint64_t), vk::codec::kReserveCapBytes);
  EXPECT_EQ(spy.items.size(), 3u);

  // The same header as a byte string.
  Reader rb(huge_list);
  vk::memory::SecureBytes bytes;
  auto sb = rb.read_bytes(bytes);
  ASSERT_FALSE(sb.has_value());
  EXPECT_EQ(sb.error().text, kEofMarker);
  EXPECT_LE(bytes.capacity(), vk::codec::kReserveCapBytes);

  // Declared string, bin and extension lengths beyond the input fail before anything is read.
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"dbffffffff41", kEofLength}, {"c6ffffffff41", kEofLength}, {"c9ffffffff0141", kEofLength},
      {"c9ffffffff", kEofData},     {"cd01", kEofData},           {"d8010203", kEofData},
      {"df ffffffff", kEofMarker}};
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    const Bytes b = from_hex(hex);
    Reader rs(b);
    auto e = rs.skip_value();
    ASSERT_FALSE(e.has_value()) << c.hex;
    EXPECT_EQ(e.error().text, c.text) << c.hex;
  }
  const Bytes long_text = from_hex("dbffffffff41");
  Reader rt(long_text);
  std::string text;
  EXPECT_EQ(rt.read_text(text).error().text, kEofLength);
}

TEST(MsgpackBounds, BinInPlaceOfAListIsReadAsItsBytes) {
  const Bytes b = from_hex("c403010280");
  Reader r(b);
  std::vector<std::uint32_t> out;
  auto st = vk::codec::read_list(r, out, [](Reader& er, std::uint32_t& v) -> Result<void> {
    auto x = er.read_u32();
    if (!x) return std::unexpected(x.error());
    v = *x;
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 128}));
  EXPECT_EQ(r.remaining(), 0u);
}

// msgpack-cxx builds arbitrary documents (floats, signed integers, extensions, deep nesting);
// skipping one must consume exactly its bytes, and every cut-off copy must fail cleanly.
void build_random(std::mt19937& rng, msgpack::packer<msgpack::sbuffer>& pk, int depth) {
  const int choice = static_cast<int>(rng() % (depth > 6 ? 9 : 11));
  switch (choice) {
    case 0:
      pk.pack_nil();
      break;
    case 1:
      pk.pack(static_cast<bool>(rng() & 1));
      break;
    case 2:
      pk.pack(static_cast<std::uint64_t>(rng()) << (rng() % 40));
      break;
    case 3:
      pk.pack(-static_cast<std::int64_t>(rng() % 100000));
      break;
    case 4:
      pk.pack(static_cast<double>(rng()) / 7.0);
      break;
    case 5:
      pk.pack(static_cast<float>(rng() % 1000) / 3.0f);
      break;
    case 6:
      pk.pack(std::string(rng() % 300, 's'));
      break;
    case 7: {
      const std::size_t n = rng() % 40;
      std::string data(n, 'b');
      pk.pack_bin(static_cast<std::uint32_t>(n));
      pk.pack_bin_body(data.data(), static_cast<std::uint32_t>(n));
      break;
    }
    case 8: {
      const std::size_t n = std::size_t{1} << (rng() % 6);  // fixext sizes and beyond
      std::string data(n == 32 ? 3 : n, 'e');
      pk.pack_ext(data.size(), 5);
      pk.pack_ext_body(data.data(), static_cast<std::uint32_t>(data.size()));
      break;
    }
    case 9: {
      const std::uint32_t n = rng() % 20;
      pk.pack_array(n);
      for (std::uint32_t i = 0; i < n; ++i) build_random(rng, pk, depth + 1);
      break;
    }
    default: {
      const std::uint32_t n = rng() % 18;
      pk.pack_map(n);
      for (std::uint32_t i = 0; i < 2 * n; ++i) build_random(rng, pk, depth + 1);
      break;
    }
  }
}

TEST(MsgpackBounds, SkipMatchesIndependentEncoderOnRandomDocuments) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    build_random(rng, pk, 0);
    const Bytes doc(buf.data(), buf.data() + buf.size());
    Reader r(doc);
    auto st = r.skip_value();
    ASSERT_TRUE(st.has_value()) << round << ": " << st.error().text;
    ASSERT_EQ(r.remaining(), 0u) << round;
    if (doc.size() > 1) {
      const std::size_t cut = rng() % (doc.size() - 1) + 1;
      Reader rc(std::span<const std::uint8_t>(doc.data(), doc.size() - cut));
      auto e = rc.skip_value();
      ASSERT_FALSE(e.has_value()) << round;
    }
  }
}

}  // namespace

namespace vk::codec {
namespace {

TEST(MsgpackReaderStrict, UnknownKeysAreRefusedOnlyWhenAsked) {
  static constexpr FieldSpec kFields[] = {{"a"}, {"b", Presence::Defaulted}};
  static constexpr RecordSpec kSpec{"Pair", kFields};
  const auto doc = [](auto write_extra) {
    Writer w;
    w.map_header(2);
    w.key("a");
    w.u64(1);
    write_extra(w);
    return *w.finish();
  };
  const auto named = doc([](Writer& w) { w.key("zzz"); w.array_header(1); w.nil(); });
  const auto indexed = doc([](Writer& w) { w.u64(2); w.nil(); });
  for (const auto& bytes : {named, indexed}) {
    Reader lenient(bytes);
    EXPECT_TRUE(lenient.read_record(kSpec, [](Reader& f, std::size_t) { return f.skip_value(); }));
  }
  Reader strict(named);
  auto e = strict.read_record(kSpec, [](Reader& f, std::size_t) { return f.skip_value(); }, UnknownFields::Refuse);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "unknown field `zzz`, expected `a` or `b`");
  Reader strict_index(indexed);
  auto i = strict_index.read_record(kSpec, [](Reader& f, std::size_t) { return f.skip_value(); },
                                    UnknownFields::Refuse);
  ASSERT_FALSE(i);
  EXPECT_NE(i.error().text.find("field index 0 <= i < 2"), std::string::npos);
}

}  // namespace
}  // namespace vk::codec
