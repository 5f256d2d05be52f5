// The global search over every field of every entry, secrets included; secret matches come back
// without an excerpt.
#include "services/entries/entry_model.hpp"
#include "vault/vault_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/password/unicode_text.hpp"

namespace vk::app {

namespace {

using vk::auth::SecretText;
using vk::auth::StegoEntryV1;
using vk::password::find_case_insensitive;
using vk::password::scalar_count;
using vk::password::scalar_range;

constexpr std::size_t kExcerptBefore = 40;
constexpr std::size_t kExcerptAfter = 80;
constexpr std::string_view kEllipsis = "\u2026";

bool is_wallet_entry(const StegoEntryV1& entry) {
  return vk::password::equals_ignoring_ascii_case(entry.entry_type.view(), "watch-wallet") ||
         vk::password::equals_ignoring_ascii_case(entry.entry_type.view(), "wallet") ||
         category_kind(entry.category.view()) == "wallet";
}

std::string excerpt_of(std::string_view value, std::size_t at, std::size_t query_length) {
  const std::size_t length = scalar_count(value);
  const std::size_t begin = at > kExcerptBefore ? at - kExcerptBefore : 0;
  const std::size_t end = std::min(length, at + query_length + kExcerptAfter);
  std::string out;
  if (at > kExcerptBefore) out.append(kEllipsis);
  out.append(scalar_range(value, begin, end));
  if (at + query_length + kExcerptAfter < length) out.append(kEllipsis);
  return out;
}

std::expected<bool, AppError> read_decoy_flag(AppState& state) {
  auto decoy = state.is_decoy_session.lock();
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

// An older-vault entry as a full entry: public parts from its list item, the password from its
// "password" field, its notes part, its custom fields; no history.
StegoEntryV1 full_entry_of(const vk::vault::VaultEntry& entry) {
  const EntryDto dto = vault_entry_to_dto(entry);
  StegoEntryV1 full;
  full.id = SecretText(dto.id);
  full.name = SecretText(dto.name);
  full.entry_type = SecretText(dto.entry_type);
  full.username = SecretText(dto.username);
  if (dto.url) full.url = SecretText(*dto.url);
  full.category = SecretText(dto.category);
  TagList tags = dto.tags;
  if (!dto.folder.empty()) tags.push_back(std::string(kFolderTagPrefix) + dto.folder);
  full.tags = secret_tags(tags);
  if (const auto* field = find_entry_field(entry, "password")) {
    full.password = SecretText(field->value.view());
  }
  if (entry.notes) full.notes = SecretText(*entry.notes);
  full.custom_fields = vault_fields_as_custom_fields(entry.fields);
  full.favorite = dto.favorite;
  full.created_at = SecretText(dto.created_at);
  full.updated_at = SecretText(dto.updated_at);
  return full;
}

}  // namespace

std::vector<EntrySearchResult> search_full_entries(std::string_view query,
                                                   const vk::auth::StegoEntryList& entries) {
  std::vector<EntrySearchResult> results;
  const std::size_t query_length = scalar_count(query);
  for (const auto& entry : entries) {
    if (results.size() >= kMaxSearchResults) break;
    std::vector<EntrySearchMatch> matches;
    auto plain = [&](std::string_view label, std::string_view value, bool secret) {
      if (matches.size() >= kMaxSearchMatches || value.empty()) return;
      const auto at = find_case_insensitive(value, query);
      if (!at) return;
      matches.push_back({std::string(label), false, secret,
                         secret ? std::string() : excerpt_of(value, *at, query_length)});
    };
    const auto [folder, other_tags] = split_folder_tag(tags_of(entry.tags));
    std::string joined_tags;
    for (std::size_t i = 0; i < other_tags.size(); ++i) {
      if (i != 0) joined_tags += ", ";
      joined_tags += other_tags[i];
    }
    plain("name", entry.name.view(), false);
    plain("username", entry.username.view(), false);
    plain("url", entry.url ? entry.url->view() : std::string_view(), false);
    plain("category", entry.category.view(), false);
    plain("folder", folder, false);
    plain("tags", joined_tags, false);
    plain("password", entry.password.view(), true);
    plain("notes", entry.notes ? entry.notes->view() : std::string_view(), is_wallet_entry(entry));
    for (const auto& field : entry.custom_fields) {
      if (matches.size() >= kMaxSearchMatches) break;
      if (field.value.empty()) continue;
      const bool secret = field.sensitive || field.kind == vk::auth::CustomFieldKind::password;
      const auto in_value = find_case_insensitive(field.value.view(), query);
      if (in_value) {
        matches.push_back(
            {std::string(field.label.view()), true, secret,
             secret ? std::string() : excerpt_of(field.value.view(), *in_value, query_length)});
      } else if (find_case_insensitive(field.label.view(), query)) {
        matches.push_back({std::string(field.label.view()), true, secret, std::string()});
      }
    }
    if (matches.empty()) continue;
    const EntryDto dto = stego_entry_to_dto(entry);
    results.push_back({dto.id, dto.name, dto.entry_type, dto.category, std::move(matches)});
  }
  return results;
}

std::expected<std::vector<EntrySearchResult>, AppError> search_entries(AppState& state,
                                                                       std::string_view raw_query) {
  VK_TRY(require_unlocked(state));
  const std::string_view query = vk::password::trim_white_space(raw_query);
  if (scalar_count(query) < 2) return std::vector<EntrySearchResult>{};
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto list = lock_decoy_entries(state);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!**list) return std::vector<EntrySearchResult>{};
    return search_full_entries(query, ***list);
  }
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (**store) {
      auto full = open_all_store_entries(***store);
      if (!full) return std::unexpected(std::move(full.error()));
      return search_full_entries(query, *full);
    }
  }
  VK_TRY(require_unlocked(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!**vault) return std::unexpected(AppError::vault_locked());
  const auto& session = ***vault;
  if (!session.record) return std::unexpected(AppError::internal("Vault read failed: no record"));
  vk::auth::StegoEntryList full;
  for (const auto& entry : session.record->payload.entries) full.push_back(full_entry_of(entry));
  return search_full_entries(query, full);
}

nlohmann::ordered_json search_results_to_json(const std::vector<EntrySearchResult>& results) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& result : results) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = result.id;
    item["name"] = result.name;
    item["entryType"] = result.entry_type;
    item["category"] = result.category;
    auto matches = nlohmann::ordered_json::array();
    for (const auto& match : result.matches) {
      nlohmann::ordered_json m = nlohmann::ordered_json::object();
      m["field"] = match.field;
      m["custom"] = match.custom;
      m["sensitive"] = match.sensitive;
      m["excerpt"] = match.excerpt;
      matches.push_back(std::move(m));
    }
    item["matches"] = std::move(matches);
    out.push_back(std::move(item));
  }
  return out;
}

void search_entries_command(CommandContext& ctx) {
  auto query = ctx.args.required<std::string>("query");
  if (!query) {
    ctx.answer_args_error(std::move(query.error()));
    return;
  }
  auto results = search_entries(*ctx.state, *query);
  vk::memory::secure_zero(query->data(), query->capacity());
  if (!results) {
    ctx.answer(std::unexpected(std::move(results.error())));
    return;
  }
  // Excerpts of notes and custom values are private text: the answer is wiped once handed on,
  // and so are the result records it was written from (custom labels and excerpts).
  ctx.answer_secret(search_results_to_json(*results));
  for (auto& result : *results) {
    for (auto& match : result.matches) {
      vk::memory::secure_zero(match.field.data(), match.field.capacity());
      vk::memory::secure_zero(match.excerpt.data(), match.excerpt.capacity());
    }
  }
}

}  // namespace vk::app
