// Reading entries: the list, one entry, its secrets one at a time, the vault status and the
// password reuse summary. Every read picks its source afresh: the decoy list in a decoy session,
// else the session entry store, else the open older stego vault.
#include <unordered_map>

#include "services/entries/entry_model.hpp"
#include "vault/vault_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/vault/session.hpp"

namespace vk::app {

namespace {

using vk::auth::StegoEntryV1;
using vk::vault::VaultEntry;

std::expected<bool, AppError> read_decoy_flag(AppState& state) {
  auto decoy = state.is_decoy_session.lock();
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

// Runs `fn` on the full entry with this id (decoy list or store), or on the older vault's entry
// (parsed id). `on_full` and `on_vault` return the answer; a missing entry is ENTRY_NOT_FOUND.
template <typename R, typename OnFull, typename OnVault>
std::expected<R, AppError> with_entry(AppState& state, const std::string& id, OnFull on_full,
                                      OnVault on_vault) {
  VK_TRY(require_unlocked(state));
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto list = lock_decoy_entries(state);
    if (!list) return std::unexpected(std::move(list.error()));
    if (**list) {
      for (const auto& entry : ***list) {
        if (entry.id.view() == id) return on_full(entry);
      }
    }
    return std::unexpected(AppError::entry_not_found(id));
  }
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (**store) {
      const SessionEntryStore& s = ***store;
      const SealedStoreEntry* found = s.find(id);
      if (found == nullptr) return std::unexpected(AppError::entry_not_found(id));
      auto secrets = unseal_entry_secrets(s.key.bytes(), found->id.view(), found->sealed_secrets);
      if (!secrets) return std::unexpected(std::move(secrets.error()));
      const StegoEntryV1 full = join_entry_with_secrets(*found, *secrets);
      return on_full(full);
    }
  }
  auto uuid = vk::codec::parse_uuid(id);
  if (!uuid) return std::unexpected(AppError::entry_not_found(id));
  VK_TRY(require_unlocked(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!**vault) return std::unexpected(AppError::vault_locked());
  const auto& session = ***vault;
  if (!session.record) return std::unexpected(AppError::internal("Vault read failed: no record"));
  for (const auto& entry : session.record->payload.entries) {
    if (entry.id == *uuid) return on_vault(entry);
  }
  return std::unexpected(AppError::entry_not_found(id));
}

nlohmann::ordered_json custom_field_json(const vk::auth::CustomFieldV1& field) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["label"] = std::string(field.label.view());
  out["value"] = std::string(field.value.view());
  out["sensitive"] = field.sensitive;
  out["kind"] = std::string(vk::auth::custom_field_kind_text(field.kind));
  return out;
}

// Visits every entry of the chosen source: full entries (decoy list, opened store entries) or
// older-vault entries.
template <typename OnFull, typename OnVault>
std::expected<void, AppError> for_each_entry(AppState& state, OnFull on_full, OnVault on_vault) {
  VK_TRY(require_unlocked(state));
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto list = lock_decoy_entries(state);
    if (!list) return std::unexpected(std::move(list.error()));
    if (**list) {
      for (const auto& entry : ***list) on_full(entry);
    }
    return {};
  }
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (**store) {
      const SessionEntryStore& s = ***store;
      for (const auto& sealed : s.entries) {
        auto secrets = unseal_entry_secrets(s.key.bytes(), sealed.id.view(), sealed.sealed_secrets);
        if (!secrets) return std::unexpected(std::move(secrets.error()));
        const StegoEntryV1 full = join_entry_with_secrets(sealed, *secrets);
        on_full(full);
      }
      return {};
    }
  }
  VK_TRY(require_unlocked(state));
  auto vault = lock_stego_vault(state);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!**vault) return std::unexpected(AppError::vault_locked());
  const auto& session = ***vault;
  if (!session.record) return std::unexpected(AppError::internal("Vault read failed: no record"));
  for (const auto& entry : session.record->payload.entries) on_vault(entry);
  return {};
}

void answer_secret_json(CommandContext& ctx, std::expected<nlohmann::ordered_json, AppError> v) {
  if (!v) {
    ctx.answer(std::unexpected(std::move(v.error())));
    return;
  }
  ctx.answer_secret(std::move(*v));
}

template <typename Fn>
void with_id(CommandContext& ctx, Fn fn) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) {
    ctx.answer_args_error(std::move(id.error()));
    return;
  }
  fn(*id);
}

}  // namespace

std::expected<std::vector<EntryDto>, AppError> load_entry_list_items(AppState& state) {
  std::vector<EntryDto> items;
  VK_TRY(for_each_entry(
      state, [&](const StegoEntryV1& entry) { items.push_back(stego_entry_to_dto(entry)); },
      [&](const VaultEntry& entry) { items.push_back(vault_entry_to_dto(entry)); }));
  return items;
}

std::expected<std::string, AppError> entry_list_answer_text(AppState& state) {
  std::string out = "[";
  auto write = [&](const EntryDto& item) {
    if (out.size() > 1) out.push_back(',');
    write_entry_dto(out, item);
  };
  VK_TRY(for_each_entry(
      state, [&](const StegoEntryV1& entry) { write(stego_entry_to_dto(entry)); },
      [&](const VaultEntry& entry) { write(vault_entry_to_dto(entry)); }));
  out.push_back(']');
  return out;
}

std::expected<nlohmann::ordered_json, AppError> vault_status(AppState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A poisoned member is an internal failure, never a zero count or a locked vault.
  bool unlocked = false;
  {
    auto flag = state.is_unlocked.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    unlocked = **flag;
  }
  std::optional<std::pair<std::uint64_t, bool>> session;
  {
    auto slot = lock_session(state);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (**slot) {
      // The picture's path is a wiped text; only the two reported values leave the lock.
      session = std::make_pair((**slot)->started_at, (**slot)->hardware_key_used);
    }
  }
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  std::uint64_t count = 0;
  if (unlocked) {
    if (decoy) {
      auto list = lock_decoy_entries(state);
      if (!list) return std::unexpected(std::move(list.error()));
      if (**list) count = (**list)->size();
    } else {
      auto store = lock_session_entry_store(state);
      if (!store) return std::unexpected(std::move(store.error()));
      if (**store) count = (**store)->entries.size();
    }
  }
  out["isUnlocked"] = unlocked;
  out["entryCount"] = count;
  if (session) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["startedAt"] = session->first;
    s["hardwareKeyUsed"] = session->second;
    out["session"] = std::move(s);
  } else {
    out["session"] = nullptr;
  }
  return out;
}

std::expected<nlohmann::ordered_json, AppError> password_reuse_summary(AppState& state) {
  std::unordered_map<std::string, std::uint32_t> counts;
  std::uint32_t rated = 0;
  auto count = [&](std::string_view password) {
    const auto digest = vk::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    ++counts[std::string(digest.begin(), digest.end())];
    ++rated;
  };
  VK_TRY(for_each_entry(
      state,
      [&](const StegoEntryV1& entry) {
        if (!entry.password.empty() && stego_entry_to_dto(entry).entry_type == "login") {
          count(entry.password.view());
        }
      },
      [&](const VaultEntry& entry) {
        const auto* field = find_entry_field(entry, "password");
        if (field != nullptr && !field->value.empty() &&
            vault_entry_to_dto(entry).entry_type == "login") {
          count(field->value.view());
        }
      }));
  std::uint32_t reused = 0;
  for (const auto& [digest, n] : counts) {
    if (n >= 2) reused += n;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rated"] = rated;
  out["reused"] = reused;
  return out;
}

// ---- Command bodies
// ------------------------------------------------------------------------------

void get_vault_status_command(CommandContext& ctx) {
  ctx.answer(vault_status(*ctx.state));
}

void get_entries_command(CommandContext& ctx) {
  auto text = entry_list_answer_text(*ctx.state);
  if (!text) {
    ctx.answer(std::unexpected(std::move(text.error())));
    return;
  }
  ctx.answer_text(std::move(*text));
}

void get_password_reuse_summary_command(CommandContext& ctx) {
  ctx.answer(password_reuse_summary(*ctx.state));
}

void get_entry_command(CommandContext& ctx) {
  with_id(ctx, [&](const std::string& id) {
    ctx.answer(with_entry<nlohmann::ordered_json>(
        *ctx.state, id, [](const StegoEntryV1& e) { return entry_to_dto(stego_entry_to_dto(e)); },
        [](const VaultEntry& e) { return entry_to_dto(vault_entry_to_dto(e)); }));
  });
}

void get_entry_password_command(CommandContext& ctx) {
  with_id(ctx, [&](const std::string& id) {
    answer_secret_json(
        ctx, with_entry<nlohmann::ordered_json>(
                 *ctx.state, id,
                 [](const StegoEntryV1& e) {
                   return nlohmann::ordered_json(std::string(e.password.view()));
                 },
                 [](const VaultEntry& e) {
                   const auto* field = find_entry_field(e, "password");
                   return nlohmann::ordered_json(field != nullptr ? std::string(field->value.view())
                                                                  : std::string());
                 }));
  });
}

void get_entry_notes_command(CommandContext& ctx) {
  with_id(ctx, [&](const std::string& id) {
    answer_secret_json(ctx, with_entry<nlohmann::ordered_json>(
                                *ctx.state, id,
                                [](const StegoEntryV1& e) {
                                  return nlohmann::ordered_json(
                                      e.notes ? std::string(e.notes->view()) : std::string());
                                },
                                [](const VaultEntry& e) {
                                  // An older-vault entry keeps its notes in its own notes part.
                                  return nlohmann::ordered_json(e.notes ? *e.notes : std::string());
                                }));
  });
}

void get_entry_custom_fields_command(CommandContext& ctx) {
  with_id(ctx, [&](const std::string& id) {
    answer_secret_json(ctx, with_entry<nlohmann::ordered_json>(
                                *ctx.state, id,
                                [](const StegoEntryV1& e) {
                                  auto out = nlohmann::ordered_json::array();
                                  for (const auto& f : e.custom_fields) {
                                    out.push_back(custom_field_json(f));
                                  }
                                  return out;
                                },
                                [](const VaultEntry& e) {
                                  auto out = nlohmann::ordered_json::array();
                                  for (const auto& f : vault_fields_as_custom_fields(e.fields)) {
                                    out.push_back(custom_field_json(f));
                                  }
                                  return out;
                                }));
  });
}

void get_entry_password_history_command(CommandContext& ctx) {
  with_id(ctx, [&](const std::string& id) {
    AppState& state = *ctx.state;
    // Without a session store (an older vault) there is no history, whatever the id.
    auto guard = require_unlocked(state);
    if (!guard) {
      ctx.answer(std::unexpected(std::move(guard.error())));
      return;
    }
    bool store_or_decoy = false;
    {
      auto decoy = state.is_decoy_session.lock();
      if (!decoy) {
        ctx.answer(std::unexpected(std::move(decoy.error())));
        return;
      }
      store_or_decoy = **decoy;
    }
    if (!store_or_decoy) {
      auto store = lock_session_entry_store(state);
      if (!store) {
        ctx.answer(std::unexpected(std::move(store.error())));
        return;
      }
      store_or_decoy = (*store)->has_value();
    }
    if (!store_or_decoy) {
      ctx.answer(nlohmann::ordered_json::array());
      return;
    }
    answer_secret_json(ctx, with_entry<nlohmann::ordered_json>(
                                state, id,
                                [](const StegoEntryV1& e) {
                                  auto out = nlohmann::ordered_json::array();
                                  for (const auto& item : e.password_history) {
                                    nlohmann::ordered_json h = nlohmann::ordered_json::object();
                                    h["password"] = std::string(item.password.view());
                                    h["replacedAt"] = std::string(item.replaced_at.view());
                                    out.push_back(std::move(h));
                                  }
                                  return out;
                                },
                                [](const VaultEntry&) { return nlohmann::ordered_json::array(); }));
  });
}

}  // namespace vk::app
