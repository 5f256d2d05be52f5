// The entry model the vault and exchange commands share: tag and custom-field cleaning, the
// category tables, the list item (EntryDto) built from either storage form with its strength
// label, and the field writers of older stego-vault entries. All pure: no state, no locks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/vault/records.hpp"

namespace vk::app {

using TagList = std::vector<std::string>;

inline constexpr std::string_view kFolderTagPrefix = "folder:";
inline constexpr std::string_view kCategoryTagPrefix = "cat:";
inline constexpr std::size_t kMaxTagLength = 40;
inline constexpr std::size_t kMaxTags = 20;
inline constexpr std::size_t kMaxFolderLength = 40;
inline constexpr std::size_t kMaxCustomFields = 10;
inline constexpr std::size_t kMaxCustomLabelLength = 40;
inline constexpr std::size_t kMaxCustomValueLength = 500;

// ---- Tags, folder and custom fields
// --------------------------------------------------------------

[[nodiscard]] TagList normalize_entry_tags(const TagList& tags);
void set_folder_tag(TagList& tags, std::string_view folder);
// The folder name (empty when none) and the other tags.
[[nodiscard]] std::pair<std::string, TagList> split_folder_tag(const TagList& tags);

// A custom field as a request carries it (texts wiped on release).
struct CustomFieldDto {
  vk::auth::SecretText label;
  vk::auth::SecretText value;
  bool sensitive = false;
  vk::auth::SecretText kind;
};
using CustomFieldDtoList = vk::auth::SecureVector<CustomFieldDto>;

// Fails only with Validation "CUSTOM_FIELD_KIND_INVALID".
[[nodiscard]] std::expected<vk::auth::CustomFieldList, AppError> normalize_custom_fields(
    const CustomFieldDtoList& fields);

[[nodiscard]] TagList tags_of(const vk::auth::SecureVector<vk::auth::SecretText>& tags);
[[nodiscard]] vk::auth::SecureVector<vk::auth::SecretText> secret_tags(const TagList& tags);

// ---- Categories
// ----------------------------------------------------------------------------------

[[nodiscard]] std::string_view category_kind(std::string_view category);
[[nodiscard]] vk::vault::EntryType category_entry_type(std::string_view category);
[[nodiscard]] std::string_view default_category(vk::vault::EntryType type);
[[nodiscard]] std::string_view list_entry_type(vk::vault::EntryType type,
                                               std::string_view category);

// ---- List item
// -----------------------------------------------------------------------------------

struct EntryDto {
  std::string id;
  std::string name;
  std::string username;
  std::optional<std::string> url;
  std::string entry_type;
  std::string category;
  TagList tags;
  std::string folder;
  bool favorite = false;
  std::string strength;
  std::optional<std::string> last_used;
  std::string created_at;
  std::string updated_at;
};

// "none", "weak", "medium" or "strong"; rated with the process-wide estimator.
[[nodiscard]] std::string_view password_strength_label(std::optional<std::string_view> password);

[[nodiscard]] EntryDto stego_entry_to_dto(const vk::auth::StegoEntryV1& entry);
[[nodiscard]] EntryDto vault_entry_to_dto(const vk::vault::VaultEntry& entry);
[[nodiscard]] nlohmann::ordered_json entry_to_dto(const EntryDto& item);
// Appends the item's JSON text (the same keys and order) to `out`.
void write_entry_dto(std::string& out, const EntryDto& item);
// Appends `text` as a JSON string.
void write_json_string(std::string& out, std::string_view text);

[[nodiscard]] std::string format_vault_instant(const vk::vault::Instant& instant);

// ---- Older stego-vault entries
// -------------------------------------------------------------------

// True for "username", "password", "url", "note" and "totp" (byte for byte).
[[nodiscard]] bool is_reserved_field_name(std::string_view name);
void set_entry_field(vk::vault::VaultEntry& entry, std::string_view name, std::string_view value);
void set_password_field(vk::vault::VaultEntry& entry, std::string_view password);
void set_url_field(vk::vault::VaultEntry& entry, std::optional<std::string_view> url);
void apply_category_tag(vk::vault::VaultEntry& entry, std::string_view category);
void replace_custom_entry_fields(vk::vault::VaultEntry& entry,
                                 const vk::auth::CustomFieldList& fields);
// The value of the first field named exactly `name`, or none.
[[nodiscard]] const vk::vault::EntryField* find_entry_field(const vk::vault::VaultEntry& entry,
                                                            std::string_view name);

// The entry's non-reserved fields as custom fields, in field order.
[[nodiscard]] vk::auth::CustomFieldList vault_fields_as_custom_fields(
    const std::vector<vk::vault::EntryField>& fields);
[[nodiscard]] std::string_view field_type_kind_text(vk::vault::FieldType type);

// The time the field writers stamp; tests replace it.
void set_entry_clock_for_tests(vk::vault::Instant (*clock)());
[[nodiscard]] vk::vault::Instant entry_clock_now();

}  // namespace vk::app
