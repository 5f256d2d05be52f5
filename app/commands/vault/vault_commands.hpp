// The vault entry commands: reading, searching, creating, changing and deleting entries, the
// vault status and the password reuse summary. Besides the command bodies, the routines they are
// made of, for the tests and the benchmark.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "services/entries/entry_model.hpp"
#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

void get_vault_status_command(CommandContext& ctx);
void get_entries_command(CommandContext& ctx);
void get_password_reuse_summary_command(CommandContext& ctx);
void get_entry_command(CommandContext& ctx);
void get_entry_password_command(CommandContext& ctx);
void get_entry_notes_command(CommandContext& ctx);
void get_entry_custom_fields_command(CommandContext& ctx);
void get_entry_password_history_command(CommandContext& ctx);
void search_entries_command(CommandContext& ctx);
void create_entry_command(CommandContext& ctx);
void update_entry_command(CommandContext& ctx);
void delete_entry_command(CommandContext& ctx);
void get_credentials_by_url_command(CommandContext& ctx);

// ---- Writes
// --------------------------------------------------------------------------------------

struct CreateEntryRequest {
  vk::auth::SecretText name;
  vk::auth::SecretText username;
  vk::auth::SecretText password;
  std::optional<vk::auth::SecretText> url;
  vk::auth::SecretText category;
  std::optional<vk::auth::SecretText> notes;
  TagList tags;
  CustomFieldDtoList custom_fields;
  std::string folder;
};

struct UpdateEntryRequest {
  std::string id;
  std::optional<vk::auth::SecretText> name;
  std::optional<vk::auth::SecretText> username;
  std::optional<vk::auth::SecretText> password;
  std::optional<vk::auth::SecretText> url;
  std::optional<vk::auth::SecretText> category;
  std::optional<bool> favorite;
  std::optional<vk::auth::SecretText> notes;
  std::optional<TagList> tags;
  std::optional<CustomFieldDtoList> custom_fields;
  std::optional<vk::auth::SecretText> folder;
};

// The request decoders: the reader's description of the first failure, or the request.
[[nodiscard]] std::expected<CreateEntryRequest, std::string> decode_create_entry_request(
    const nlohmann::json* request);
[[nodiscard]] std::expected<UpdateEntryRequest, std::string> decode_update_entry_request(
    const nlohmann::json* request);

[[nodiscard]] std::expected<EntryDto, AppError> create_entry(AppState& state,
                                                             const CreateEntryRequest& request);
[[nodiscard]] std::expected<EntryDto, AppError> update_entry(AppState& state,
                                                             const UpdateEntryRequest& request);
[[nodiscard]] std::expected<void, AppError> delete_entry(AppState& state, std::string_view id);

// ---- Reads
// ---------------------------------------------------------------------------------------

// Every entry of the open vault as a list item, in store order.
[[nodiscard]] std::expected<std::vector<EntryDto>, AppError> load_entry_list_items(AppState& state);
// The JSON text of the list answer, written item by item without a tree.
[[nodiscard]] std::expected<std::string, AppError> entry_list_answer_text(AppState& state);

[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> vault_status(AppState& state);
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> password_reuse_summary(
    AppState& state);

// One match of a search and one hit.
struct EntrySearchMatch {
  std::string field;
  bool custom = false;
  bool sensitive = false;
  std::string excerpt;
};
struct EntrySearchResult {
  std::string id;
  std::string name;
  std::string entry_type;
  std::string category;
  std::vector<EntrySearchMatch> matches;
};

inline constexpr std::size_t kMaxSearchResults = 100;
inline constexpr std::size_t kMaxSearchMatches = 6;

[[nodiscard]] std::vector<EntrySearchResult> search_full_entries(
    std::string_view query, const vk::auth::StegoEntryList& entries);
[[nodiscard]] std::expected<std::vector<EntrySearchResult>, AppError> search_entries(
    AppState& state, std::string_view query);
[[nodiscard]] nlohmann::ordered_json search_results_to_json(
    const std::vector<EntrySearchResult>& results);

// ---- Entries by web address ----------------------------------------------------------------------

// The answer of get_credentials_by_url: the entries of the same site in list order, and a
// look-alike warning when none matched.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> credentials_by_url(
    AppState& state, std::string_view url);

}  // namespace vk::app
