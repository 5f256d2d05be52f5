#include "vk/auth/entry_records.hpp"

#include <array>
#include <utility>

#include "vk/base/try.hpp"

namespace vk::auth {
namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;

constexpr std::array<std::string_view, 7> kKindTexts = {
    "text", "password", "url", "email", "phone", "date", "address",
};

// Field order is the written order, the array-form position and the integer key.
constexpr FieldSpec kEntryFields[] = {
    {"id", Presence::Required},
    {"name", Presence::Required},
    {"entry_type", Presence::Required},
    {"username", Presence::Defaulted},
    {"password", Presence::Defaulted},
    // url and notes default to none also when an array stops before them.
    {"url", Presence::Defaulted},
    {"notes", Presence::Defaulted},
    {"category", Presence::Defaulted},
    {"tags", Presence::Defaulted},
    {"custom_fields", Presence::Defaulted},
    {"password_history", Presence::Defaulted},
    {"favorite", Presence::Defaulted},
    {"created_at", Presence::Required},
    {"updated_at", Presence::Required},
};
constexpr RecordSpec kEntrySpec{"StegoEntryV1", kEntryFields};

constexpr FieldSpec kCustomFieldFields[] = {
    {"label", Presence::Required},
    {"value", Presence::Required},
    {"sensitive", Presence::Defaulted},
    {"kind", Presence::Defaulted},
};
constexpr RecordSpec kCustomFieldSpec{"CustomFieldV1", kCustomFieldFields};

constexpr FieldSpec kHistoryFields[] = {
    {"password", Presence::Required},
    {"replaced_at", Presence::Required},
};
constexpr RecordSpec kHistorySpec{"PasswordHistoryV1", kHistoryFields};

Result<void> read_optional_text(Reader& r, std::optional<SecretText>& out) {
  auto nil = r.take_nil();
  if (!nil) return std::unexpected(nil.error());
  if (*nil) {
    out.reset();
    return {};
  }
  out.emplace();
  return r.read_text(*out);
}

Result<void> read_bool_into(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// Wipes the list's spare capacity and then every element with `zeroize`, empties the list (each
// element wipes itself again as it is destroyed) and zeroes the block the elements occupied.
template <class Vec, class F>
void wipe_list(Vec& list, F&& zeroize) noexcept {
  wipe_spare_capacity(list);
  for (auto& item : list) zeroize(item);
  list.clear();
  wipe_spare_capacity(list);
}

}  // namespace

// Spare capacity lies outside the list's live range; the sanitizer's container annotations would
// flag these stores although the block is the list's own, so this one function goes unchecked.
__attribute__((no_sanitize("address"))) void zero_raw_storage(void* p, std::size_t n) noexcept {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

std::string_view custom_field_kind_text(CustomFieldKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindTexts.size() ? kKindTexts[index] : std::string_view{};
}

std::optional<CustomFieldKind> parse_custom_field_kind(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<CustomFieldKind>(i);
  }
  return std::nullopt;
}

// ---- Writers ----------------------------------------------------------------------------------

void write_custom_field(Writer& w, const CustomFieldV1& field) {
  const bool has_kind = field.kind != CustomFieldKind::text;
  w.map_header(has_kind ? 4 : 3);
  w.key("label");
  w.text(field.label.view());
  w.key("value");
  w.text(field.value.view());
  w.key("sensitive");
  w.boolean(field.sensitive);
  if (has_kind) {
    w.key("kind");
    w.text(custom_field_kind_text(field.kind));
  }
}

void write_password_history_item(Writer& w, const PasswordHistoryV1& item) {
  w.map_header(2);
  w.key("password");
  w.text(item.password.view());
  w.key("replaced_at");
  w.text(item.replaced_at.view());
}

void write_stego_entry(Writer& w, const StegoEntryV1& e) {
  const std::size_t count = 11 + (e.tags.empty() ? 0 : 1) + (e.custom_fields.empty() ? 0 : 1) +
                            (e.password_history.empty() ? 0 : 1);
  w.map_header(count);
  w.key("id");
  w.text(e.id.view());
  w.key("name");
  w.text(e.name.view());
  w.key("entry_type");
  w.text(e.entry_type.view());
  w.key("username");
  w.text(e.username.view());
  w.key("password");
  w.text(e.password.view());
  w.key("url");
  e.url ? w.text(e.url->view()) : w.nil();
  w.key("notes");
  e.notes ? w.text(e.notes->view()) : w.nil();
  w.key("category");
  w.text(e.category.view());
  if (!e.tags.empty()) {
    w.key("tags");
    w.array_header(e.tags.size());
    for (const auto& tag : e.tags) w.text(tag.view());
  }
  if (!e.custom_fields.empty()) {
    w.key("custom_fields");
    w.array_header(e.custom_fields.size());
    for (const auto& field : e.custom_fields) write_custom_field(w, field);
  }
  if (!e.password_history.empty()) {
    w.key("password_history");
    w.array_header(e.password_history.size());
    for (const auto& item : e.password_history) write_password_history_item(w, item);
  }
  w.key("favorite");
  w.boolean(e.favorite);
  w.key("created_at");
  w.text(e.created_at.view());
  w.key("updated_at");
  w.text(e.updated_at.view());
}

// ---- Readers ----------------------------------------------------------------------------------

Result<void> read_custom_field(Reader& reader, CustomFieldV1& out) {
  return reader.read_record(kCustomFieldSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(out.label);
      case 1:
        return r.read_text(out.value);
      case 2:
        return read_bool_into(r, out.sensitive);
      case 3: {
        auto v = r.read_variant("CustomFieldKind", kKindTexts);
        if (!v) return std::unexpected(v.error());
        out.kind = static_cast<CustomFieldKind>(*v);
        return {};
      }
      default:
        return {};
    }
  });
}

Result<void> read_password_history_item(Reader& reader, PasswordHistoryV1& out) {
  return reader.read_record(kHistorySpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(out.password);
      case 1:
        return r.read_text(out.replaced_at);
      default:
        return {};
    }
  });
}

Result<CustomFieldList> read_custom_fields(Reader& reader) {
  CustomFieldList out;
  VK_TRY(vk::codec::read_list(reader, out, read_custom_field));
  return out;
}

Result<PasswordHistoryList> read_password_history(Reader& reader) {
  PasswordHistoryList out;
  VK_TRY(vk::codec::read_list(reader, out, read_password_history_item));
  return out;
}

Result<void> read_stego_entry(Reader& reader, StegoEntryV1& e) {
  return reader.read_record(kEntrySpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(e.id);
      case 1:
        return r.read_text(e.name);
      case 2:
        return r.read_text(e.entry_type);
      case 3:
        return r.read_text(e.username);
      case 4:
        return r.read_text(e.password);
      case 5:
        return read_optional_text(r, e.url);
      case 6:
        return read_optional_text(r, e.notes);
      case 7:
        return r.read_text(e.category);
      case 8:
        return vk::codec::read_list(r, e.tags, [](Reader& er, SecretText& tag) -> Result<void> {
          return er.read_text(tag);
        });
      case 9:
        return vk::codec::read_list(r, e.custom_fields, read_custom_field);
      case 10:
        return vk::codec::read_list(r, e.password_history, read_password_history_item);
      case 11:
        return read_bool_into(r, e.favorite);
      case 12:
        return r.read_text(e.created_at);
      case 13:
        return r.read_text(e.updated_at);
      default:
        return {};
    }
  });
}

Result<StegoEntryList> read_stego_entries(Reader& reader) {
  StegoEntryList out;
  VK_TRY(vk::codec::read_list(reader, out, read_stego_entry));
  return out;
}

// ---- Wipes ------------------------------------------------------------------------------------

void zeroize_custom_field(CustomFieldV1& field) noexcept {
  field.label.wipe();
  field.value.wipe();
  field.sensitive = false;
}

void zeroize_password_history(PasswordHistoryV1& item) noexcept {
  item.password.wipe();
  item.replaced_at.wipe();
}

void zeroize_stego_entry(StegoEntryV1& e) noexcept {
  e.id.wipe();
  e.name.wipe();
  e.entry_type.wipe();
  e.username.wipe();
  e.password.wipe();
  for (auto* optional_text : {&e.url, &e.notes}) {
    if (optional_text->has_value()) {
      (*optional_text)->wipe();
      optional_text->reset();
    }
  }
  e.category.wipe();
  wipe_list(e.tags, [](SecretText& tag) noexcept { tag.wipe(); });
  wipe_list(e.custom_fields, zeroize_custom_field);
  wipe_list(e.password_history, zeroize_password_history);
  e.favorite = false;
  e.created_at.wipe();
  e.updated_at.wipe();
}

void zeroize_stego_entries(StegoEntryList& entries) noexcept {
  wipe_list(entries, zeroize_stego_entry);
}

}  // namespace vk::auth
