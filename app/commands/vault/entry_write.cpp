// Creating, changing and deleting entries, on the login picture or on an older stego vault.
#include <algorithm>
#include <limits>

#include "services/entries/entry_model.hpp"
#include "services/entries/entry_stamps.hpp"
#include "services/requests/request_reader.hpp"
#include "vault/vault_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/password/unicode_text.hpp"
#include "vk/vault/session.hpp"

namespace vk::app {

namespace {

using vk::auth::LoginStegoPayloadV1;
using vk::auth::SecretText;
using vk::auth::StegoEntryV1;
using vk::password::is_blank;
using vk::password::lower_full;
using vk::password::trim_white_space;
using vk::vault::StegoVaultSession;
using vk::vault::VaultEntry;

constexpr std::size_t kMaxPasswordHistory = 5;

AppError operation_unavailable() {
  return AppError::validation("Operation unavailable.");
}

std::expected<bool, AppError> is_decoy(AppState& state) {
  auto decoy = state.is_decoy_session.lock();
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

std::expected<bool, AppError> has_login_payload(AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return (*payload)->has_value();
}

void raise_changes_since_backup(LoginStegoPayloadV1& payload) {
  if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
    ++payload.changes_since_backup;
  }
}

// Same kind and the same name after trimming and full lower-casing.
bool same_name(std::string_view a, std::string_view b) {
  return lower_full(trim_white_space(a)).view() == lower_full(trim_white_space(b)).view();
}

std::expected<void, AppError> save_error(std::expected<CarrierWriteOutcome, AppError> saved) {
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

// The older vault's record and changed flag, taken before a command changes them and put back
// when the command is refused or its save fails: a refused or unsaved change must not linger in
// memory for a later save to write.
struct VaultRollback {
  std::optional<vk::vault::VaultRecord> record;
  bool dirty = false;

  explicit VaultRollback(const StegoVaultSession& session)
      : record(session.record), dirty(session.dirty) {}
  void restore(StegoVaultSession& session) {
    session.record = std::move(record);
    session.dirty = dirty;
  }
};

std::string vault_error_text(const vk::vault::VaultError& error) {
  return error.debug_string();
}

VaultEntry* find_vault_entry(StegoVaultSession& session, const vk::vault::Uuid& id) {
  if (!session.record) return nullptr;
  for (auto& entry : session.record->payload.entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// ---- Create
// --------------------------------------------------------------------------------------

std::expected<EntryDto, AppError> create_stego_vault_entry(AppState& state,
                                                           const CreateEntryRequest& request) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto& slot = **vault;
  if (!slot) return std::unexpected(AppError::vault_locked());
  StegoVaultSession& session = *slot;

  auto custom = normalize_custom_fields(request.custom_fields);
  if (!custom) return std::unexpected(std::move(custom.error()));
  auto id = new_entry_uuid();
  if (!id) return std::unexpected(std::move(id.error()));

  VaultEntry entry;
  entry.id = *id;
  entry.name = std::string(request.name.view());
  entry.entry_type = category_entry_type(request.category.view());
  entry.created_at = entry_clock_now();
  entry.modified_at = entry.created_at;
  set_entry_field(entry, "username", request.username.view());
  set_password_field(entry, request.password.view());
  if (request.url && !is_blank(request.url->view())) set_url_field(entry, request.url->view());
  if (request.notes) {
    const std::string_view notes = trim_white_space(request.notes->view());
    if (!notes.empty()) entry.notes = std::string(notes);
  }
  apply_category_tag(entry, request.category.view());
  for (auto& tag : normalize_entry_tags(request.tags)) entry.tags.push_back(std::move(tag));
  set_folder_tag(entry.tags, request.folder);
  replace_custom_entry_fields(entry, *custom);
  custom->clear();  // the cleaned list wipes its fields as they go

  VaultRollback rollback(session);
  auto appended = vk::vault::append_vault_entry(session, std::move(entry), entry_clock_now);
  if (!appended) {
    rollback.restore(session);
    return std::unexpected(
        AppError::internal("Vault update failed: " + vault_error_text(appended.error())));
  }
  if (auto saved = vk::vault::save_stego_vault(session); !saved) {
    rollback.restore(session);
    return std::unexpected(
        AppError::internal("Vault save failed: " + vault_error_text(saved.error())));
  }
  if (!session.record) return std::unexpected(AppError::internal("Vault read failed: no record"));
  const VaultEntry* saved_entry = find_vault_entry(session, *appended);
  if (saved_entry == nullptr)
    return std::unexpected(AppError::internal("Entry missing after save"));
  return vault_entry_to_dto(*saved_entry);
}

PayloadChange add_login_entry(const StegoEntryV1& entry) {
  return [&entry](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
    for (const auto& existing : payload.entries) {
      if (existing.entry_type.view() == entry.entry_type.view() &&
          same_name(existing.name.view(), entry.name.view())) {
        return std::unexpected(AppError::validation("DUPLICATE_NAME"));
      }
    }
    payload.entries.push_back(entry);
    raise_changes_since_backup(payload);
    return {};
  };
}

// ---- Update
// --------------------------------------------------------------------------------------

PayloadChange change_login_entry(const UpdateEntryRequest& request,
                                 std::optional<EntryDto>& answer) {
  return [&request, &answer](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
    auto it = std::find_if(payload.entries.begin(), payload.entries.end(),
                           [&](const StegoEntryV1& e) { return e.id.view() == request.id; });
    if (it == payload.entries.end()) return std::unexpected(AppError::entry_not_found(request.id));
    StegoEntryV1& entry = *it;

    const std::string_view name = request.name ? request.name->view() : entry.name.view();
    const std::string kind = request.category ? std::string(category_kind(request.category->view()))
                                              : std::string(entry.entry_type.view());
    for (const auto& other : payload.entries) {
      if (&other == &entry) continue;
      if (other.entry_type.view() == kind && same_name(other.name.view(), name)) {
        return std::unexpected(AppError::validation("DUPLICATE_NAME"));
      }
    }

    if (request.name) entry.name = *request.name;
    if (request.username) entry.username = *request.username;
    if (request.password && !request.password->empty()) {
      if (!entry.password.empty() && entry.password.view() != request.password->view()) {
        vk::auth::PasswordHistoryV1 item;
        item.password = entry.password;
        item.replaced_at = SecretText(entry_timestamp_now());
        entry.password_history.insert(entry.password_history.begin(), std::move(item));
        while (entry.password_history.size() > kMaxPasswordHistory) {
          vk::auth::zeroize_password_history(entry.password_history.back());
          entry.password_history.pop_back();
        }
      }
      entry.password = *request.password;
    }
    if (request.url) {
      if (request.url->empty()) {
        entry.url.reset();
      } else {
        entry.url = *request.url;
      }
    }
    if (request.category) {
      entry.category = *request.category;
      entry.entry_type = SecretText(category_kind(request.category->view()));
    }
    if (request.tags) {
      const std::string folder = split_folder_tag(tags_of(entry.tags)).first;
      TagList tags = normalize_entry_tags(*request.tags);
      set_folder_tag(tags, folder);
      entry.tags = secret_tags(tags);
    }
    if (request.folder) {
      TagList tags = tags_of(entry.tags);
      set_folder_tag(tags, request.folder->view());
      entry.tags = secret_tags(tags);
    }
    if (request.custom_fields) {
      auto custom = normalize_custom_fields(*request.custom_fields);
      if (!custom) return std::unexpected(std::move(custom.error()));
      for (auto& field : entry.custom_fields) vk::auth::zeroize_custom_field(field);
      entry.custom_fields = std::move(*custom);
    }
    if (request.favorite) entry.favorite = *request.favorite;
    if (request.notes) {
      if (request.notes->empty()) {
        entry.notes.reset();
      } else {
        entry.notes = *request.notes;
      }
    }
    entry.updated_at = SecretText(entry_timestamp_now());
    answer = stego_entry_to_dto(entry);
    raise_changes_since_backup(payload);
    return {};
  };
}

std::expected<EntryDto, AppError> update_stego_vault_entry(AppState& state,
                                                           const UpdateEntryRequest& request,
                                                           const vk::vault::Uuid& id) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto& slot = **vault;
  if (!slot) return std::unexpected(AppError::vault_locked());
  StegoVaultSession& session = *slot;
  if (!session.record) return std::unexpected(AppError::internal("Vault read failed: no record"));

  VaultRollback rollback(session);
  session.dirty = true;
  VaultEntry* found = find_vault_entry(session, id);
  if (found == nullptr) {
    rollback.restore(session);
    return std::unexpected(AppError::entry_not_found(request.id));
  }
  VaultEntry& entry = *found;
  if (request.name) {
    entry.name = std::string(request.name->view());
    entry.modified_at = entry_clock_now();
  }
  if (request.username) set_entry_field(entry, "username", request.username->view());
  if (request.password && !request.password->empty()) {
    set_password_field(entry, request.password->view());
  }
  if (request.url) set_url_field(entry, request.url->view());
  if (request.category) {
    entry.entry_type = category_entry_type(request.category->view());
    apply_category_tag(entry, request.category->view());
    entry.modified_at = entry_clock_now();
  }
  if (request.tags) {
    TagList kept;
    for (const auto& tag : entry.tags) {
      if (tag.starts_with(kCategoryTagPrefix) || tag.starts_with(kFolderTagPrefix)) {
        kept.push_back(tag);
      }
    }
    for (auto& tag : normalize_entry_tags(*request.tags)) kept.push_back(std::move(tag));
    entry.tags = std::move(kept);
    entry.modified_at = entry_clock_now();
  }
  if (request.folder) {
    set_folder_tag(entry.tags, request.folder->view());
    entry.modified_at = entry_clock_now();
  }
  if (request.custom_fields) {
    auto custom = normalize_custom_fields(*request.custom_fields);
    if (!custom) {
      rollback.restore(session);
      return std::unexpected(std::move(custom.error()));
    }
    replace_custom_entry_fields(entry, *custom);
  }
  if (request.favorite) {
    entry.favorite = *request.favorite;
    entry.modified_at = entry_clock_now();
  }
  if (request.notes) {
    if (is_blank(request.notes->view())) {
      if (entry.notes) vk::memory::secure_zero(entry.notes->data(), entry.notes->capacity());
      entry.notes.reset();
    } else {
      entry.notes = std::string(request.notes->view());
    }
    entry.modified_at = entry_clock_now();
  }
  EntryDto answer = vault_entry_to_dto(entry);
  if (auto saved = vk::vault::save_stego_vault(session); !saved) {
    rollback.restore(session);
    return std::unexpected(
        AppError::internal("Vault save failed: " + vault_error_text(saved.error())));
  }
  return answer;
}

// ---- Delete
// --------------------------------------------------------------------------------------

PayloadChange remove_login_entry(std::string_view id) {
  return [id](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
    const std::size_t before = payload.entries.size();
    std::erase_if(payload.entries, [&](StegoEntryV1& e) {
      if (e.id.view() != id) return false;
      vk::auth::zeroize_stego_entry(e);
      return true;
    });
    if (payload.entries.size() == before) {
      return std::unexpected(AppError::entry_not_found(std::string(id)));
    }
    raise_changes_since_backup(payload);
    return {};
  };
}

std::expected<void, AppError> delete_stego_vault_entry(AppState& state, const vk::vault::Uuid& id,
                                                       std::string_view id_text) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto& slot = **vault;
  if (!slot) return std::unexpected(AppError::vault_locked());
  StegoVaultSession& session = *slot;
  VaultRollback rollback(session);
  if (!vk::vault::remove_stego_vault_entry(session, id, entry_clock_now)) {
    rollback.restore(session);
    return std::unexpected(AppError::entry_not_found(std::string(id_text)));
  }
  if (auto saved = vk::vault::save_stego_vault(session); !saved) {
    rollback.restore(session);
    return std::unexpected(
        AppError::internal("Vault save failed: " + vault_error_text(saved.error())));
  }
  return {};
}

}  // namespace

// ---- Requests
// ------------------------------------------------------------------------------------

std::expected<CreateEntryRequest, std::string> decode_create_entry_request(
    const nlohmann::json* value) {
  RequestReader reader(value, "CreateEntryRequest");
  CreateEntryRequest request;
  std::optional<TagList> tags;
  std::optional<CustomFieldDtoList> custom;
  std::optional<SecretText> folder;
  reader.text("name", request.name);
  reader.text("username", request.username);
  reader.text("password", request.password);
  reader.optional_text("url", request.url, true);
  reader.text("category", request.category);
  reader.optional_text("notes", request.notes, true);
  reader.optional_text_list("tags", tags, false);
  reader.optional_custom_fields("customFields", custom, false);
  reader.optional_text("folder", folder, false);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (tags) request.tags = std::move(*tags);
  if (custom) request.custom_fields = std::move(*custom);
  if (folder) request.folder = std::string(folder->view());
  return request;
}

std::expected<UpdateEntryRequest, std::string> decode_update_entry_request(
    const nlohmann::json* value) {
  RequestReader reader(value, "UpdateEntryRequest");
  UpdateEntryRequest request;
  SecretText id;
  reader.text("id", id);
  reader.optional_text("name", request.name, true);
  reader.optional_text("username", request.username, true);
  reader.optional_text("password", request.password, true);
  reader.optional_text("url", request.url, true);
  reader.optional_text("category", request.category, true);
  reader.optional_boolean("favorite", request.favorite, true);
  reader.optional_text("notes", request.notes, true);
  reader.optional_text_list("tags", request.tags, true);
  reader.optional_custom_fields("customFields", request.custom_fields, true);
  reader.optional_text("folder", request.folder, true);
  if (!reader.ok()) return std::unexpected(reader.error());
  request.id = std::string(id.view());
  return request;
}

// ---- The writes
// ----------------------------------------------------------------------------------

std::expected<EntryDto, AppError> create_entry(AppState& state, const CreateEntryRequest& request) {
  VK_TRY(require_unlocked(state));
  auto decoy = is_decoy(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return std::unexpected(operation_unavailable());
  if (is_blank(request.name.view())) return std::unexpected(AppError::validation("NAME_REQUIRED"));
  if (category_entry_type(request.category.view()) == vk::vault::EntryType::SecureNote &&
      (!request.notes || is_blank(request.notes->view()))) {
    return std::unexpected(AppError::validation("NOTES_REQUIRED"));
  }
  auto payload = has_login_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return create_stego_vault_entry(state, request);

  const std::string stamp = entry_timestamp_now();
  auto custom = normalize_custom_fields(request.custom_fields);
  if (!custom) return std::unexpected(std::move(custom.error()));
  auto id = new_entry_uuid();
  if (!id) return std::unexpected(std::move(id.error()));

  StegoEntryV1 entry;
  entry.id = SecretText(vk::codec::format_uuid(*id));
  entry.name = request.name;
  entry.entry_type = SecretText(category_kind(request.category.view()));
  entry.username = request.username;
  entry.password = request.password;
  if (request.url && !is_blank(request.url->view())) entry.url = *request.url;
  entry.notes = request.notes;
  entry.category = request.category;
  entry.created_at = SecretText(stamp);
  entry.updated_at = SecretText(stamp);
  TagList tags = normalize_entry_tags(request.tags);
  set_folder_tag(tags, request.folder);
  entry.tags = secret_tags(tags);
  entry.custom_fields = std::move(*custom);
  entry.favorite = false;

  EntryDto answer = stego_entry_to_dto(entry);
  VK_TRY(save_error(save_login_payload(state, add_login_entry(entry))));
  return answer;
}

std::expected<EntryDto, AppError> update_entry(AppState& state, const UpdateEntryRequest& request) {
  VK_TRY(require_unlocked(state));
  auto decoy = is_decoy(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return std::unexpected(operation_unavailable());
  auto payload = has_login_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) {
    auto id = vk::codec::parse_uuid(request.id);
    if (!id) return std::unexpected(AppError::entry_not_found(request.id));
    return update_stego_vault_entry(state, request, *id);
  }
  std::optional<EntryDto> answer;
  VK_TRY(save_error(save_login_payload(state, change_login_entry(request, answer))));
  if (!answer) return std::unexpected(AppError::internal("Entry update produced no item"));
  return std::move(*answer);
}

std::expected<void, AppError> delete_entry(AppState& state, std::string_view id) {
  VK_TRY(require_unlocked(state));
  auto decoy = is_decoy(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return std::unexpected(operation_unavailable());
  auto payload = has_login_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (*payload) return save_error(save_login_payload(state, remove_login_entry(id)));
  auto uuid = vk::codec::parse_uuid(id);
  if (!uuid) return std::unexpected(AppError::entry_not_found(std::string(id)));
  return delete_stego_vault_entry(state, *uuid, id);
}

// ---- Command bodies
// ------------------------------------------------------------------------------

void create_entry_command(CommandContext& ctx) {
  if (ctx.args.member("request") == nullptr) {
    ctx.answer_args_error(ctx.args.required<nlohmann::json>("request").error());
    return;
  }
  auto request = decode_create_entry_request(ctx.args.member("request"));
  ctx.args.wipe_texts();
  if (!request) {
    ctx.answer_args_error(ctx.args.invalid_text("request", request.error()));
    return;
  }
  auto created = create_entry(*ctx.state, *request);
  if (!created) {
    ctx.answer(std::unexpected(std::move(created.error())));
    return;
  }
  ctx.answer(entry_to_dto(*created));
}

void update_entry_command(CommandContext& ctx) {
  if (ctx.args.member("request") == nullptr) {
    ctx.answer_args_error(ctx.args.required<nlohmann::json>("request").error());
    return;
  }
  auto request = decode_update_entry_request(ctx.args.member("request"));
  ctx.args.wipe_texts();
  if (!request) {
    ctx.answer_args_error(ctx.args.invalid_text("request", request.error()));
    return;
  }
  auto updated = update_entry(*ctx.state, *request);
  if (!updated) {
    ctx.answer(std::unexpected(std::move(updated.error())));
    return;
  }
  ctx.answer(entry_to_dto(*updated));
}

void delete_entry_command(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) {
    ctx.answer_args_error(std::move(id.error()));
    return;
  }
  auto deleted = delete_entry(*ctx.state, *id);
  if (!deleted) {
    ctx.answer(std::unexpected(std::move(deleted.error())));
    return;
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

}  // namespace vk::app
