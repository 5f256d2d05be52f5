// Tags, custom fields, categories, list items and older-vault fields.
#include <gtest/gtest.h>

#include <random>

#include "services/entries/entry_model.hpp"
#include "vk/password/unicode_text.hpp"

namespace vk::app {
namespace {

using vk::auth::SecretText;
using vk::vault::EntryField;
using vk::vault::EntryType;
using vk::vault::FieldType;
using vk::vault::VaultEntry;

CustomFieldDto field(std::string label, std::string value, std::string kind = "",
                     bool sensitive = false) {
  return {SecretText(label), SecretText(value), sensitive, SecretText(kind)};
}

vk::vault::Instant fixed_now() {
  return {1769847300, 0};
}

TEST(EntryTags, NormalizeTable) {
  const std::string t45(45, 'x');
  const std::vector<std::pair<TagList, TagList>> cases = {
      {{"  Work ", "work", "WORK", "Home"}, {"Work", "Home"}},
      {{"", "  ", "folder:Work", "Folder:Work"}, {"Folder:Work"}},
      {{"\xc3\x84RGER", "\xc3\xa4rger"}, {"\xc3\x84RGER"}},
      {{t45, t45 + "y"}, {std::string(40, 'x')}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_entry_tags(in), out);
  TagList many;
  for (int i = 0; i < 25; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(normalize_entry_tags(many).size(), 20u);
  EXPECT_EQ(normalize_entry_tags(many).back(), "t19");
  // A duplicate among the first 20 lets the 21st tag of the list in.
  many.insert(many.begin() + 3, "T1");
  EXPECT_EQ(normalize_entry_tags(many).size(), 20u);
  EXPECT_EQ(normalize_entry_tags(many)[3], "t3");
  EXPECT_EQ(normalize_entry_tags(many).back(), "t19");
}

TEST(EntryTags, FolderSetAndSplit) {
  TagList tags = {"a", "folder:Old", "b", "folder:Older"};
  set_folder_tag(tags, " New ");
  EXPECT_EQ(tags, (TagList{"a", "b", "folder:New"}));
  set_folder_tag(tags, " \t");
  EXPECT_EQ(tags, (TagList{"a", "b"}));
  auto [folder, rest] = split_folder_tag({"folder:", "x", "folder:  Work ", "folder:Other"});
  EXPECT_EQ(folder, "Work");
  EXPECT_EQ(rest, TagList{"x"});
  auto [none, same] = split_folder_tag({"", "y"});
  EXPECT_EQ(none, "");
  EXPECT_EQ(same, (TagList{"", "y"}));
}

TEST(EntryCustomFields, NormalizeTable) {
  CustomFieldDtoList list;
  list.push_back(field(" ", "v", "bogus"));             // blank label: skipped, kind unread
  list.push_back(field(" pin ", " 1 ", " password "));  // trimmed label and kind, value kept
  list.push_back(field("note", std::string(600, 'v')));
  auto cleaned = normalize_custom_fields(list);
  ASSERT_TRUE(cleaned);
  ASSERT_EQ(cleaned->size(), 2u);
  EXPECT_EQ((*cleaned)[0].label.view(), "pin");
  EXPECT_EQ((*cleaned)[0].value.view(), " 1 ");
  EXPECT_TRUE((*cleaned)[0].sensitive);
  EXPECT_EQ((*cleaned)[0].kind, vk::auth::CustomFieldKind::password);
  EXPECT_EQ((*cleaned)[1].value.size(), 500u);
  EXPECT_EQ((*cleaned)[1].kind, vk::auth::CustomFieldKind::text);

  CustomFieldDtoList bad;
  bad.push_back(field("PIN", "1", "Password"));
  EXPECT_EQ(normalize_custom_fields(bad).error().display(),
            "Validation error: CUSTOM_FIELD_KIND_INVALID");

  CustomFieldDtoList twelve;
  for (int i = 0; i < 10; ++i) twelve.push_back(field("f" + std::to_string(i), "v"));
  twelve.push_back(field("eleventh", "v", "bogus"));  // never looked at
  twelve.push_back(field("twelfth", "v"));
  auto ten = normalize_custom_fields(twelve);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);
}

// Random Unicode through the cleaners: results respect every limit, are trimmed, and the cuts
// never split a character.
TEST(EntryCleaners, PropertyOverRandomUnicode) {
  std::mt19937 rng(20261217);
  const char32_t pool[] = {U' ',      U'\t',     U'\u00a0', U'\u3000',     U'a', U'Z',
                           U'\u00c4', U'\u0130', U'\u03a3', U'\U0001F600', U'f', U'o',
                           U'l',      U'd',      U'e',      U'r',          U':'};
  auto encode = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
              static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      out += {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    }
    return out;
  };
  auto random_text = [&](std::size_t max) {
    std::string out;
    const std::size_t n = rng() % max;
    for (std::size_t i = 0; i < n; ++i) out += encode(pool[rng() % std::size(pool)]);
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    TagList tags;
    for (int i = 0; i < 30; ++i) tags.push_back(random_text(60));
    const TagList cleaned = normalize_entry_tags(tags);
    EXPECT_LE(cleaned.size(), 20u);
    std::vector<std::string> keys;
    for (const auto& tag : cleaned) {
      EXPECT_FALSE(tag.empty());
      EXPECT_LE(vk::password::scalar_count(tag), 40u);
      EXPECT_FALSE(tag.starts_with("folder:"));
      EXPECT_TRUE(vk::password::trim_white_space(tag).data() == tag.data());
      keys.emplace_back(vk::password::lower_full(tag).view());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    TagList with_folder = cleaned;
    set_folder_tag(with_folder, random_text(60));
    EXPECT_LE(std::count_if(with_folder.begin(), with_folder.end(),
                            [](const std::string& t) { return t.starts_with("folder:"); }),
              1);
    auto [folder, rest] = split_folder_tag(with_folder);
    EXPECT_LE(vk::password::scalar_count(folder), 40u);
    EXPECT_EQ(rest, cleaned);

    CustomFieldDtoList fields;
    for (int i = 0; i < 14; ++i) fields.push_back(field(random_text(50), random_text(700)));
    auto custom = normalize_custom_fields(fields);
    ASSERT_TRUE(custom);
    EXPECT_LE(custom->size(), 10u);
    for (const auto& f : *custom) {
      EXPECT_FALSE(f.label.empty());
      EXPECT_LE(vk::password::scalar_count(f.label.view()), 40u);
      EXPECT_LE(vk::password::scalar_count(f.value.view()), 500u);
      // Trimmed before the cut; the cut is not trimmed again.
      EXPECT_TRUE(vk::password::trim_white_space(f.label.view()).data() == f.label.view().data());
    }
  }
}

TEST(EntryCategories, Tables) {
  struct Case {
    const char* category;
    const char* kind;
    EntryType type;
  };
  const Case cases[] = {
      {"Notes", "note", EntryType::SecureNote},
      {"NOTES:Work", "note", EntryType::SecureNote},
      {"Secure-Note", "note", EntryType::SecureNote},
      {" notes", "login", EntryType::Login},
      {"contact", "login", EntryType::Login},
      {"contacts", "contact", EntryType::Login},
      {"Contacts:Family", "contact", EntryType::Login},
      {"Bank", "wallet", EntryType::CryptoWallet},
      {"fiat", "wallet", EntryType::CryptoWallet},
      {"2FA", "totp", EntryType::Login},
      {"Authenticator", "totp", EntryType::Login},
      {"", "login", EntryType::Login},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(category_kind(c.category), c.kind) << c.category;
    EXPECT_EQ(category_entry_type(c.category), c.type) << c.category;
  }
}

TEST(EntryListItem, StrengthLabels) {
  EXPECT_EQ(password_strength_label(std::nullopt), "none");
  EXPECT_EQ(password_strength_label(""), "none");
  EXPECT_EQ(password_strength_label("password"), "weak");
  EXPECT_EQ(password_strength_label("PASSWORD123"), "weak");       // common, whatever the entropy
  EXPECT_EQ(password_strength_label("Zx9!k3j5h7g2Lq"), "strong");  // 14 x log2(94): 91 bits
  EXPECT_EQ(password_strength_label("abcxyzmnopqr"), "weak");      // 56 bits, too weak: 16
  EXPECT_EQ(password_strength_label("Zx9!k3j5"), "weak");          // 52 bits, too short: 2
  EXPECT_EQ(password_strength_label("qpwoeirutyzmx"), "strong");   // 61 bits, no finding
}

TEST(EntryListItem, FromLoginEntry) {
  vk::auth::StegoEntryV1 entry;
  entry.id = SecretText("Abc");
  entry.name = SecretText("n");
  entry.entry_type = SecretText("Watch-Wallet");
  entry.category = SecretText("");
  entry.tags.push_back(SecretText("folder:  Private "));
  entry.tags.push_back(SecretText("x"));
  entry.created_at = SecretText("2026-01-31T08:15:00+00:00");
  entry.updated_at = SecretText("2026-02-01T08:15:00.500+00:00");
  const EntryDto dto = stego_entry_to_dto(entry);
  EXPECT_EQ(dto.entry_type, "watch-wallet");
  EXPECT_EQ(dto.category, "login");
  EXPECT_EQ(dto.folder, "Private");
  EXPECT_EQ(dto.tags, TagList{"x"});
  EXPECT_EQ(dto.strength, "none");
  EXPECT_FALSE(dto.url);
  EXPECT_EQ(dto.updated_at, "2026-02-01T08:15:00.500+00:00");
  std::string text;
  write_entry_dto(text, dto);
  EXPECT_EQ(text, entry_to_dto(dto).dump(-1, ' ', true));
  // The streaming writer writes what the shell's wire writer writes, escapes included.
  EntryDto odd = dto;
  odd.name = "\"q\" \\ \x01\x7f \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8";
  odd.url = "\t";
  odd.last_used = "x";
  std::string odd_text;
  write_entry_dto(odd_text, odd);
  EXPECT_EQ(odd_text, entry_to_dto(odd).dump(-1, ' ', true));
  entry.entry_type = SecretText("login");
  entry.category = SecretText("secure-NOTE");
  EXPECT_EQ(stego_entry_to_dto(entry).entry_type, "note");
}

VaultEntry vault_entry(EntryType type, TagList tags) {
  VaultEntry e;
  e.id = vk::vault::Uuid{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                         0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  e.entry_type = type;
  e.name = "e";
  e.tags = std::move(tags);
  e.created_at = {1769847300, 0};
  e.modified_at = {1769847301, 500'000'000};
  e.accessed_at = vk::vault::Instant{1769847301, 1'000};
  return e;
}

TEST(EntryListItem, FromOlderVaultEntry) {
  struct Case {
    EntryType type;
    TagList tags;
    const char* category;
    const char* kind;
  };
  const Case cases[] = {
      {EntryType::SecureNote, {}, "notes", "note"},
      {EntryType::SecureNote, {"cat:Work", "cat:Home"}, "Work", "note"},
      {EntryType::SecureNote, {"cat:  "}, "notes", "note"},
      {EntryType::CryptoWallet, {"cat:2fa"}, "2fa", "totp"},
      {EntryType::Card, {}, "login", "login"},
  };
  for (const auto& c : cases) {
    const EntryDto dto = vault_entry_to_dto(vault_entry(c.type, c.tags));
    EXPECT_EQ(dto.category, c.category);
    EXPECT_EQ(dto.entry_type, c.kind);
  }
  const EntryDto dto =
      vault_entry_to_dto(vault_entry(EntryType::Login, {"cat:Work", "folder:Private", "x"}));
  EXPECT_EQ(dto.id, "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(dto.tags, TagList{"x"});
  EXPECT_EQ(dto.folder, "Private");
  EXPECT_EQ(dto.created_at, "2026-01-31T08:15:00+00:00");
  EXPECT_EQ(dto.updated_at, "2026-01-31T08:15:01.500+00:00");
  EXPECT_EQ(dto.last_used, "2026-01-31T08:15:01.000001+00:00");
}

TEST(OlderVaultFields, Writers) {
  set_entry_clock_for_tests(&fixed_now);
  VaultEntry e;
  e.fields.push_back({"username", vk::memory::SecretString("u"), true, FieldType::Text});
  e.fields.push_back({"password", vk::memory::SecretString("p1"), false, FieldType::Text});
  e.fields.push_back({"password", vk::memory::SecretString("p2"), false, FieldType::Text});
  e.fields.push_back({"PIN", vk::memory::SecretString("1"), true, FieldType::Password});
  e.fields.push_back({"note", vk::memory::SecretString("n"), false, FieldType::Text});
  set_entry_field(e, "username", "alice");
  EXPECT_TRUE(e.fields[0].sensitive);  // kept
  set_password_field(e, "new");
  EXPECT_EQ(e.fields[1].value.view(), "new");
  EXPECT_EQ(e.fields[1].field_type, FieldType::Password);
  EXPECT_EQ(e.fields[2].value.view(), "p2");
  set_url_field(e, " example ");
  EXPECT_EQ(find_entry_field(e, "url")->value.view(), " example ");
  EXPECT_EQ(find_entry_field(e, "url")->field_type, FieldType::Url);
  set_url_field(e, "  ");
  EXPECT_EQ(find_entry_field(e, "url"), nullptr);
  vk::auth::CustomFieldList custom;
  custom.push_back(
      {SecretText("Address"), SecretText("x"), false, vk::auth::CustomFieldKind::address});
  custom.push_back(
      {SecretText("Secret"), SecretText("y"), true, vk::auth::CustomFieldKind::password});
  replace_custom_entry_fields(e, custom);
  std::vector<std::string> names;
  for (const auto& f : e.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"username", "password", "password", "note", "Address",
                                             "Secret"}));
  EXPECT_EQ(e.fields[4].field_type, FieldType::Text);
  EXPECT_EQ(e.fields[5].field_type, FieldType::Password);
  EXPECT_EQ(e.modified_at, fixed_now());

  const std::vector<std::pair<std::string, TagList>> categories = {
      {"Work", {"x", "cat:Work"}},
      {"work", {"x", "cat:work"}},
      {"Notes", {"x"}},
      {"2FA", {"x"}},
      {"  ", {"x"}},
      {"contacts", {"x", "cat:contacts"}},
      {"notes:Work", {"x", "cat:notes:Work"}},
      {std::string(300, 'c'), {"x", "cat:" + std::string(300, 'c')}},
  };
  for (const auto& [category, tags] : categories) {
    e.tags = {"cat:Old", "x"};
    apply_category_tag(e, category);
    EXPECT_EQ(e.tags, tags) << category;
  }
  // Older-vault fields as custom fields: only non-reserved names, kinds from the field types.
  auto as_custom = vault_fields_as_custom_fields(e.fields);
  ASSERT_EQ(as_custom.size(), 2u);
  EXPECT_EQ(as_custom[1].kind, vk::auth::CustomFieldKind::password);
  set_entry_clock_for_tests(nullptr);
}

}  // namespace
}  // namespace vk::app
