#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vk/app/entry_secrets.hpp"

namespace vk::app {
namespace {

using vk::auth::CustomFieldKind;
using vk::auth::SecretText;
using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

Bytes build(const std::function<void(Writer&)>& fn) {
  Writer w;
  fn(w);
  auto out = w.finish();
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(std::string_view text) {
  return build([&](Writer& w) { w.text(text); });
}

TEST(EntrySecretsTest, EmptyRecordHasItsExactBytesAndReadsBack) {
  EntrySecretsV1 secrets;
  secrets.password = SecretText("pw");
  auto encoded = encode_entry_secrets(secrets);
  ASSERT_TRUE(encoded);
  const Bytes expected = concat({{0x84},
                                 str("password"),
                                 str("pw"),
                                 str("notes"),
                                 {0xc0},
                                 str("custom_fields"),
                                 {0x90},
                                 str("password_history"),
                                 {0x90}});
  EXPECT_EQ(Bytes(encoded->bytes().begin(), encoded->bytes().end()), expected);
  // The key "password" is the fixstr a8 followed by its letters.
  EXPECT_EQ(str("password")[0], 0xa8);
  EXPECT_EQ(str("password_history")[0], 0xb0);

  auto decoded = decode_entry_secrets(encoded->bytes());
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, secrets);
  EXPECT_FALSE(decoded->notes.has_value());
}

TEST(EntrySecretsTest, FullRecordRoundTripsAndTextKindCarriesNoKindKey) {
  EntrySecretsV1 secrets;
  secrets.password = SecretText("hunter2");
  secrets.notes = SecretText("a note");
  secrets.custom_fields.push_back(
      {SecretText("pin"), SecretText("1234"), true, CustomFieldKind::password});
  secrets.custom_fields.push_back(
      {SecretText("label"), SecretText("v"), false, CustomFieldKind::text});
  secrets.password_history.push_back({SecretText("old"), SecretText("2024-01-01T00:00:00Z")});
  auto encoded = encode_entry_secrets(secrets);
  ASSERT_TRUE(encoded);
  auto decoded = decode_entry_secrets(encoded->bytes());
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, secrets);

  // The text-kind field is a 3-entry map: label, value, sensitive, no kind.
  const Bytes text_field = concat(
      {{0x83}, str("label"), str("label"), str("value"), str("v"), str("sensitive"), {0xc2}});
  const auto bytes = encoded->bytes();
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), text_field.begin(), text_field.end()),
            bytes.end());
}

struct DecodeCase {
  std::string name;
  Bytes input;
  std::string error;  // empty: decodes
  std::function<void(const EntrySecretsV1&)> check = [](const EntrySecretsV1&) {};
};

Bytes custom_field_map(const std::function<void(Writer&)>& kind) {
  return build([&](Writer& w) {
    w.map_header(4);
    w.key("label");
    w.text("l");
    w.key("value");
    w.text("v");
    w.key("sensitive");
    w.boolean(false);
    w.key("kind");
    kind(w);
  });
}

// A record whose unknown key "deep" holds `levels` lists, one inside the other.
Bytes nested_unknown_value(std::size_t levels) {
  Bytes out = concat({{0x82}, str("deep")});
  out.insert(out.end(), levels, 0x91);
  return concat({out, {0xc0}, str("password"), str("p")});
}

Bytes secrets_with_field(const Bytes& field) {
  return concat({{0x82}, str("password"), str("p"), str("custom_fields"), {0x91}, field});
}

TEST(EntrySecretsTest, DecodeTable) {
  const std::vector<DecodeCase> cases = {
      {"only password", concat({{0x81}, str("password"), str("p")}), "",
       [](const EntrySecretsV1& s) {
         EXPECT_EQ(s.password.view(), "p");
         EXPECT_FALSE(s.notes);
         EXPECT_TRUE(s.custom_fields.empty());
         EXPECT_TRUE(s.password_history.empty());
       }},
      {"empty map", {0x80}, "missing field `password`"},
      {"array of two", concat({{0x92}, str("p"), {0xc0}}), "",
       [](const EntrySecretsV1& s) { EXPECT_TRUE(s.custom_fields.empty()); }},
      {"array of one", concat({{0x91}, str("p")}),
       "invalid length 1, expected struct EntrySecretsV1 with 4 elements"},
      {"array of five", concat({{0x95}, str("p"), {0xc0, 0x90, 0x90}, str("x")}),
       "array had incorrect length, expected 4"},
      {"password twice", concat({{0x82}, str("password"), str("a"), str("password"), str("b")}),
       "duplicate field `password`"},
      {"index 0 beside password", concat({{0x82}, {0x00}, str("a"), str("password"), str("b")}),
       "duplicate field `password`"},
      {"unknown keys skipped",
       concat({{0x83},
               str("extra"),
               {0x81},
               str("k"),
               {0x92, 0x01, 0x02},
               {0x09},
               {0xc3},
               str("password"),
               str("p")}),
       "", [](const EntrySecretsV1& s) { EXPECT_EQ(s.password.view(), "p"); }},
      {"bytes after the record ignored", concat({{0x81}, str("password"), str("p"), {0xc1, 0xff}}),
       ""},
      {"kind 6 is address", secrets_with_field(custom_field_map([](Writer& w) { w.u64(6); })), "",
       [](const EntrySecretsV1& s) {
         ASSERT_EQ(s.custom_fields.size(), 1u);
         EXPECT_EQ(s.custom_fields[0].kind, CustomFieldKind::address);
       }},
      {"kind text reads as text",
       secrets_with_field(custom_field_map([](Writer& w) { w.text("text"); })), "",
       [](const EntrySecretsV1& s) { EXPECT_EQ(s.custom_fields[0].kind, CustomFieldKind::text); }},
      {"kind 0 reads as text", secrets_with_field(custom_field_map([](Writer& w) { w.u64(0); })),
       "",
       [](const EntrySecretsV1& s) { EXPECT_EQ(s.custom_fields[0].kind, CustomFieldKind::text); }},
      {"kind 7 refused", secrets_with_field(custom_field_map([](Writer& w) { w.u64(7); })),
       "expected variant index 0 <= i < 7"},
      {"unknown kind name",
       secrets_with_field(custom_field_map([](Writer& w) { w.text("secretish"); })),
       "unknown variant"},
      {"history item without replaced_at",
       concat({{0x82},
               str("password"),
               str("p"),
               str("password_history"),
               {0x91, 0x81},
               str("password"),
               str("old")}),
       "missing field `replaced_at`"},
      {"nil list refused",
       concat({{0x82}, str("password"), str("p"), str("custom_fields"), {0xc0}}),
       "expected a sequence"},
      {"empty input", {}, "IO error while reading marker"},
      // The record is the first level: 1,022 lists inside it reach 1,023 levels.
      {"nesting of 1,023 levels", nested_unknown_value(1022), "",
       [](const EntrySecretsV1& s) { EXPECT_EQ(s.password.view(), "p"); }},
      {"nesting of 1,024 levels", nested_unknown_value(1023), "depth limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_entry_secrets(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text;
      c.check(*decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().text.find(c.error), std::string::npos) << decoded.error().text;
    }
  }
}

TEST(EntrySecretsTest, WipeClearsEveryTextAndResetsSensitive) {
  EntrySecretsV1 secrets;
  secrets.password = SecretText("a-long-password-beyond-the-inline-buffer");
  secrets.notes = SecretText("notes");
  secrets.custom_fields.push_back({SecretText("l"), SecretText("v"), true, CustomFieldKind::url});
  secrets.wipe();
  EXPECT_TRUE(secrets.password.empty());
  EXPECT_FALSE(secrets.notes.has_value());
  EXPECT_TRUE(secrets.custom_fields.empty());
  EXPECT_TRUE(secrets.password_history.empty());
}

}  // namespace
}  // namespace vk::app
