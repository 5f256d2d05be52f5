// Small vault entries for the state's tests.
#pragma once

#include <string>

#include "vk/auth/entry_records.hpp"

namespace vk::app::test {

inline vk::auth::StegoEntryV1 make_entry(const std::string& id, const std::string& password,
                                         bool with_lists = true) {
  using vk::auth::SecretText;
  vk::auth::StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText("name-" + id);
  e.entry_type = SecretText("login");
  e.username = SecretText("user-" + id);
  e.password = SecretText(password);
  e.url = SecretText("https://example.org/" + id);
  e.category = SecretText("web");
  e.created_at = SecretText("2026-01-01T00:00:00Z");
  e.updated_at = SecretText("2026-01-02T00:00:00Z");
  if (with_lists) {
    e.notes = SecretText("notes of " + id);
    e.tags.push_back(SecretText("tag"));
    e.custom_fields.push_back(
        {SecretText("pin"), SecretText("0000"), true, vk::auth::CustomFieldKind::password});
    e.password_history.push_back({SecretText("old-" + password), SecretText("2025-12-31")});
    e.favorite = true;
  }
  return e;
}

}  // namespace vk::app::test
