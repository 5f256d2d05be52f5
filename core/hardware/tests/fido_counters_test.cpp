// The signature-counter store's plain text: what the reader takes as a store and what it treats
// as no store at all, and the writer's exact form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk/hardware/fido_counters.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The version is a parameter so that a case can pair valid JSON with a wrong version byte; the
// text itself starts at the second byte.
Bytes plain(std::string_view json, std::uint8_t version = kFidoCounterStoreVersion) {
  Bytes out{version};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(FidoCounterPlain, ReadsStoresAndRefusesEverythingElse) {
  struct Case {
    Bytes text;
    // No value means the reader must refuse the text. An empty map is different: it is a valid
    // store that holds no counters.
    std::optional<std::map<std::string, std::uint32_t>> expected;
  };
  using M = std::map<std::string, std::uint32_t>;
  // The largest accepted counter is 4294967295, the top of 32 bits, and one more is refused. A
  // number must also be written as an integer, so 1.0 fails although it is whole. A key repeated
  // inside the counters is tolerated, but a second "counters" member is not.
  const std::vector<Case> cases = {
      {plain(R"({"counters":{}})"), M{}},
      {plain(R"({"counters":{"0a":5,"ff":4294967295}})"), M{{"0a", 5}, {"ff", 4294967295u}}},
      {plain(" {\"other\":[1,{}],\"counters\":{\"01\":0}}\n\t "), M{{"01", 0}}},
      {plain(R"({"counters":{"01":1,"01":2}})"), M{{"01", 2}}},  // a repeated key keeps the last
      {{}, std::nullopt},
      {plain(R"({"counters":{}})", 0x02), std::nullopt},
      {plain(R"({"counters":{}})", 0x00), std::nullopt},
      {plain(""), std::nullopt},
      {plain("{}"), std::nullopt},
      {plain(R"({"Counters":{}})"), std::nullopt},
      {plain(R"({"counters":{},"counters":{}})"), std::nullopt},
      {plain(R"({"counters":[]})"), std::nullopt},
      {plain(R"({"counters":null})"), std::nullopt},
      {plain(R"({"counters":{"01":4294967296}})"), std::nullopt},
      {plain(R"({"counters":{"01":-1}})"), std::nullopt},
      {plain(R"({"counters":{"01":1.0}})"), std::nullopt},
      {plain(R"({"counters":{"01":"1"}})"), std::nullopt},
      {plain(R"({"counters":{}} x)"), std::nullopt},
      {plain(R"({"counters":{}}{})"), std::nullopt},
      {plain(R"([{"counters":{}}])"), std::nullopt},
      {plain(R"({"counters":{})"), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown(c.text.begin(), c.text.end());
    auto store = parse_fido_counter_plain(c.text);
    // Stopping here on a mismatch keeps the comparison below from dereferencing an empty
    // expectation.
    ASSERT_EQ(store.has_value(), c.expected.has_value()) << shown;
    if (store) {
      EXPECT_EQ(store->counters, *c.expected) << shown;
    }
  }
}

TEST(FidoCounterPlain, WritesCompactSortedJsonAfterTheVersionByte) {
  FidoCounterStore store;
  // Given out of order on purpose. The map sorts by bytes, so "0a" comes before its own extension
  // "0a0b", and "ff" comes last.
  store.counters = {{"ff", 1}, {"0a", 4294967295u}, {"0a0b", 0}};
  EXPECT_EQ(encode_fido_counter_plain(store),
            plain(R"({"counters":{"0a":4294967295,"0a0b":0,"ff":1}})"));
  EXPECT_EQ(encode_fido_counter_plain(FidoCounterStore{}), plain(R"({"counters":{}})"));
  // A foreign key read from a file is written back escaped, still one valid store.
  store.counters = {{"a\"b\\", 3}};
  // The key holds a quote and a backslash. Written raw, the quote would end the JSON string early
  // and the text would not parse back to the same store.
  auto again = parse_fido_counter_plain(encode_fido_counter_plain(store));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, store);
}

TEST(FidoCounterPlain, KeyIsLowerCaseHexOfTheCredentialId) {
  // Each byte must give two digits, so 0x00 becomes "00" and 0x0f becomes "0f"; dropping a leading
  // zero would let different ids share a key.
  EXPECT_EQ(fido_counter_key(Bytes{0x00, 0xAB, 0x0f, 0xff}), "00ab0fff");
  EXPECT_EQ(fido_counter_key(Bytes{}), "");
}

}  // namespace
}  // namespace vk::hardware
