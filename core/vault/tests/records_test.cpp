#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "vk/test/temp_dir.hpp"
#include "vk/vault/records.hpp"

namespace vk::vault {
namespace {

Bytes doc(const VaultRecord& r) {
  auto out = write_vault_record(r);
  EXPECT_TRUE(out.has_value());
  return Bytes(out->begin(), out->end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) {
  Bytes out = {static_cast<std::uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Instant at(std::int64_t secs, std::uint32_t nanos = 0) {
  return {secs, nanos};
}
// 2025-03-07T09:05:02Z
constexpr std::int64_t kMarch7 = 1741338302;

TEST(VaultRecordWriter, EmptyVaultBytes) {
  VaultRecord r;
  r.header.version = 3;
  r.header.created_at = r.header.modified_at = at(kMarch7);
  const Bytes d = doc(r);
  const Bytes prefix = concat({{0x82},
                               str("header"),
                               {0x87},
                               str("version"),
                               {0x03},
                               str("vault_id"),
                               {0xc4, 0x10},
                               Bytes(16, 0),
                               str("salt"),
                               {0xc4, 0x00},
                               str("argon2"),
                               {0x83},
                               str("memory_kib"),
                               {0x00},
                               str("iterations"),
                               {0x00},
                               str("parallelism"),
                               {0x00}});
  ASSERT_GE(d.size(), prefix.size());
  EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<long>(prefix.size())), prefix);
  const Bytes payload = concat({str("payload"),
                                {0x84},
                                str("entries"),
                                {0x90},
                                str("categories"),
                                {0x90},
                                str("history"),
                                {0x80},
                                str("settings"),
                                {0x88},
                                str("default_password_length"),
                                {0x00},
                                str("password_uppercase"),
                                {0xc2},
                                str("password_lowercase"),
                                {0xc2},
                                str("password_numbers"),
                                {0xc2},
                                str("password_symbols"),
                                {0xc2},
                                str("clipboard_timeout"),
                                {0x00},
                                str("ui_language"),
                                {0xc0},
                                str("totp_accounts"),
                                {0x90}});
  EXPECT_EQ(Bytes(d.end() - static_cast<long>(payload.size()), d.end()), payload);
  EXPECT_TRUE(contains(d, concat({str("created_at"), str("2025-03-07T09:05:02Z")})));
}

TEST(VaultRecordWriter, ShortestForms) {
  VaultRecord r;
  VaultCategory c;
  c.name = std::string(31, 'n');
  c.icon = std::string(32, 'i');
  for (std::int32_t v : {-1, -33, 127, 200, 70000, -200, -40000}) {
    c.sort_order = v;
    r.payload.categories.push_back(c);
  }
  const Bytes d = doc(r);
  const Bytes name31 = concat({{0xbf}, Bytes(31, 'n')});
  const Bytes icon32 = concat({{0xd9, 0x20}, Bytes(32, 'i')});
  EXPECT_TRUE(contains(d, name31));
  EXPECT_TRUE(contains(d, icon32));
  const std::vector<Bytes> sort_forms = {{0xff},
                                         {0xd0, 0xdf},
                                         {0x7f},
                                         {0xcc, 0xc8},
                                         {0xce, 0x00, 0x01, 0x11, 0x70},
                                         {0xd1, 0xff, 0x38},
                                         {0xd2, 0xff, 0xff, 0x63, 0xc0}};
  for (const auto& form : sort_forms) {
    EXPECT_TRUE(contains(d, concat({str("sort_order"), form, str("created_at")})));
  }
  // Absent parent and colour: one nil byte each.
  EXPECT_TRUE(contains(d, concat({str("parent_id"), {0xc0}, str("icon")})));
  EXPECT_TRUE(contains(d, concat({str("color"), {0xc0}})));

  VaultRecord lists;
  VaultEntry e;
  e.tags.assign(15, "t");
  e.attachments.assign(16, Uuid{});
  lists.payload.entries.push_back(std::move(e));
  HistoryRecord h;
  h.previous_state = {0x01, 0xff};
  HistoryRecord empty_h;
  lists.payload.history[Uuid{1}] = {h, empty_h};
  const Bytes l = doc(lists);
  EXPECT_TRUE(contains(l, concat({str("tags"), {0x9f}})));
  EXPECT_TRUE(contains(l, concat({str("attachments"), {0xdc, 0x00, 0x10, 0xc4, 0x10}})));
  EXPECT_TRUE(contains(l, concat({str("previous_state"), {0x92, 0x01, 0xcc, 0xff}})));
  EXPECT_TRUE(contains(l, concat({str("previous_state"), {0x90}})));
  EXPECT_TRUE(
      contains(l, concat({str("history"), {0x81, 0xc4, 0x10, 0x01}, Bytes(15, 0), {0x92, 0x84}})));
}

TEST(VaultRecordWriter, InstantTexts) {
  struct Case {
    Instant instant;
    const char* text;
  };
  const std::vector<Case> cases = {
      {at(kMarch7), "2025-03-07T09:05:02Z"},
      {at(kMarch7, 250'000'000), "2025-03-07T09:05:02.250Z"},
      {at(kMarch7, 1'000), "2025-03-07T09:05:02.000001Z"},
      {at(kMarch7, 1'500), "2025-03-07T09:05:02.000001500Z"},
      {at(253402300800), "+10000-01-01T00:00:00Z"},
      {at(-62167219200), "0000-01-01T00:00:00Z"},
      {at(-62198755200), "-0001-01-01T00:00:00Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      // A leap second: 23:59:59 with 1.5 s of nanoseconds.
      {at(1483228799, 1'500'000'000), "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_instant(c.instant), c.text);
  // The reader takes back every four-digit year the writer produces.
  for (const auto& c : cases) {
    if (c.text[0] == '+' || c.text[0] == '-') continue;
    EXPECT_EQ(parse_instant(c.text), c.instant) << c.text;
  }
}

TEST(VaultRecordWriter, Rfc3339ReaderFormsAndRefusals) {
  EXPECT_EQ(parse_instant("2024-05-01T12:00:00+02:00"), (Instant{1714557600, 0}));
  EXPECT_EQ(parse_instant("2024-05-01t10:00:00.5z"), (Instant{1714557600, 500'000'000}));
  EXPECT_EQ(parse_instant("2024-05-01 10:00:00.1234567891Z"), (Instant{1714557600, 123'456'789}));
  EXPECT_EQ(parse_instant("2024-02-29T00:00:00-00:30"), (Instant{1709166600, 0}));
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00Zx", "2024-05-01T10:00:00+2:00", "24-05-01T10:00:00Z"}) {
    EXPECT_EQ(parse_instant(bad), std::nullopt) << bad;
  }
}

TEST(VaultRecordWriter, FullRecordReadsBackWithAnIndependentReader) {
  VaultRecord r;
  r.header.version = 1;
  r.header.vault_id = Uuid{0xde, 0xad};
  r.header.salt = Bytes(16, 7);
  r.header.argon2 = {65536, 3, 4};
  r.header.entry_count = 1;
  VaultEntry e;
  e.id = Uuid{9};
  e.entry_type = EntryType::WiFi;
  e.name = "router";
  e.category_id = Uuid{5};
  e.fields.push_back({"password", vk::memory::SecretString("hunter2"), true, FieldType::Password});
  e.notes = "note";
  e.accessed_at = at(kMarch7);
  r.payload.entries.push_back(std::move(e));
  TotpAccount t;
  t.name = "mail";
  t.secret = vk::memory::SecretString("JBSWY3DPEHPK3PXP");
  t.period = 1ull << 33;
  t.created_at = "not even a date";
  r.payload.settings.totp_accounts.push_back(std::move(t));
  r.payload.settings.ui_language = "de";

  const Bytes d = doc(r);
  EXPECT_EQ(d, doc(r));  // one history list at most: equal records, equal bytes
  auto handle = msgpack::unpack(reinterpret_cast<const char*>(d.data()), d.size());
  const auto root = handle.get().as<std::map<std::string, msgpack::object>>();
  const auto payload = root.at("payload").as<std::map<std::string, msgpack::object>>();
  auto entries = payload.at("entries").as<std::vector<std::map<std::string, msgpack::object>>>();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), 13u);
  EXPECT_EQ(entries[0].at("entry_type").as<std::string>(), "wi_fi");
  EXPECT_EQ(entries[0].at("accessed_at").as<std::string>(), "2025-03-07T09:05:02Z");
  EXPECT_TRUE(entries[0].at("icon").is_nil());
  auto fields = entries[0].at("fields").as<std::vector<std::map<std::string, msgpack::object>>>();
  EXPECT_EQ(fields[0].at("value").as<std::string>(), "hunter2");
  EXPECT_EQ(fields[0].at("field_type").as<std::string>(), "password");
  const auto settings = payload.at("settings").as<std::map<std::string, msgpack::object>>();
  auto totp =
      settings.at("totp_accounts").as<std::vector<std::map<std::string, msgpack::object>>>();
  EXPECT_EQ(totp[0].size(), 13u);
  EXPECT_EQ(totp[0].at("created_at").as<std::string>(), "not even a date");
  EXPECT_EQ(totp[0].at("period").as<std::uint64_t>(), 1ull << 33);
  EXPECT_EQ(totp[0].at("kind").as<std::string>(), "totp");
  const auto header = root.at("header").as<std::map<std::string, msgpack::object>>();
  EXPECT_EQ(header.at("vault_id").type, msgpack::type::BIN);
  const auto argon2 = header.at("argon2").as<std::map<std::string, std::uint32_t>>();
  EXPECT_EQ(argon2.at("memory_kib"), 65536u);
}

TEST(VaultRecordWriter, EnumerationTexts) {
  EXPECT_STREQ(entry_type_text(EntryType::Login), "login");
  EXPECT_STREQ(entry_type_text(EntryType::CryptoWallet), "crypto_wallet");
  EXPECT_STREQ(entry_type_text(EntryType::Custom), "custom");
  EXPECT_STREQ(field_type_text(FieldType::TextArea), "text_area");
  EXPECT_STREQ(field_type_text(FieldType::CreditCard), "credit_card");
  EXPECT_STREQ(change_type_text(ChangeType::PasswordChanged), "PasswordChanged");
}

}  // namespace
}  // namespace vk::vault
