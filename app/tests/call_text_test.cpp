// The invoke channel's texts: answers written into wiping storage must be the very text the
// page's bridge always got (nlohmann's compact ASCII form), and calls read through the strict
// reader must give the tree the bodies always got.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vk/app/call_text.hpp"

namespace vk::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string library_wire(const ordered_json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string written(const ordered_json& value) {
  vk::memory::SecureString out;
  append_wire_text(out, value);
  return std::string(out.data(), out.size());
}

TEST(CallText, AnswersAreWrittenAsTheLibraryWritesThem) {
  const ordered_json values[] = {
      nullptr,
      true,
      false,
      0,
      -5,
      std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      1.0,
      -0.0,
      0.1,
      1e300,
      "",
      "plain ASCII / with a slash",
      "quote \" backslash \\ controls \b\f\n\r\t \x01\x1f and DEL \x7f",
      "Grüße, \xe2\x80\xa8 line separator, \xf0\x9f\x98\x80 beyond the plane",
      "\xef\xbf\xbf last of the plane and \xf4\x8f\xbf\xbf the last code point",
      "lone continuation \x80 here",
      "cut \xe2\x82 short",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "beyond \xf4\x90\x80\x80 the range",
      "ends cut \xf0\x9f\x98",
      "\xff\xfe",
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::array({1, "two", nullptr, ordered_json::array({ordered_json::object()})}),
      ordered_json{{"zeta", 1}, {"alpha", "é"}, {"key \"quoted\"", ordered_json{{"inner", false}}}},
  };
  for (const auto& value : values) {
    SCOPED_TRACE(library_wire(value));
    EXPECT_EQ(written(value), library_wire(value));
  }
}

TEST(CallText, EnvelopesKeepTheirShape) {
  const ordered_json value{{"password", "S3cret"}, {"n", 2}};
  const auto ok = answer_envelope_text(true, value);
  EXPECT_EQ(std::string(ok.data(), ok.size()), library_wire(ordered_json{{"ok", true}, {"value", value}}));
  const auto failed = answer_envelope_text(false, ordered_json("Command x not found"));
  EXPECT_EQ(std::string(failed.data(), failed.size()),
            library_wire(ordered_json{{"ok", false}, {"error", "Command x not found"}}));
  const auto text = answer_envelope_text(std::string_view("[1,\"a\"]"));
  EXPECT_EQ(std::string(text.data(), text.size()), "{\"ok\":true,\"value\":[1,\"a\"]}");
}

TEST(CallText, CallsReadAsTheLibraryReadsThem) {
  const char* texts[] = {
      R"({"command":"get_entry_password","args":{"id":"e1"}})",
      R"({"command":"x","args":{"n":-3,"u":18446744073709551615,"f":1.5,"e":1e3,"b":true,"z":null}})",
      R"({"command":"x","args":{"text":"a\"b\\c\/d\u00e9\ud83d\ude00\n"}})",
      R"({"command":"x","args":[1,[2,[3]],{}]})",
      " \t\r\n{\"command\":\"x\"} \n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto read = read_call_text(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, json::parse(text));
  }
}

TEST(CallText, RepeatedKeysKeepTheLastValue) {
  const auto read = read_call_text(R"({"command":"a","args":{"p":"first","p":"second"},"command":"b"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["command"], "b");
  EXPECT_EQ((*read)["args"]["p"], "second");
  EXPECT_EQ((*read)["args"].size(), 1u);
}

TEST(CallText, MalformedCallsAreRefused) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string texts[] = {
      "", "{", R"({"command":"x",})", R"({'command':'x'})", R"({"command":"x"} trailing)",
      R"({"n":NaN})", R"({"n":01})", "{\"t\":\"raw\ncontrol\"}", R"({"t":"\ud800"})",
      "{\"t\":\"bad \xff byte\"}", deep,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(read_call_text(text).has_value());
  }
}

}  // namespace
}  // namespace vk::app
