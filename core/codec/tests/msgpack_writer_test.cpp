// Byte forms of the writer: every stored hash and padded size depends on them.
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vk/codec/msgpack.hpp"
#include "vk/test/temp_dir.hpp"

namespace {

using vk::codec::Writer;
using vk::test::from_hex;
using Bytes = std::vector<std::uint8_t>;

template <class F>
Bytes written(F&& f) {
  Writer w;
  f(w);
  auto out = w.finish();
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

TEST(MsgpackWriter, UnsignedIntegersTakeTheSmallestForm) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295ULL, "ceffffffff"},
      {4294967296ULL, "cf0000000100000000"},
      {UINT64_MAX, "cfffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { w.u64(c.value); }), from_hex(c.hex)) << c.value;
  }
}

TEST(MsgpackWriter, ScalarsAndHeaders) {
  EXPECT_EQ(written([](Writer& w) { w.nil(); }), from_hex("c0"));
  EXPECT_EQ(written([](Writer& w) { w.boolean(false); }), from_hex("c2"));
  EXPECT_EQ(written([](Writer& w) { w.boolean(true); }), from_hex("c3"));
  EXPECT_EQ(written([](Writer& w) { w.text(""); }), from_hex("a0"));
  EXPECT_EQ(written([](Writer& w) { w.array_header(0); }), from_hex("90"));
  EXPECT_EQ(written([](Writer& w) { w.array_header(15); }), from_hex("9f"));
  EXPECT_EQ(written([](Writer& w) { w.array_header(16); }), from_hex("dc0010"));
  EXPECT_EQ(written([](Writer& w) { w.array_header(65535); }), from_hex("dcffff"));
  EXPECT_EQ(written([](Writer& w) { w.array_header(65536); }), from_hex("dd00010000"));
  EXPECT_EQ(written([](Writer& w) { w.map_header(3); }), from_hex("83"));
  EXPECT_EQ(written([](Writer& w) { w.map_header(15); }), from_hex("8f"));
  EXPECT_EQ(written([](Writer& w) { w.map_header(16); }), from_hex("de0010"));
  EXPECT_EQ(written([](Writer& w) { w.map_header(45); }), from_hex("de002d"));
  EXPECT_EQ(written([](Writer& w) { w.map_header(49); }), from_hex("de0031"));
}

TEST(MsgpackWriter, StringHeadersAtEachBoundary) {
  struct Case {
    std::size_t length;
    const char* header_hex;
  };
  const Case cases[] = {
      {1, "a1"},       {31, "bf"},        {32, "d920"},          {255, "d9ff"},
      {256, "da0100"}, {65535, "daffff"}, {65536, "db00010000"},
  };
  for (const auto& c : cases) {
    const std::string s(c.length, 'x');
    Bytes expected = from_hex(c.header_hex);
    expected.insert(expected.end(), s.begin(), s.end());
    EXPECT_EQ(written([&](Writer& w) { w.text(s); }), expected) << c.length;
  }
  // A 32-byte key name (the one long name of the login payload) takes str8.
  const Bytes key = written([](Writer& w) { w.key("mobile_challenge_failed_attempts"); });
  ASSERT_EQ(key.size(), 34u);
  EXPECT_EQ(key[0], 0xd9);
  EXPECT_EQ(key[1], 0x20);
}

TEST(MsgpackWriter, ByteStringsAreArraysOfIntegersNeverBin) {
  const Bytes sample = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(written([&](Writer& w) { w.bytes(sample); }), from_hex("94007fcc80ccff"));
  EXPECT_EQ(written([](Writer& w) { w.bytes({}); }), from_hex("90"));
  const Bytes two = {200, 5};
  EXPECT_EQ(written([&](Writer& w) { w.bytes(two); }), from_hex("92ccc805"));

  std::array<std::uint8_t, 32> zeros{};
  Bytes z = written([&](Writer& w) { w.fixed32(zeros); });
  Bytes expected_z = from_hex("dc0020");
  expected_z.resize(35, 0x00);
  EXPECT_EQ(z, expected_z);

  std::array<std::uint8_t, 32> ones;
  ones.fill(0xff);
  Bytes f = written([&](Writer& w) { w.fixed32(ones); });
  ASSERT_EQ(f.size(), 67u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 3), from_hex("dc0020"));
  for (std::size_t i = 3; i < f.size(); i += 2) {
    EXPECT_EQ(f[i], 0xcc);
    EXPECT_EQ(f[i + 1], 0xff);
  }
}

TEST(MsgpackWriter, BinTakesTheSmallestHeader) {
  for (const auto& [n, header] : std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>{
           {0, {0xc4, 0x00}}, {16, {0xc4, 0x10}}, {255, {0xc4, 0xff}}, {256, {0xc5, 0x01, 0x00}},
           {65536, {0xc6, 0x00, 0x01, 0x00, 0x00}}}) {
    Writer w;
    w.bin(std::vector<std::uint8_t>(n, 7));
    auto out = *w.finish();
    ASSERT_EQ(out.size(), header.size() + n);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + header.size()), header) << n;
  }
}

TEST(MsgpackWriter, SecretOutputHoldsExactlyTheEncodedBytes) {
  Writer w;
  w.map_header(1);
  w.key("k");
  w.u64(300);
  auto secret = w.finish_secret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(Bytes(secret->bytes().begin(), secret->bytes().end()), from_hex("81a16bcd012c"));
  EXPECT_EQ(w.size(), 0u);  // the working buffer is gone once the secret copy exists
}

// msgpack-cxx packs unsigned integers, strings and array/map headers in their smallest forms as
// well; agreeing with it over many values guards the boundaries we did not list by hand.
TEST(MsgpackWriter, AgreesWithIndependentPackerOnRandomValues) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 2000; ++round) {
    const int shift = static_cast<int>(rng() % 64);
    const std::uint64_t value = rng() >> shift;
    const std::size_t len = static_cast<std::size_t>(rng() % 70000) >> (rng() % 16);

    msgpack::sbuffer expected;
    msgpack::packer<msgpack::sbuffer> pk(expected);
    pk.pack_uint64(value);
    const std::string s(len, 'q');
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
    pk.pack_array(static_cast<std::uint32_t>(len));
    pk.pack_map(static_cast<std::uint32_t>(len));

    Writer w;
    w.u64(value);
    w.text(s);
    w.array_header(len);
    w.map_header(len);
    auto out = w.finish();
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(*out, Bytes(expected.data(), expected.data() + expected.size()))
        << "value " << value << " length " << len;
  }
}

// An independent reader sees what a record writer meant: a map keyed by name in declaration
// order, byte strings as arrays of small integers (never bin), nil for an absent value.
TEST(MsgpackWriter, IndependentReaderSeesTheRecordShape) {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(250 - i * 7);
  const Bytes blob = {0, 1, 127, 128, 255};
  Writer w;
  w.map_header(4);
  w.key("version");
  w.u64(1);
  w.key("key");
  w.fixed32(key);
  w.key("blob");
  w.bytes(blob);
  w.key("note");
  w.nil();
  const Bytes out = *w.finish();

  msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(out.data()), out.size());
  const msgpack::object& root = handle.get();
  ASSERT_EQ(root.type, msgpack::type::MAP);
  ASSERT_EQ(root.via.map.size, 4u);
  const char* names[] = {"version", "key", "blob", "note"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(root.via.map.ptr[i].key.as<std::string>(), names[i]);
  }
  EXPECT_EQ(root.via.map.ptr[0].val.as<std::uint64_t>(), 1u);
  for (std::uint32_t field : {1u, 2u}) {
    const msgpack::object& v = root.via.map.ptr[field].val;
    ASSERT_EQ(v.type, msgpack::type::ARRAY) << field;
    const Bytes expected = field == 1 ? Bytes(key.begin(), key.end()) : blob;
    ASSERT_EQ(v.via.array.size, expected.size());
    for (std::uint32_t j = 0; j < v.via.array.size; ++j) {
      EXPECT_EQ(v.via.array.ptr[j].type, msgpack::type::POSITIVE_INTEGER);
      EXPECT_EQ(v.via.array.ptr[j].as<unsigned>(), expected[j]);
    }
  }
  EXPECT_TRUE(root.via.map.ptr[3].val.is_nil());
}

}  // namespace
