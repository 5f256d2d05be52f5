#include "vk/app/canonical_entries.hpp"

#include <algorithm>

namespace vk::app {

void sort_entries_by_id(EntryRefs& entries) {
  // std::string_view compares through char_traits<char>, which compares as unsigned char.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const vk::auth::StegoEntryV1* a, const vk::auth::StegoEntryV1* b) {
                     return a->id.view() < b->id.view();
                   });
}

void msgpack_write_tags_field(vk::codec::Writer& writer,
                              std::span<const vk::auth::SecretText> tags) {
  writer.key("tags");
  writer.array_header(tags.size());
  for (const auto& tag : tags) writer.text(tag.view());
}

vk::codec::Result<vk::memory::SecretBuffer> encode_vault_entries(const EntryRefs& sorted_entries) {
  vk::codec::Writer w;
  w.array_header(sorted_entries.size());
  for (const auto* entry : sorted_entries) {
    const bool has_tags = !entry->tags.empty();
    const bool has_fields = !entry->custom_fields.empty();
    const bool has_history = !entry->password_history.empty();
    w.map_header(11 + static_cast<std::size_t>(has_tags) + has_fields + has_history);
    w.key("id");
    w.text(entry->id.view());
    w.key("name");
    w.text(entry->name.view());
    w.key("entry_type");
    w.text(entry->entry_type.view());
    w.key("username");
    w.text(entry->username.view());
    w.key("password");
    w.text(entry->password.view());
    w.key("url");
    entry->url ? w.text(entry->url->view()) : w.nil();
    w.key("notes");
    entry->notes ? w.text(entry->notes->view()) : w.nil();
    w.key("category");
    w.text(entry->category.view());
    if (has_tags) msgpack_write_tags_field(w, entry->tags);
    if (has_fields) {
      w.key("custom_fields");
      w.array_header(entry->custom_fields.size());
      for (const auto& field : entry->custom_fields) vk::auth::write_custom_field(w, field);
    }
    if (has_history) {
      w.key("password_history");
      w.array_header(entry->password_history.size());
      for (const auto& item : entry->password_history) {
        vk::auth::write_password_history_item(w, item);
      }
    }
    w.key("favorite");
    w.boolean(entry->favorite);
    w.key("created_at");
    w.text(entry->created_at.view());
    w.key("updated_at");
    w.text(entry->updated_at.view());
  }
  return w.finish_secret();
}

}  // namespace vk::app
