// Entry records: exact bytes, the accepted input forms, error texts and the wipes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/entry_records.hpp"

namespace {

using vk::auth::CustomFieldKind;
using vk::auth::CustomFieldV1;
using vk::auth::PasswordHistoryV1;
using vk::auth::SecretText;
using vk::auth::StegoEntryList;
using vk::auth::StegoEntryV1;
using vk::codec::Reader;
using vk::codec::Result;
using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

// A hand-rolled MessagePack builder, independent of the writer under test, for inputs in forms the
// writer never produces (array form, integer keys, bin, wrappers).
struct Mp {
  // The bytes built so far. Each method appends to them and returns the same object, so calls
  // chain in wire order; nothing checks that a header's count matches what follows it.
  Bytes b;
  Mp& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Counts below 16 fit in the marker itself, so 5 gives 0x85. Larger counts use the 16-bit form
  // with a zero high byte, which limits n to 255.
  Mp& map(std::size_t n) {
    return n < 16 ? raw({0x80 | static_cast<int>(n)}) : raw({0xde, 0, static_cast<int>(n)});
  }
  Mp& arr(std::size_t n) {
    return n < 16 ? raw({0x90 | static_cast<int>(n)})
                  : raw({0xdc, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  }
  // The longer form has a one-byte length, so texts must stay under 256 bytes.
  Mp& str(std::string_view s) {
    if (s.size() < 32) {
      raw({0xa0 | static_cast<int>(s.size())});
    } else {
      raw({0xd9, static_cast<int>(s.size())});
    }
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& bin(std::string_view s) {
    raw({0xc4, static_cast<int>(s.size())});
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Values from 128 up take the full eight-byte form, high byte first, even where a shorter one
  // exists: 300 becomes 0xcf, six zero bytes, 0x01, 0x2c. This gives the reader an integer
  // encoding wider than the value needs.
  Mp& u(std::uint64_t v) {
    if (v < 128) return raw({static_cast<int>(v)});
    raw({0xcf});
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }
  Mp& kv(std::string_view key, std::string_view text) { return str(key).str(text); }
};

// A failed finish is recorded as a test failure and yields empty bytes, so the calling test
// carries on to its own comparison.
Bytes written(const std::function<void(Writer&)>& write) {
  Writer w;
  write(w);
  auto out = w.finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or(Bytes{});
}

// Turns the status and output parameter of the reader into one result, so a half-filled entry is
// dropped on error. It reads a single value and does not check whether bytes remain after it.
Result<StegoEntryV1> read_entry(const Bytes& bytes) {
  Reader r(bytes);
  StegoEntryV1 e;
  auto st = vk::auth::read_stego_entry(r, e);
  if (!st) return std::unexpected(st.error());
  return e;
}

Result<CustomFieldV1> read_field(const Bytes& bytes) {
  Reader r(bytes);
  CustomFieldV1 f;
  auto st = vk::auth::read_custom_field(r, f);
  if (!st) return std::unexpected(st.error());
  return f;
}

// Gives success a text of its own, so input that is wrongly accepted fails the message comparison
// and shows up as "<ok>" in the output.
std::string error_of(const Result<StegoEntryV1>& r) {
  return r ? "<ok>" : r.error().message();
}
std::string error_of(const Result<CustomFieldV1>& r) {
  return r ? "<ok>" : r.error().message();
}

// Sets just the five fields the reader insists on; the others keep their defaults. The two
// timestamps differ in precision, so swapping them would break a comparison.
StegoEntryV1 minimal_entry() {
  StegoEntryV1 e;
  e.id = SecretText("e1");
  e.name = SecretText("Bank");
  e.entry_type = SecretText("login");
  e.created_at = SecretText("2026-01-02T03:04:05+00:00");
  e.updated_at = SecretText("2026-01-02T03:04:05.123+00:00");
  return e;
}

// Gives the optional texts, the lists and the flag non-default values, so a field lost on the way
// breaks equality. The custom fields include kind text, which is left out on writing, and address,
// the last kind by index. The history has two distinct items, which exposes a change of order.
StegoEntryV1 full_entry() {
  StegoEntryV1 e = minimal_entry();
  e.username = SecretText("alice@example.org");
  e.password = SecretText("correct horse battery staple, long enough for the heap");
  e.url = SecretText("https://bank.example");
  e.notes = SecretText("PIN is not here");
  e.category = SecretText("finance");
  e.tags.emplace_back("folder:Money");
  e.tags.emplace_back("work");
  e.custom_fields.push_back({SecretText("Floor"), SecretText("3"), false, CustomFieldKind::text});
  e.custom_fields.push_back(
      {SecretText("PIN"), SecretText("0000"), true, CustomFieldKind::password});
  e.custom_fields.push_back({SecretText("Home"), SecretText("x"), false, CustomFieldKind::address});
  e.password_history.push_back({SecretText("old-2"), SecretText("2025-12-01T00:00:00+00:00")});
  e.password_history.push_back({SecretText("old-1"), SecretText("2025-11-01T00:00:00+00:00")});
  e.favorite = true;
  return e;
}

// Map form of the minimal entry with optional extra entries appended by the caller.
Mp minimal_map(std::size_t extra) {
  // The header promises 5 + extra pairs before the extra ones exist, so the caller must append
  // exactly that many keys with values. With extra = 2 the header is 0x87; one pair too few makes
  // the reader run off the end.
  Mp m;
  m.map(5 + extra)
      .kv("id", "e1")
      .kv("name", "Bank")
      .kv("entry_type", "login")
      .kv("created_at", "c")
      .kv("updated_at", "u");
  return m;
}

TEST(CustomFieldWriter, GoldenBytes) {
  const Bytes floor = {0x83, 0xa5, 0x6c, 0x61, 0x62, 0x65, 0x6c, 0xa5, 0x46, 0x6c, 0x6f,
                       0x6f, 0x72, 0xa5, 0x76, 0x61, 0x6c, 0x75, 0x65, 0xa1, 0x33, 0xa9,
                       0x73, 0x65, 0x6e, 0x73, 0x69, 0x74, 0x69, 0x76, 0x65, 0xc2};
  CustomFieldV1 field{SecretText("Floor"), SecretText("3"), false, CustomFieldKind::text};
  EXPECT_EQ(written([&](Writer& w) { vk::auth::write_custom_field(w, field); }), floor);

  field.kind = CustomFieldKind::url;
  // A kind other than text adds one pair at the end. The header count therefore goes from 3 to 4,
  // and the bytes after it stay as a common prefix.
  Bytes with_url = floor;
  with_url[0] = 0x84;
  for (int x : {0xa4, 0x6b, 0x69, 0x6e, 0x64, 0xa3, 0x75, 0x72, 0x6c}) {
    with_url.push_back(static_cast<std::uint8_t>(x));
  }
  EXPECT_EQ(written([&](Writer& w) { vk::auth::write_custom_field(w, field); }), with_url);

  // A written kind `text` is never emitted, but a map that carries it reads the same.
  Mp m;
  m.map(4).kv("label", "Floor").kv("value", "3").str("sensitive").boolean(false).kv("kind", "text");
  auto read = read_field(m.b);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read,
            (CustomFieldV1{SecretText("Floor"), SecretText("3"), false, CustomFieldKind::text}));
}

TEST(PasswordHistoryWriter, TwoEntryMap) {
  PasswordHistoryV1 item{SecretText("pw"), SecretText("t")};
  Mp expected;
  expected.map(2).kv("password", "pw").kv("replaced_at", "t");
  EXPECT_EQ(written([&](Writer& w) { vk::auth::write_password_history_item(w, item); }),
            expected.b);
}

TEST(StegoEntryWriter, ListsAreLeftOutWhenEmptyAndNoneIsNil) {
  const Bytes bytes = written([](Writer& w) { vk::auth::write_stego_entry(w, minimal_entry()); });
  Mp expected;
  // Eleven is the 14 fields less the three empty lists. Absent url and notes still take a pair
  // each, with nil as the value, and empty texts are written as empty strings.
  expected.map(11)
      .kv("id", "e1")
      .kv("name", "Bank")
      .kv("entry_type", "login")
      .kv("username", "")
      .kv("password", "")
      .str("url")
      .nil()
      .str("notes")
      .nil()
      .kv("category", "")
      .str("favorite")
      .boolean(false)
      .kv("created_at", "2026-01-02T03:04:05+00:00")
      .kv("updated_at", "2026-01-02T03:04:05.123+00:00");
  EXPECT_EQ(bytes, expected.b);

  auto back = read_entry(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, minimal_entry());
  EXPECT_TRUE(back->tags.empty() && back->custom_fields.empty() && back->password_history.empty());
  EXPECT_FALSE(back->url.has_value());
}

TEST(StegoEntryWriter, FullEntryRoundTripsAndCountsItsLists) {
  const StegoEntryV1 entry = full_entry();
  const Bytes bytes = written([&](Writer& w) { vk::auth::write_stego_entry(w, entry); });
  // All three lists are filled, so the map header counts 11 + 3 = 14 pairs: 0x80 | 14 is 0x8e. The
  // count has to be known before the first pair is written.
  EXPECT_EQ(bytes[0], 0x8e);
  auto back = read_entry(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, entry);

  // One list filled: 12 entries.
  StegoEntryV1 one = minimal_entry();
  one.tags.emplace_back("t");
  EXPECT_EQ(written([&](Writer& w) { vk::auth::write_stego_entry(w, one); })[0], 0x8c);
}

TEST(StegoEntryReader, ArrayFormAndIntegerKeysEqualTheNamedMap) {
  const StegoEntryV1 entry = full_entry();
  Writer w;
  // In array form a field is known only by its position, so this sequence fixes the field order
  // and nothing may be left out, not even an empty list. The same positions serve as integer keys
  // further down.
  w.array_header(14);
  w.text(entry.id.view());
  w.text(entry.name.view());
  w.text(entry.entry_type.view());
  w.text(entry.username.view());
  w.text(entry.password.view());
  w.text(entry.url->view());
  w.text(entry.notes->view());
  w.text(entry.category.view());
  w.array_header(entry.tags.size());
  for (const auto& t : entry.tags) w.text(t.view());
  w.array_header(entry.custom_fields.size());
  for (const auto& f : entry.custom_fields) {
    // Custom fields in array form, kind as an index.
    w.array_header(4);
    w.text(f.label.view());
    w.text(f.value.view());
    w.boolean(f.sensitive);
    // Relies on the enum values matching the indexes the reader accepts, so reordering the enum
    // would change the meaning of stored records in this form.
    w.u64(static_cast<std::uint64_t>(f.kind));
  }
  w.array_header(entry.password_history.size());
  // History items stay in map form inside an array-form entry, which shows that each nested record
  // picks its form independently of the one around it.
  for (const auto& h : entry.password_history) vk::auth::write_password_history_item(w, h);
  w.boolean(entry.favorite);
  w.text(entry.created_at.view());
  w.text(entry.updated_at.view());
  auto array_form = read_entry(w.finish().value());
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(*array_form, entry);

  // Integer keys: the field's position.
  Mp m;
  // Positions 0, 1, 2, 12 and 13 are the five required fields; the nine between are left to their
  // defaults. Integer keys can skip positions, which the array form cannot.
  m.map(5).u(0).str("e1").u(1).str("Bank").u(2).str("login").u(12).str("c").u(13).str("u");
  auto by_index = read_entry(m.b);
  ASSERT_TRUE(by_index) << by_index.error().message();
  EXPECT_EQ(by_index->name.view(), "Bank");
  EXPECT_EQ(by_index->updated_at.view(), "u");
}

TEST(StegoEntryReader, DefaultsAndNone) {
  // username, password and category missing: empty texts; url nil and notes missing: none.
  Mp m = minimal_map(2);
  // Nil and an empty string must stay distinct for the optional texts: the first reads as no
  // value, the second as a value of length zero.
  m.str("url").nil().kv("notes", "");
  auto e = read_entry(m.b);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->username.empty() && e->password.empty() && e->category.empty());
  EXPECT_FALSE(e->url.has_value());
  ASSERT_TRUE(e->notes.has_value());  // an empty text stays an empty text
  EXPECT_TRUE(e->notes->empty());
  EXPECT_FALSE(e->favorite);
}

TEST(StegoEntryReader, UnknownKeysAreSkippedWithNestedValues) {
  Mp m = minimal_map(3);
  // The skip must consume the whole nested value, because a single byte left over would be taken
  // as the next key. This value nests a map in an array in a map and mixes nil, integers and bin.
  m.str("extra").map(2).str("a").arr(3).u(1).map(1).str("x").nil().u(2).str("b").bin("zz");
  m.u(14).arr(2).str("n").u(300);  // an integer key at or above the field count
  m.str("Name").str("other case is another key");
  auto e = read_entry(m.b);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->name.view(), "Bank");

  // A value that is itself truncated fails, although the key is unknown.
  Mp cut = minimal_map(1);
  // The array promises three elements and holds one, so the skip itself runs into the end of the
  // input while looking for the second element.
  cut.str("extra").arr(3).u(1);
  EXPECT_NE(error_of(read_entry(cut.b)).find("IO error while reading marker"), std::string::npos);
}

TEST(StegoEntryReader, FieldErrors) {
  // Expected texts are matched as fragments, so whatever the message puts around them is free to
  // change.
  struct Case {
    const char* what;
    Mp input;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    Mp m;  // `Name` is not `name`
    // The differently cased key is skipped as unknown, so the error arises later, when the
    // required field turns out never to have been set.
    m.map(5)
        .kv("id", "e1")
        .kv("Name", "Bank")
        .kv("entry_type", "l")
        .kv("created_at", "c")
        .kv("updated_at", "u");
    cases.push_back({"other case", m, "missing field `name`"});
  }
  {
    Mp m;
    m.map(4).kv("id", "e1").kv("name", "Bank").kv("entry_type", "l").kv("updated_at", "u");
    cases.push_back({"no created_at", m, "missing field `created_at`"});
  }
  {
    Mp m = minimal_map(2);
    // The first list is empty on purpose: a duplicate must be noticed by remembering that the key
    // was seen, not by finding the field already filled.
    m.str("tags").arr(0).str("tags").arr(1).str("x");
    cases.push_back({"tags twice", m, "duplicate field `tags`"});
  }
  {
    Mp m = minimal_map(1);
    // Index 1 is the position of name, which the map already gave by its text. Both spellings have
    // to share one duplicate check.
    m.u(1).str("again");
    cases.push_back({"name by name and index", m, "duplicate field `name`"});
  }
  {
    Mp m = minimal_map(1);
    // A 1 does not pass for true; the flag needs a real boolean marker.
    m.str("favorite").u(1);
    cases.push_back({"favorite as integer", m, "invalid type: integer, expected a boolean"});
  }
  {
    Mp m = minimal_map(1);
    // Leaving category out gives an empty text, but an explicit nil is an error. Unlike url and
    // notes, it has no "none" state for nil to stand for.
    m.str("category").nil();
    cases.push_back({"nil text", m, "invalid type: unit value, expected a string"});
  }
  {
    Mp m = minimal_map(1);
    // As with category, a missing list is accepted as empty while nil is refused.
    m.str("tags").nil();
    cases.push_back({"nil list", m, "invalid type: unit value, expected a sequence"});
  }
  {
    Mp m = minimal_map(1);
    m.str("tags").map(0);
    cases.push_back({"map as list", m, "invalid type: map, expected a sequence"});
  }
  {
    Mp m = minimal_map(1);
    m.raw({0xc3}).str("x");
    cases.push_back({"boolean key", m, "invalid type: boolean, expected field identifier"});
  }
  {
    Mp m = minimal_map(1);
    // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one. The next case puts the
    // same two bytes into a bin value and gets a different message, so the two ways of reading
    // text are checked apart.
    m.str("username").raw({0xa2, 0xc3, 0x28});
    cases.push_back({"bad utf8 string", m, "string found to be invalid utf8"});
  }
  {
    Mp m = minimal_map(1);
    m.str("username").bin("\xc3\x28");
    cases.push_back({"bad utf8 bin", m, "expected a string"});
  }
  {
    Mp m;
    m.u(7);
    cases.push_back({"scalar", m, "invalid type: integer, expected struct StegoEntryV1"});
  }
  {
    Mp m;
    // A bin value in place of the record is read as a sequence of its bytes. With no bytes it
    // behaves like an empty array, hence the length error rather than a type error.
    m.raw({0xc4, 0x00});
    cases.push_back(
        {"empty bin", m, "invalid length 0, expected struct StegoEntryV1 with 14 elements"});
  }
  {
    Mp m;
    // Here the sequence has elements, and its first byte is offered as the value of id. A byte
    // counts as an integer, so the complaint is about the type of that field.
    m.bin("ab");
    cases.push_back({"bin", m, "invalid type: integer, expected a string"});
  }
  for (const auto& c : cases) {
    EXPECT_NE(error_of(read_entry(c.input.b)).find(c.expected), std::string::npos)
        << c.what << ": " << error_of(read_entry(c.input.b));
  }
}

TEST(StegoEntryReader, ArrayLengths) {
  // The number in a length error is the position of the first required field that is absent, not
  // the number of elements received. With 5 elements, positions 5 to 11 can take defaults, so
  // reading stops at created_at and reports 12. With 2, entry_type at position 2 is already
  // required, and both numbers happen to agree. An array that is too long has every field, so it
  // gets a different message about the surplus.
  struct Case {
    std::size_t elements;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "invalid length 0, expected struct StegoEntryV1 with 14 elements"},
      {2, "invalid length 2, expected struct StegoEntryV1 with 14 elements"},
      {5, "invalid length 12, expected struct StegoEntryV1 with 14 elements"},
      {13, "invalid length 13, expected struct StegoEntryV1 with 14 elements"},
      {15, "array had incorrect length, expected 14"},
  };
  for (const auto& c : cases) {
    Mp m;
    m.arr(c.elements);
    for (std::size_t i = 0; i < c.elements; ++i) {
      // Each position needs a value its field accepts, or a type error would hide the length
      // error: nil for url and notes, empty arrays for the lists, a boolean for favorite, text
      // elsewhere.
      if (i == 5 || i == 6) {
        m.nil();
      } else if (i >= 8 && i <= 10) {
        m.arr(0);
      } else if (i == 11) {
        m.boolean(false);
      } else {
        m.str("x");
      }
    }
    EXPECT_EQ(error_of(read_entry(m.b)), c.expected) << c.elements;
  }
}

TEST(CustomFieldReader, KindForms) {
  struct Case {
    const char* what;
    Mp kind;
    std::optional<CustomFieldKind> expected;
    std::string error;
  };
  std::vector<Case> cases;
  // A kind can arrive as an index, a name in str or bin, or a one-pair map whose key is either of
  // these and whose value is nil. Index 6 is the last valid one and 7 the first beyond it.
  cases.push_back({"index", Mp().u(2), CustomFieldKind::url, ""});
  cases.push_back({"index 6", Mp().u(6), CustomFieldKind::address, ""});
  cases.push_back({"index 7", Mp().u(7), std::nullopt, "variant index 0 <= i < 7"});
  cases.push_back({"upper case", Mp().str("URL"), std::nullopt, "unknown variant"});
  cases.push_back({"bin name", Mp().bin("phone"), CustomFieldKind::phone, ""});
  cases.push_back({"wrapper", Mp().map(1).str("email").nil(), CustomFieldKind::email, ""});
  cases.push_back({"wrapper by index", Mp().map(1).u(5).nil(), CustomFieldKind::date, ""});
  cases.push_back(
      {"wrapper with value", Mp().map(1).str("email").u(1), std::nullopt, "wrong msgpack marker"});
  // Each pair taken alone would be acceptable; it is the count of two that makes the wrapper
  // invalid.
  cases.push_back({"wrapper of two", Mp().map(2).str("email").nil().str("url").nil(), std::nullopt,
                   "array had incorrect length, expected 2"});
  cases.push_back({"nil", Mp().nil(), std::nullopt, "invalid type: unit value"});
  cases.push_back({"array", Mp().arr(1).str("url"), std::nullopt, "invalid type: sequence"});
  for (auto& c : cases) {
    Mp m;
    m.map(3).kv("label", "L").kv("value", "V").str("kind");
    // The raw bytes of the case become the value of the "kind" key just written, so each case must
    // hold exactly one MessagePack value. The map has no "sensitive" key, which is why the flag is
    // expected to be false.
    m.b.insert(m.b.end(), c.kind.b.begin(), c.kind.b.end());
    auto f = read_field(m.b);
    if (c.expected) {
      ASSERT_TRUE(f) << c.what << ": " << f.error().message();
      EXPECT_EQ(f->kind, *c.expected) << c.what;
      EXPECT_FALSE(f->sensitive) << c.what;
    } else {
      EXPECT_NE(error_of(f).find(c.error), std::string::npos) << c.what << ": " << error_of(f);
    }
  }
  // The unknown-variant text lists the accepted names in index order, never the name found.
  Mp m;
  m.map(3).kv("label", "L").kv("value", "V").kv("kind", "SecretKindName");
  const std::string text = error_of(read_field(m.b));
  EXPECT_NE(text.find("`text`, `password`, `url`, `email`, `phone`, `date`, `address`"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SecretKindName"), std::string::npos) << text;
}

TEST(CustomFieldReader, ArrayForm) {
  // Only label and value are required. The two trailing elements may be left off and then read as
  // false and text, the same defaults as for absent map keys.
  auto two = read_field(Mp().arr(2).str("L").str("V").b);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, (CustomFieldV1{SecretText("L"), SecretText("V"), false, CustomFieldKind::text}));
  EXPECT_EQ(error_of(read_field(Mp().arr(1).str("L").b)),
            "invalid length 1, expected struct CustomFieldV1 with 4 elements");
  // The first four elements are a valid field (kind 1 is password), so the error can come only
  // from the fifth.
  EXPECT_EQ(error_of(read_field(Mp().arr(5).str("L").str("V").boolean(true).u(1).u(0).b)),
            "array had incorrect length, expected 4");

  // History items need exactly two elements.
  const Bytes short_item = Mp().arr(1).arr(1).str("pw").b;
  Reader r(short_item);
  auto history = vk::auth::read_password_history(r);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message(),
            "invalid length 1, expected struct PasswordHistoryV1 with 2 elements");
}

TEST(EntryListReader, ReadsEveryElementAndFailsWhole) {
  // A full entry followed by a minimal one: if anything from the first leaked into the second, the
  // lists or optional texts of the second would not be empty.
  const StegoEntryV1 a = full_entry();
  const StegoEntryV1 b = minimal_entry();
  Writer w;
  w.array_header(2);
  vk::auth::write_stego_entry(w, a);
  vk::auth::write_stego_entry(w, b);
  const Bytes bytes = w.finish().value();
  {
    Reader r(bytes);
    auto list = vk::auth::read_stego_entries(r);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], a);
    EXPECT_EQ((*list)[1], b);
  }
  // Every cut short of the end fails with an end-of-input error and returns nothing.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // The span ends at n, so the reader sees a true end of input there, whether the cut falls in a
    // marker, a length or the middle of a text. At n = 0 even the list header is missing.
    Reader r(std::span<const std::uint8_t>(bytes.data(), n));
    auto list = vk::auth::read_stego_entries(r);
    ASSERT_FALSE(list) << n;
    // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
    // message depends on where the cut fell.
    EXPECT_EQ(list.error().message().rfind("IO error while reading", 0), 0u)
        << n << ": " << list.error().message();
  }
  // A header that declares far more elements than arrive fails at the end of the input.
  const Bytes huge_header = Mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}).b;
  Reader r(huge_header);
  auto huge = vk::auth::read_stego_entries(r);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "IO error while reading marker: failed to fill whole buffer");
}

TEST(ParseCustomFieldKind, WholeTextCaseSensitive) {
  // The last six texts are near misses: a capital letter, a space on either side, nothing at all
  // and a name one letter short. They rule out case folding, trimming and prefix matching.
  const std::vector<std::pair<std::string, std::optional<CustomFieldKind>>> cases = {
      {"text", CustomFieldKind::text},
      {"password", CustomFieldKind::password},
      {"url", CustomFieldKind::url},
      {"email", CustomFieldKind::email},
      {"phone", CustomFieldKind::phone},
      {"date", CustomFieldKind::date},
      {"address", CustomFieldKind::address},
      {"Address", std::nullopt},
      {" address", std::nullopt},
      {"address ", std::nullopt},
      {"", std::nullopt},
      {"addres", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(vk::auth::parse_custom_field_kind(text), kind) << '"' << text << '"';
    // Accepted names must also convert back to the same text, so the two functions cannot drift
    // apart.
    if (kind) {
      EXPECT_EQ(vk::auth::custom_field_kind_text(*kind), text);
    }
  }
}

// Looks at the whole capacity rather than the size. After a wipe the size is zero, so a loop over
// the size would check nothing and pass even with old characters still in the buffer.
bool storage_is_zero(const vk::memory::SecretString& text_const) {
  auto& text = const_cast<vk::memory::SecretString&>(text_const);
  const char* p = text.str().data();
  for (std::size_t i = 0; i < text.str().capacity(); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(EntryWipes, CustomFieldLeavesZeroStorageAndKeepsKind) {
  // The two texts cover both places a string can keep its characters: the long label needs a heap
  // block, while the short value can sit inside the string object.
  CustomFieldV1 f{SecretText("a label that lives on the heap, not inline"), SecretText("v4lue"),
                  true, CustomFieldKind::password};
  // Taken before the wipe. If the capacity differed afterwards, the old block might have been
  // freed, and the zero check would be looking at other memory.
  const std::size_t label_capacity = f.label.str().capacity();
  vk::auth::zeroize_custom_field(f);
  EXPECT_TRUE(f.label.empty());
  EXPECT_TRUE(f.value.empty());
  EXPECT_EQ(f.label.str().capacity(), label_capacity);  // storage stays for the owner to free
  EXPECT_TRUE(storage_is_zero(f.label));
  EXPECT_TRUE(storage_is_zero(f.value));
  EXPECT_FALSE(f.sensitive);
  EXPECT_EQ(f.kind, CustomFieldKind::password);
}

TEST(EntryWipes, EntryTextsAreZeroedAndListsEmptied) {
  StegoEntryV1 e = full_entry();
  // The password is long enough to need a heap block, while texts such as the id "e1" are short,
  // so one loop checks both kinds of storage.
  e.password = SecretText("a password that certainly lives on the heap for this test");
  vk::auth::zeroize_stego_entry(e);
  for (const SecretText* t : {&e.id, &e.name, &e.entry_type, &e.username, &e.password, &e.category,
                              &e.created_at, &e.updated_at}) {
    EXPECT_TRUE(t->empty());
    EXPECT_TRUE(storage_is_zero(*t));
  }
  // These optionals and the lists are checked only for being empty. Their former storage is gone
  // from the entry by then and cannot be inspected through it.
  EXPECT_FALSE(e.url.has_value());
  EXPECT_FALSE(e.notes.has_value());
  EXPECT_TRUE(e.tags.empty() && e.custom_fields.empty() && e.password_history.empty());
  EXPECT_FALSE(e.favorite);
}

TEST(EntryWipes, ListOfThreeWithRoomForEight) {
  StegoEntryList list;
  // Reserving before the pushes leaves slots that hold no entry and keeps the block from moving
  // while the list is filled.
  list.reserve(8);
  for (int i = 0; i < 3; ++i) list.push_back(full_entry());
  // The address and capacity are taken before the wipe so that the checks below can show the same
  // block is still owned by the list. Only then does reading it byte by byte make sense.
  const auto* block = reinterpret_cast<const unsigned char*>(list.data());
  const std::size_t capacity = list.capacity();
  // Dirty the spare slots so that the wipe has something to clear.
  std::memset(static_cast<void*>(list.data() + 3), 0xab, (capacity - 3) * sizeof(StegoEntryV1));
  vk::auth::zeroize_stego_entries(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), capacity);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(list.data()), block);
  // The range covers used and spare slots alike. Emptying the texts is not enough for this: an
  // empty string object may still hold a non-zero pointer, so the raw bytes of the first three
  // slots must be cleared as well, after their entries are destroyed.
  for (std::size_t i = 0; i < capacity * sizeof(StegoEntryV1); ++i) {
    ASSERT_EQ(block[i], 0) << "byte " << i;
  }
}

}  // namespace
