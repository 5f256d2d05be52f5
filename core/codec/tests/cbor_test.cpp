#include "vk/codec/cbor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cbor = vk::codec::cbor;
using cbor::Value;

namespace {

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// RFC 8949 appendix A items that are already in preferred serialization: each reads whole and
// writes back to the same bytes.
TEST(Cbor, PreferredExamplesRoundTrip) {
  const char* cases[] = {
      "00", "01", "17", "1818", "1903e8", "1a000f4240", "1b000000e8d4a51000",
      "1bffffffffffffffff", "3bffffffffffffffff", "20", "3863", "3903e7",
      "f90000", "f98000", "f93c00", "fb3ff199999999999a", "f93e00", "f97bff", "fa47c35000",
      "fa7f7fffff", "fb7e37e43c8800759c", "f90001", "f90400", "f9c400", "fbc010666666666666",
      "f97c00", "f97e00", "f9fc00", "f4", "f5", "f6", "f7", "f0", "f8ff",
      "c074323031332d30332d32315432303a30343a30305a", "c11a514b67b0", "d74401020304",
      "d818456449455446", "40", "4401020304", "60", "6161", "6449455446", "62225c", "62c3bc",
      "63e6b0b4", "64f0908591", "80", "83010203", "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819", "a0", "a201020304",
      "a26161016162820203", "826161a161626163", "a56161614161626142616361436164614461656145",
      // Repeated keys and keys out of order stay as they came.
      "a201000100", "a30a0009000300"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const auto bytes = unhex(c);
    auto r = cbor::read_item(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->consumed, bytes.size());
    auto w = cbor::write_item(r->value);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(hex(*w), c);
  }
}

TEST(Cbor, NonPreferredFormsReadAsTheirPreferredForm) {
  struct Case {
    const char* wire;
    const char* preferred;
  };
  const Case cases[] = {
      {"5f42010243030405ff", "450102030405"},
      {"7f657374726561646d696e67ff", "6973747265616d696e67"},
      {"9fff", "80"},
      {"9f018202039f0405ffff", "8301820203820405"},
      {"bf61610161629f0203ffff", "a26161016162820203"},
      {"1800", "00"},
      {"190017", "17"},
      {"1b0000000000000001", "01"},
      {"fa3fc00000", "f93e00"},
      {"fb3ff8000000000000", "f93e00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto r = cbor::read_item(unhex(c.wire));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(hex(*cbor::write_item(r->value)), c.preferred);
  }
}

TEST(Cbor, IntegersSpanTheWholeRange) {
  auto lowest = cbor::read_item(unhex("3bffffffffffffffff"));
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(lowest->value.kind, Value::Kind::Negative);
  EXPECT_EQ(lowest->value.number, 0xffffffffffffffffULL);  // -2^64
  EXPECT_EQ(hex(*cbor::write_item(Value::integer(INT64_MIN))), "3b7fffffffffffffff");
  EXPECT_EQ(hex(*cbor::write_item(Value::integer(-1))), "20");
}

TEST(Cbor, MalformedInputIsRefused) {
  const char* cases[] = {
      "",                    // nothing
      "18",                  // argument cut off
      "1c",                  // reserved additional information
      "ff",                  // stray break
      "5f01ff",              // chunk of another kind
      "5f5fff",              // nested indefinite chunk
      "7f4100ff",            // byte chunk in a text
      "62c328",              // invalid UTF-8
      "7f61c3ff",            // invalid UTF-8 in a chunk
      "9f01",                // unterminated indefinite array
      "bf01ff",              // map missing its value
      "1f", "3f", "df",      // indefinite integers and tags
      "f818",                // two-byte simple value below 32
      "fc",                  // reserved
      "5affffffff00",        // length far beyond the input
      "9bffffffffffffffff",  // array count far beyond the input
      "bbffffffffffffffff",  // map count far beyond the input
      "c0",                  // tag without content
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(cbor::read_item(unhex(c)).has_value());
  }
}

TEST(Cbor, NestingIsBoundedWithTagsCounted) {
  std::vector<std::uint8_t> ok(256, 0x81);
  ok.push_back(0x00);
  EXPECT_TRUE(cbor::read_item(ok).has_value());
  std::vector<std::uint8_t> deep(257, 0x81);
  deep.push_back(0x00);
  EXPECT_FALSE(cbor::read_item(deep).has_value());
  std::vector<std::uint8_t> mixed(200, 0xc0);
  mixed.insert(mixed.end(), 57, 0x81);
  mixed.push_back(0x00);
  EXPECT_FALSE(cbor::read_item(mixed).has_value());
  // Indefinite arrays count the same way.
  std::vector<std::uint8_t> indefinite(257, 0x9f);
  EXPECT_FALSE(cbor::read_item(indefinite).has_value());
}

TEST(Cbor, ReadsOnlyTheFirstItem) {
  auto r = cbor::read_item(unhex("0102"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->consumed, 1u);
}

TEST(Cbor, WriterRefusesWhatTheModelCannotHold) {
  Value tag;
  tag.kind = Value::Kind::Tag;
  EXPECT_FALSE(cbor::write_item(tag).has_value());
  Value simple;
  simple.kind = Value::Kind::Simple;
  simple.number = 25;
  EXPECT_FALSE(cbor::write_item(simple).has_value());
  EXPECT_FALSE(cbor::write_item(Value::text_string("\xc3(")).has_value());
}

}  // namespace
