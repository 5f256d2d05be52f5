/*
 * Turns entries from two storage forms, the stego records and the older vault entries, into one
 * list item, and cleans and writes back the tags, category and fields behind it. Reading goes
 * through stego_entry_to_dto or vault_entry_to_dto, which work out folder, category, list type and
 * strength, and then to JSON through entry_to_dto or write_entry_dto. Folder and category live
 * among the tags of a vault entry under the prefixes "folder:" and "cat:", so the readers strip
 * what the writers add. The one piece of shared state is the clock behind modified_at.
 */
#include "services/entries/entry_model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vk/codec/text_formats.hpp"
#include "vk/password/strength.hpp"
#include "vk/password/unicode_text.hpp"

namespace vk::app {

namespace {

using vk::auth::CustomFieldKind;
using vk::auth::SecretText;
using vk::password::first_scalars;
using vk::password::lower_full;
using vk::password::trim_white_space;
using vk::vault::EntryField;
using vk::vault::EntryType;
using vk::vault::FieldType;
using vk::vault::VaultEntry;

// Atomic because one thread may swap the clock while another stamps an entry; the pointer is never
// null, since set_entry_clock_for_tests turns null into utc_now.
std::atomic<vk::vault::Instant (*)()> g_entry_clock{&vk::vault::utc_now};

// substr clamps its length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The word tests compare byte for byte, so callers must pass text that is already lower-cased. The
// "notes:" form lets a category such as "notes:work" still count as a note.
bool is_note_word(std::string_view lower) {
  return lower == "note" || lower == "notes" || lower == "secure-note" ||
         starts_with(lower, "notes:");
}
bool is_wallet_word(std::string_view lower) {
  return lower == "bank" || lower == "fiat" || lower == "wallet" || lower == "wallets" ||
         lower == "crypto";
}
bool is_totp_word(std::string_view lower) {
  return lower == "totp" || lower == "2fa" || lower == "authenticator";
}
bool is_contact_word(std::string_view lower) {
  return lower == "contacts" || starts_with(lower, "contacts:");
}

// An address has no field type of its own here and is stored as Text, so it reads back as a text
// field. The return after the switch covers a value outside the enumerators.
FieldType field_type_of_kind(CustomFieldKind kind) {
  switch (kind) {
    case CustomFieldKind::password:
      return FieldType::Password;
    case CustomFieldKind::url:
      return FieldType::Url;
    case CustomFieldKind::email:
      return FieldType::Email;
    case CustomFieldKind::phone:
      return FieldType::Phone;
    case CustomFieldKind::date:
      return FieldType::Date;
    case CustomFieldKind::text:
    case CustomFieldKind::address:
      return FieldType::Text;
  }
  return FieldType::Text;
}

// Zeroes the whole capacity and not just the current size, since a name that was once longer can
// leave bytes behind its end. The wipe comes before clear, which would only reset the length.
void wipe_field(EntryField& field) noexcept {
  vk::memory::secure_zero(field.name.data(), field.name.capacity());
  field.name.clear();
  field.value.wipe();
}

// Removes the fields `drop` selects, each wiped before it goes.
template <typename Pred>
void remove_fields(VaultEntry& entry, Pred drop) {
  // `drop` judges by the name, so it has to run before wipe_field clears that name.
  std::erase_if(entry.fields, [&](EntryField& field) {
    if (!drop(field)) return false;
    wipe_field(field);
    return true;
  });
}

// Called last by the writers that change fields, so modified_at moves even when the new value
// equals the old one.
void touch(VaultEntry& entry) {
  entry.modified_at = entry_clock_now();
}

}  // namespace

// ---- Tags, folder and custom fields
// --------------------------------------------------------------

TagList normalize_entry_tags(const TagList& tags) {
  // Each tag is trimmed, cut to its maximum length and then compared in lower case, so the first
  // spelling wins: " Work ", "work", "folder:x" and "" give just "Work". Folder tags are dropped
  // because the folder is set apart, through set_folder_tag.
  TagList out;
  std::vector<std::string> seen;
  for (const auto& tag : tags) {
    // Counts kept tags, so blanks and duplicates do not use up the limit.
    if (out.size() >= kMaxTags) break;
    const std::string_view cut = first_scalars(trim_white_space(tag), kMaxTagLength);
    if (cut.empty() || starts_with(cut, kFolderTagPrefix)) continue;
    // The key is copied into its own string because the lower-cased result is a temporary that
    // ends with this statement.
    std::string key(lower_full(cut).view());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.emplace_back(cut);
  }
  return out;
}

// Old folder tags go first, so at most one remains, and a blank name just removes the folder.
// `folder` must not view into `tags`, as it is read after the erase. The new tag is added without
// regard to kMaxTags.
void set_folder_tag(TagList& tags, std::string_view folder) {
  std::erase_if(tags, [](const std::string& tag) { return starts_with(tag, kFolderTagPrefix); });
  const std::string_view name = first_scalars(trim_white_space(folder), kMaxFolderLength);
  if (!name.empty()) tags.push_back(std::string(kFolderTagPrefix) + std::string(name));
}

// The first folder tag with a non-blank name wins, yet none of them reaches the other tags:
// "folder: ", "a", "folder:Home" gives "Home" and the single tag "a".
std::pair<std::string, TagList> split_folder_tag(const TagList& tags) {
  std::string folder;
  TagList rest;
  for (const auto& tag : tags) {
    if (starts_with(tag, kFolderTagPrefix)) {
      if (folder.empty()) {
        folder =
            std::string(trim_white_space(std::string_view(tag).substr(kFolderTagPrefix.size())));
      }
      continue;
    }
    rest.push_back(tag);
  }
  return {std::move(folder), std::move(rest)};
}

std::expected<vk::auth::CustomFieldList, AppError> normalize_custom_fields(
    const CustomFieldDtoList& fields) {
  // One unknown kind fails the whole list, but only for a field that is reached: a blank label is
  // skipped before its kind is parsed, and nothing after the last allowed field is looked at.
  vk::auth::CustomFieldList out;  // wipes what it held when dropped on the error path too
  for (const auto& field : fields) {
    if (out.size() >= kMaxCustomFields) break;
    const std::string_view label =
        first_scalars(trim_white_space(field.label.view()), kMaxCustomLabelLength);
    if (label.empty()) continue;
    const std::string_view kind_text = trim_white_space(field.kind.view());
    // A blank kind means text and is not an error.
    CustomFieldKind kind = CustomFieldKind::text;
    if (!kind_text.empty()) {
      auto parsed = vk::auth::parse_custom_field_kind(kind_text);
      if (!parsed) return std::unexpected(AppError::validation("CUSTOM_FIELD_KIND_INVALID"));
      kind = *parsed;
    }
    vk::auth::CustomFieldV1 cleaned;
    cleaned.label = SecretText(label);
    // The value is cut but not trimmed, so spaces at either end, which may belong to a secret, are
    // kept.
    cleaned.value = SecretText(first_scalars(field.value.view(), kMaxCustomValueLength));
    // A password field is sensitive even when the request says otherwise.
    cleaned.sensitive = field.sensitive || kind == CustomFieldKind::password;
    cleaned.kind = kind;
    out.push_back(std::move(cleaned));
  }
  return out;
}

// The result holds ordinary strings, which do not wipe themselves as the source texts do.
TagList tags_of(const vk::auth::SecureVector<SecretText>& tags) {
  TagList out;
  out.reserve(tags.size());
  for (const auto& tag : tags) out.emplace_back(tag.view());
  return out;
}

vk::auth::SecureVector<SecretText> secret_tags(const TagList& tags) {
  vk::auth::SecureVector<SecretText> out;
  out.reserve(tags.size());
  for (const auto& tag : tags) out.emplace_back(tag);
  return out;
}

// ---- Categories
// ----------------------------------------------------------------------------------

std::string_view category_kind(std::string_view category) {
  // The lower-cased text needs a named variable, as `l` only views it. The word lists do not
  // overlap, so the order of the tests does not affect the answer; an unknown or empty category
  // counts as "login".
  const auto lower = lower_full(category);
  const std::string_view l = lower.view();
  if (is_note_word(l)) return "note";
  if (is_contact_word(l)) return "contact";
  if (is_wallet_word(l)) return "wallet";
  if (is_totp_word(l)) return "totp";
  return "login";
}

// Contact and authenticator words have no storage type of their own here and become Login;
// list_entry_type tells them apart again by the category text.
EntryType category_entry_type(std::string_view category) {
  const auto lower = lower_full(category);
  const std::string_view l = lower.view();
  if (is_note_word(l)) return EntryType::SecureNote;
  if (is_wallet_word(l)) return EntryType::CryptoWallet;
  return EntryType::Login;
}

// Each word returned maps back to the same type through category_entry_type, so a defaulted
// category does not change how the entry is classed.
std::string_view default_category(EntryType type) {
  switch (type) {
    case EntryType::SecureNote:
      return "notes";
    case EntryType::CryptoWallet:
      return "wallet";
    default:
      return "login";
  }
}

// The category outranks the stored type, except that "login" also stands for an unknown word, and
// then the type decides. A SecureNote filed under "bank" lists as "wallet", one under "travel" as
// "note".
std::string_view list_entry_type(EntryType type, std::string_view category) {
  const std::string_view kind = category_kind(category);
  if (kind != "login") return kind;
  switch (type) {
    case EntryType::SecureNote:
      return "note";
    case EntryType::CryptoWallet:
      return "wallet";
    default:
      return "login";
  }
}

// ---- List item
// -----------------------------------------------------------------------------------

std::string_view password_strength_label(std::optional<std::string_view> password) {
  // A missing and an empty password get the same label, so no estimate is run for either.
  if (!password || password->empty()) return "none";
  const double bits = vk::password::estimate_entropy_bits(*password);
  // Clamped before the penalties, so extra entropy beyond 100 bits cannot make up for them: a
  // common password ends at 20 at best and stays "weak". At 75 bits, a recognizable pattern leaves
  // 45, "medium".
  int score = static_cast<int>(std::clamp(bits, 0.0, 100.0));
  const auto issue = vk::password::estimate_password_strength(
      vk::password::shared_strength_estimator(), *password);
  if (issue) {
    using K = vk::password::PasswordIssueKind;
    switch (issue->kind) {
      case K::CommonPassword:
        score -= 80;
        break;
      case K::TooShort:
        score -= 50;
        break;
      // Excess length costs nothing; the entropy score stands.
      case K::TooLong:
        break;
      case K::LowEntropy:
        score -= 40;
        break;
      case K::RecognizablePattern:
        score -= 30;
        break;
      case K::RepeatedCharacters:
        score -= 20;
        break;
    }
  }
  score = std::max(score, 0);
  // Both bounds are exclusive: exactly 60 is "medium" and exactly 40 is "weak".
  if (score > 60) return "strong";
  if (score > 40) return "medium";
  return "weak";
}

std::string format_vault_instant(const vk::vault::Instant& instant) {
  return vk::codec::format_rfc3339_utc(instant.unix_seconds, instant.nanos);
}

EntryDto stego_entry_to_dto(const vk::auth::StegoEntryV1& entry) {
  // This form's storage type is derived from the category, and its times are already text, so they
  // are copied as they stand. last_used stays unset.
  const EntryType type = category_entry_type(entry.category.view());
  EntryDto dto;
  dto.id = std::string(entry.id.view());
  dto.name = std::string(entry.name.view());
  dto.username = std::string(entry.username.view());
  if (entry.url) dto.url = std::string(entry.url->view());
  dto.category = entry.category.empty() ? std::string(default_category(type))
                                        : std::string(entry.category.view());
  auto [folder, tags] = split_folder_tag(tags_of(entry.tags));
  dto.folder = std::move(folder);
  dto.tags = std::move(tags);
  dto.favorite = entry.favorite;
  dto.strength = std::string(password_strength_label(entry.password.view()));
  dto.created_at = std::string(entry.created_at.view());
  dto.updated_at = std::string(entry.updated_at.view());
  // "watch-wallet" is the one stored type that is carried over, whatever the category; others are
  // worked out from dto.category, which must be filled by now.
  dto.entry_type = vk::password::equals_ignoring_ascii_case(entry.entry_type.view(), "watch-wallet")
                       ? "watch-wallet"
                       : std::string(list_entry_type(type, dto.category));
  return dto;
}

EntryDto vault_entry_to_dto(const VaultEntry& entry) {
  EntryDto dto;
  dto.id = vk::codec::format_uuid(entry.id);
  dto.name = entry.name;
  if (const auto* field = find_entry_field(entry, "username")) {
    dto.username = std::string(field->value.view());
  }
  // A url field that exists but is empty gives an empty string, not an absent url.
  if (const auto* field = find_entry_field(entry, "url"))
    dto.url = std::string(field->value.view());
  // Views into `entry`, without making another copy of the password; it stays unset when there is
  // no such field.
  std::optional<std::string_view> password;
  if (const auto* field = find_entry_field(entry, "password")) password = field->value.view();

  std::optional<std::string> category;
  TagList plain_tags;
  // Only the first category tag counts, even when blank: "cat:" followed by "cat:bank" falls back
  // to the type's default. This differs from folders, where a blank one is passed over. Category
  // tags are kept out of the visible tags either way.
  bool category_seen = false;
  for (const auto& tag : entry.tags) {
    if (starts_with(tag, kCategoryTagPrefix)) {
      if (!category_seen) {
        category_seen = true;
        const std::string_view rest =
            trim_white_space(std::string_view(tag).substr(kCategoryTagPrefix.size()));
        if (!rest.empty()) category = std::string(rest);
      }
      continue;
    }
    plain_tags.push_back(tag);
  }
  dto.category = category ? *category : std::string(default_category(entry.entry_type));
  auto [folder, tags] = split_folder_tag(plain_tags);
  dto.folder = std::move(folder);
  dto.tags = std::move(tags);
  dto.favorite = entry.favorite;
  dto.entry_type = std::string(list_entry_type(entry.entry_type, dto.category));
  dto.strength = std::string(password_strength_label(password));
  if (entry.accessed_at) dto.last_used = format_vault_instant(*entry.accessed_at);
  dto.created_at = format_vault_instant(entry.created_at);
  dto.updated_at = format_vault_instant(entry.modified_at);
  return dto;
}

// The ordered object keeps insertion order, so keys added or moved here need the same change in
// write_entry_dto.
nlohmann::ordered_json entry_to_dto(const EntryDto& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["username"] = item.username;
  out["url"] = item.url ? nlohmann::ordered_json(*item.url) : nlohmann::ordered_json(nullptr);
  out["entryType"] = item.entry_type;
  out["category"] = item.category;
  out["tags"] = item.tags;
  out["folder"] = item.folder;
  out["favorite"] = item.favorite;
  out["strength"] = item.strength;
  out["lastUsed"] =
      item.last_used ? nlohmann::ordered_json(*item.last_used) : nlohmann::ordered_json(nullptr);
  out["createdAt"] = item.created_at;
  out["updatedAt"] = item.updated_at;
  return out;
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written as the shell writes its wire text: ASCII only, other characters as \u escapes
  // (surrogate pairs above the basic plane), a broken sequence as U+FFFD.
  auto escape = [&](std::uint32_t unit) {
    // Writes exactly four hex digits, so `unit` must fit in 16 bits; larger code points are split
    // before they get here.
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 15]);
    out.push_back(kHex[(unit >> 8) & 15]);
    out.push_back(kHex[(unit >> 4) & 15]);
    out.push_back(kHex[unit & 15]);
  };
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::uint32_t cp = 0xfffd;
      std::size_t extra = 0;
      // The lead byte's high bits give the number of continuation bytes, and its low bits start
      // the code point.
      if ((c & 0xe0) == 0xc0) {
        cp = c & 0x1f;
        extra = 1;
      } else if ((c & 0xf0) == 0xe0) {
        cp = c & 0x0f;
        extra = 2;
      } else if ((c & 0xf8) == 0xf0) {
        cp = c & 0x07;
        extra = 3;
      }
      // No length was set for a stray continuation byte or a lead of 0xf8 and above, so these
      // count as broken.
      bool valid = extra != 0;
      for (std::size_t k = 1; valid && k <= extra; ++k) {
        if (i + k >= text.size()) {
          valid = false;
          break;
        }
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (next & 0x3f);
      }
      if (!valid) {
        escape(0xfffd);
        continue;
      }
      // Skips the continuation bytes; the loop's own increment covers the lead.
      i += extra;
      if (cp >= 0x10000) {
        // U+1F600 leaves 0xf600, whose upper bits give 0xd83d and lower ten bits 0xde00.
        cp -= 0x10000;
        escape(0xd800 + (cp >> 10));
        escape(0xdc00 + (cp & 0x3ff));
      } else {
        escape(cp);
      }
      continue;
    }
    const char ch = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // DEL is escaped along with the control characters that have no short form, though JSON
        // itself would allow it raw.
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_entry_dto(std::string& out, const EntryDto& item) {
  // Builds the text straight into `out`, without a JSON tree in between. Key names are written
  // unescaped, so they must stay plain literals.
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out += "\":";
  };
  auto text_or_null = [&](const std::optional<std::string>& value) {
    if (value) {
      write_json_string(out, *value);
    } else {
      out += "null";
    }
  };
  out.push_back('{');
  key("id");
  write_json_string(out, item.id);
  key("name");
  write_json_string(out, item.name);
  key("username");
  write_json_string(out, item.username);
  key("url");
  text_or_null(item.url);
  key("entryType");
  write_json_string(out, item.entry_type);
  key("category");
  write_json_string(out, item.category);
  key("tags");
  out.push_back('[');
  for (std::size_t i = 0; i < item.tags.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json_string(out, item.tags[i]);
  }
  out.push_back(']');
  key("folder");
  write_json_string(out, item.folder);
  key("favorite");
  out += item.favorite ? "true" : "false";
  key("strength");
  write_json_string(out, item.strength);
  key("lastUsed");
  text_or_null(item.last_used);
  key("createdAt");
  write_json_string(out, item.created_at);
  key("updatedAt");
  write_json_string(out, item.updated_at);
  out.push_back('}');
}

// ---- Older stego-vault entries
// -------------------------------------------------------------------

bool is_reserved_field_name(std::string_view name) {
  return name == "username" || name == "password" || name == "url" || name == "note" ||
         name == "totp";
}

// The pointer leads into entry.fields and is void once a field is added or removed.
const EntryField* find_entry_field(const VaultEntry& entry, std::string_view name) {
  for (const auto& field : entry.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Changes the first match and leaves its sensitive flag and type alone; a new field starts with
// the EntryField defaults. Names that need particular settings therefore go through
// set_password_field or set_url_field.
void set_entry_field(VaultEntry& entry, std::string_view name, std::string_view value) {
  auto it = std::find_if(entry.fields.begin(), entry.fields.end(),
                         [&](const EntryField& f) { return f.name == name; });
  if (it != entry.fields.end()) {
    it->value = vk::memory::SecretString(value);
  } else {
    EntryField field;
    field.name = std::string(name);
    field.value = vk::memory::SecretString(value);
    entry.fields.push_back(std::move(field));
  }
  touch(entry);
}

void set_password_field(VaultEntry& entry, std::string_view password) {
  auto it = std::find_if(entry.fields.begin(), entry.fields.end(),
                         [](const EntryField& f) { return f.name == "password"; });
  if (it == entry.fields.end()) {
    EntryField field;
    field.name = "password";
    entry.fields.push_back(std::move(field));
    // push_back may move the fields to new storage, so the iterator is taken afresh.
    it = std::prev(entry.fields.end());
  }
  it->value = vk::memory::SecretString(password);
  // Set on an existing field too, so one stored with other settings is corrected.
  it->sensitive = true;
  it->field_type = FieldType::Password;
  touch(entry);
}

void set_url_field(VaultEntry& entry, std::optional<std::string_view> url) {
  // A blank or absent url removes every field of that name, while a real one is stored untrimmed
  // in the first.
  if (url && !vk::password::is_blank(*url)) {
    set_entry_field(entry, "url", *url);
    // set_entry_field does not set the flag and type, so the same first match is found again to do
    // it.
    for (auto& field : entry.fields) {
      if (field.name == "url") {
        field.sensitive = false;
        field.field_type = FieldType::Url;
        break;
      }
    }
    return;
  }
  remove_fields(entry, [](const EntryField& f) { return f.name == "url"; });
  touch(entry);
}

// Built-in words, in any letter case, and blanks leave no tag, and vault_entry_to_dto then shows
// the default for the entry's type. Other names keep their spelling, so "Travel" becomes
// "cat:Travel". modified_at is not changed here, and `category` must not view into entry.tags,
// which is erased from first.
void apply_category_tag(VaultEntry& entry, std::string_view category) {
  std::erase_if(entry.tags,
                [](const std::string& tag) { return starts_with(tag, kCategoryTagPrefix); });
  const std::string_view trimmed = trim_white_space(category);
  if (trimmed.empty()) return;
  const auto lower = lower_full(trimmed);
  static constexpr std::string_view kBuiltIn[] = {
      "2fa",   "note",   "bank",   "fiat",    "totp",        "login",
      "notes", "wallet", "crypto", "wallets", "secure-note", "authenticator"};
  for (std::string_view word : kBuiltIn) {
    if (lower.view() == word) return;
  }
  entry.tags.push_back(std::string(kCategoryTagPrefix) + std::string(trimmed));
}

void replace_custom_entry_fields(VaultEntry& entry, const vk::auth::CustomFieldList& fields) {
  // Reserved fields stay in place and the new ones follow them in list order. The list is taken as
  // given; trimming and limits belong to normalize_custom_fields.
  remove_fields(entry, [](const EntryField& f) { return !is_reserved_field_name(f.name); });
  for (const auto& custom : fields) {
    EntryField field;
    field.name = std::string(custom.label.view());
    field.value = vk::memory::SecretString(custom.value.view());
    field.sensitive = custom.sensitive;
    field.field_type = field_type_of_kind(custom.kind);
    entry.fields.push_back(std::move(field));
  }
  touch(entry);
}

// Types without a case of their own read as "text", so the result is always a usable kind name.
std::string_view field_type_kind_text(FieldType type) {
  switch (type) {
    case FieldType::Password:
      return "password";
    case FieldType::Email:
      return "email";
    case FieldType::Url:
      return "url";
    case FieldType::Phone:
      return "phone";
    case FieldType::Date:
      return "date";
    default:
      return "text";
  }
}

vk::auth::CustomFieldList vault_fields_as_custom_fields(const std::vector<EntryField>& fields) {
  vk::auth::CustomFieldList out;
  for (const auto& field : fields) {
    if (is_reserved_field_name(field.name)) continue;
    vk::auth::CustomFieldV1 custom;
    custom.label = SecretText(field.name);
    custom.value = SecretText(field.value.view());
    custom.sensitive = field.sensitive;
    // Converts by way of the kind's text name, the same words a request uses, and falls back to
    // text if the parser does not accept it.
    custom.kind = vk::auth::parse_custom_field_kind(field_type_kind_text(field.field_type))
                      .value_or(CustomFieldKind::text);
    out.push_back(std::move(custom));
  }
  return out;
}

// Passing null restores the real clock; the change holds for the whole process until the next
// call.
void set_entry_clock_for_tests(vk::vault::Instant (*clock)()) {
  g_entry_clock.store(clock != nullptr ? clock : &vk::vault::utc_now);
}

vk::vault::Instant entry_clock_now() {
  return g_entry_clock.load()();
}

}  // namespace vk::app
