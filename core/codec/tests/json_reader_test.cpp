#include <gtest/gtest.h>

#include <string>

#include "vk/codec/json.hpp"

namespace json = vk::codec::json;

namespace {

std::string failure(std::string_view text, unsigned depth = json::kDefaultMaxDepth) {
  auto v = json::parse(text, json::Options{depth});
  return v ? std::string("ok") : v.error().display();
}

TEST(JsonReader, SyntaxFailuresNameLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\n\"a\":\n x}", "expected value at line 3 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n", "ok"},
      {" [1, -2, 3.5e1, \"\\u00e9\\ud83d\\ude00\", true, null] \r\n\t", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;
}

TEST(JsonReader, DepthLimitCountsEveryOpenLevel) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(failure(nested(127)), "ok");
  EXPECT_EQ(failure(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure(nested(3), 2), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = json::parse(
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -0, 7.0, 1e2]");
  ASSERT_TRUE(v);
  const auto& a = v->array;
  EXPECT_EQ(a[0].kind, json::Kind::Unsigned);
  EXPECT_EQ(a[0].unsigned_value, UINT64_MAX);
  EXPECT_EQ(json::describe(a[1]), "floating point `18446744073709551616.0`");
  EXPECT_EQ(json::describe(a[2]), "integer `-9223372036854775808`");
  EXPECT_EQ(a[3].kind, json::Kind::Float);
  EXPECT_EQ(json::describe(a[4]), "floating point `7.0`");
  EXPECT_EQ(json::describe(a[5]), "floating point `100.0`");
}

TEST(JsonReader, StringsUnescapeAndDescribe) {
  auto v = json::parse(R"(["a\"b\\c\n", "\u0041\/"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->array[0].string, "a\"b\\c\n");
  EXPECT_EQ(v->array[1].string, "A/");
  EXPECT_EQ(json::describe(v->array[0]), R"(string "a\"b\\c\n")");
}

TEST(JsonReader, ObjectsKeepRepeatedMembersInOrder) {
  auto v = json::parse(R"({"code":"x","code":"y"})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object.size(), 2u);
  EXPECT_EQ(v->find_last("code")->string, "y");
}

TEST(JsonRecords, FieldRulesAndArrayForm) {
  static constexpr json::FieldSpec kFields[] = {
      {"name", json::FieldType::Text},
      {"count", json::FieldType::Count},
      {"note", json::FieldType::OptionalText},
  };
  auto read = [](std::string_view text, bool array = false) {
    auto v = json::parse(text);
    EXPECT_TRUE(v);
    auto r = json::read_record(*v, kFields, "Thing", array);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(read(R"({"name":"a","count":1,"x":[1],"x":null})"), "ok");
  EXPECT_EQ(read(R"({"name":"a","count":1,"note":null})"), "ok");
  EXPECT_EQ(read(R"({"count":1})"), "missing field `name`");
  EXPECT_EQ(read(R"({"name":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"({"name":"a","name":"a","count":1})"), "duplicate field `name`");
  EXPECT_EQ(read(R"({"name":"a","count":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(R"({"name":"a","count":"7"})"), R"(invalid type: string "7", expected u64)");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected struct Thing");
  EXPECT_EQ(read(R"(["a",1,null])", true), "ok");
  EXPECT_EQ(read(R"(["a",1])", true), "invalid length 2, expected struct Thing with 3 elements");
  EXPECT_EQ(read(R"(["a",1,null])"), "invalid type: sequence, expected struct Thing");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  json::append_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\xc3\xa9/", 14));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9/\"");
}

}  // namespace
