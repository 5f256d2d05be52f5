#include "totp/totp_commands.hpp"

#include <algorithm>
#include <limits>

#include "services/requests/request_reader.hpp"
#include "services/entries/entry_stamps.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/bridge/matching.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/totp/import.hpp"
#include "vk/totp/parameter_text.hpp"

namespace vk::app {
namespace {

using vk::auth::SecretText;
using vk::auth::StegoEntryList;
using vk::auth::StegoEntryV1;
using vk::memory::SecretString;
using vk::totp::LoginDomainIndex;
using vk::totp::WallTime;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxTotpText = 256;
constexpr std::size_t kMaxTotpDomain = 253;
constexpr std::string_view kNoCode = "------";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t cap_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, kU32Max));
}

bool is_blank(std::string_view text) {
  return vk::totp::trim_white_space(text).empty();
}

std::optional<std::string_view> optional_view(const std::optional<SecretText>& text) {
  if (!text) return std::nullopt;
  return text->view();
}

TotpEntryFields fields_of(const StegoEntryV1& e) {
  TotpEntryFields f;
  f.id = std::string(e.id.view());
  f.name = std::string(e.name.view());
  f.username = std::string(e.username.view());
  f.created_at = std::string(e.created_at.view());
  if (e.url) f.url = std::string(e.url->view());
  f.favorite = e.favorite;
  return f;
}

vk::totp::TotpParameters entry_parameters(const std::optional<SecretText>& notes) {
  const auto text = vk::totp::parse_totp_parameter_text(optional_view(notes));
  return {text.period, text.digits, vk::totp::parse_totp_algorithm(text.algorithm)};
}

// The stored algorithm of an older-vault account (absent reads as SHA1).
vk::totp::TotpAlgorithm account_algorithm(const vk::vault::TotpAccount& account) {
  return vk::totp::parse_totp_algorithm(account.algorithm.value_or("SHA1"));
}

// Code text and seconds left of a generator built from `secret`, "------" and 30 s when none.
std::pair<SecretString, std::uint64_t> code_or_dashes(std::string_view secret,
                                                      vk::totp::TotpParameters parameters,
                                                      WallTime now) {
  auto generator = vk::totp::totp_from_base32(secret, parameters);
  if (!generator) return {SecretString(kNoCode), 30};
  auto code = vk::totp::totp_now(*generator, now);
  const std::uint64_t left = vk::totp::totp_seconds_remaining(generator->period, now);
  if (!code) return {SecretString(kNoCode), left};
  return {std::move(*code), left};
}

template <typename T>
std::expected<T, AppError> guard_error(AppError e) {
  return std::unexpected(std::move(e));
}

// The write commands' guards, in order: unlocked, no pending container upgrade, no decoy session.
std::expected<void, AppError> write_guards(AppState& state) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  return require_not_decoy(state);
}

std::expected<bool, AppError> login_payload_present(AppState& state) {
  auto guard = lock_login_stego_payload(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*guard)->has_value();
}

std::expected<bool, AppError> read_decoy_flag(AppState& state) {
  auto guard = lock_bool_member(state.is_decoy_session);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

// The login-payload path: the change works on the full entry list and hands its answer out.
template <typename R, typename Change>
std::expected<R, AppError> save_login_totp_change(AppState& state, Change change) {
  std::optional<R> result;
  auto saved = save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        auto r = change(payload.entries);
        if (!r) return std::unexpected(std::move(r.error()));
        result = std::move(*r);
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(*result);
}

// The older vault's write sequence. A refused or failed change leaves the record and its dirty
// flag as they were, so that no later save writes a change that was reported as failed.
template <typename R, typename Change>
std::expected<R, AppError> stego_vault_totp_write(AppState& state, Change change) {
  auto guard = lock_stego_vault(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& slot = **guard;
  if (!slot) return std::unexpected(AppError::vault_locked());
  vk::vault::StegoVaultSession& session = *slot;
  const bool was_dirty = session.dirty;
  session.dirty = true;
  if (!session.record) {
    auto e = vk::vault::clone_totp_accounts(session);
    session.dirty = was_dirty;
    return std::unexpected(
        AppError::internal("Vault update failed: " + (e ? std::string("OperationFailed(Locked)")
                                                        : e.error().debug_string())));
  }
  auto accounts = vk::vault::clone_totp_accounts(session);
  if (!accounts) {
    session.dirty = was_dirty;
    return std::unexpected(
        AppError::internal("Vault read failed: " + accounts.error().debug_string()));
  }
  auto result = change(*accounts);
  if (!result) {
    session.dirty = was_dirty;
    return std::unexpected(std::move(result.error()));
  }
  std::optional<vk::vault::VaultRecord> before = session.record;
  auto restore = [&] {
    session.record = std::move(before);
    session.dirty = was_dirty;
  };
  if (auto replaced = vk::vault::replace_totp_accounts(session, std::move(*accounts)); !replaced) {
    restore();
    return std::unexpected(
        AppError::internal("Vault update failed: " + replaced.error().debug_string()));
  }
  if (auto written = vk::vault::save_stego_vault(session); !written) {
    restore();
    return std::unexpected(
        AppError::internal("Vault save failed: " + written.error().debug_string()));
  }
  return std::move(*result);
}

std::string new_uuid_text_or_error(std::optional<AppError>& error) {
  auto id = new_entry_uuid();
  if (!id) {
    error = std::move(id.error());
    return {};
  }
  return vk::codec::format_uuid(*id);
}

// ---- add_totp_secret ---------------------------------------------------------------------------

struct AddTotpRequest {
  SecretText name;
  SecretText secret;
  std::optional<std::string> issuer;
  std::optional<std::uint32_t> digits;
  std::optional<std::uint32_t> period;
  std::optional<std::string> algorithm;
  std::optional<std::string> domain;
  std::optional<bool> domain_auto_detected;
  std::optional<bool> is_favorite;
  std::optional<std::string> created_at;
};

std::expected<AddTotpRequest, std::string> decode_add_totp_request(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) {
    return std::unexpected(value == nullptr ? std::string("missing field `request`")
                                            : "invalid type: " + json_value_description(*value) +
                                                  ", expected struct AddTotpRequest");
  }
  RequestReader reader(value, "AddTotpRequest");
  AddTotpRequest r;
  std::optional<SecretText> issuer, algorithm, domain, created_at;
  std::optional<std::uint32_t> digits, period;
  reader.text("name", r.name);
  reader.text("secret", r.secret);
  reader.optional_text("issuer", issuer, true);
  const auto read_u32 = [&](std::string_view key, std::optional<std::uint32_t>& out) {
    const auto it = value->find(std::string(key));
    if (it == value->end() || it->is_null() || !reader.ok()) return;
    std::uint32_t v = 0;
    if (reader.uint32(key, v)) out = v;
  };
  read_u32("digits", digits);
  read_u32("period", period);
  reader.optional_text("algorithm", algorithm, true);
  reader.optional_text("domain", domain, true);
  reader.optional_boolean("domainAutoDetected", r.domain_auto_detected, true);
  reader.optional_boolean("isFavorite", r.is_favorite, true);
  reader.optional_text("createdAt", created_at, true);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (issuer) r.issuer = std::string(issuer->view());
  if (algorithm) r.algorithm = std::string(algorithm->view());
  if (domain) r.domain = std::string(domain->view());
  if (created_at) r.created_at = std::string(created_at->view());
  r.digits = digits;
  r.period = period;
  return r;
}

std::expected<TotpEntrySummary, AppError> add_totp_secret(AppState& state,
                                                          const AddTotpRequest& request) {
  VK_TRY(write_guards(state));
  if (request.name.size() > kMaxTotpText) {
    return std::unexpected(AppError::validation("Name too long (max 256 chars)"));
  }
  if (request.issuer && request.issuer->size() > kMaxTotpText) {
    return std::unexpected(AppError::validation("Issuer too long (max 256 chars)"));
  }
  SecretString secret = vk::totp::normalize_totp_secret(request.secret.view());
  const std::uint32_t digits =
      request.digits ? std::clamp<std::uint32_t>(*request.digits, 6, 10) : 6;
  const std::uint32_t period =
      request.period ? std::clamp<std::uint32_t>(*request.period, 15, 120) : 30;
  const std::string algorithm = vk::totp::ascii_upper(request.algorithm.value_or("SHA1"));
  // Only the three hashes a code can be computed with are stored.
  if (algorithm != "SHA1" && algorithm != "SHA256" && algorithm != "SHA512") {
    return std::unexpected(AppError::invalid_totp_secret());
  }
  const auto hash = vk::totp::parse_totp_algorithm(algorithm);
  if (!vk::totp::totp_from_base32(secret.view(), {period, digits, hash})) {
    return std::unexpected(AppError::invalid_totp_secret());
  }
  const bool favorite = request.is_favorite.value_or(false);
  const std::string created_at = request.created_at.value_or(entry_timestamp_now());

  auto payload = login_payload_present(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (*payload) {
    std::optional<std::string> domain;
    if (request.domain) {
      std::string reduced = vk::totp::normalize_totp_domain(*request.domain);
      if (!reduced.empty()) domain = std::move(reduced);
    }
    const std::string issuer = request.issuer.value_or(std::string{});
    return save_login_totp_change<TotpEntrySummary>(
        state, [&](StegoEntryList& entries) -> std::expected<TotpEntrySummary, AppError> {
          const LoginDomainIndex index = build_login_domain_index(entries);
          std::optional<AppError> error;
          const std::string id = new_uuid_text_or_error(error);
          if (error) return std::unexpected(std::move(*error));
          StegoEntryV1 e;
          e.id = SecretText(id);
          e.name = request.name;
          e.entry_type = SecretText("totp");
          e.username = SecretText(issuer);
          e.password = SecretText(secret.view());
          if (domain) e.url = SecretText(*domain);
          e.notes = SecretText(
              vk::totp::format_totp_parameter_text({algorithm, std::nullopt, digits, period}));
          e.category = SecretText("totp");
          e.created_at = SecretText(created_at);
          e.updated_at = SecretText(created_at);
          e.favorite = favorite;
          entries.push_back(std::move(e));
          const auto detected =
              vk::totp::resolve_totp_domain(domain, request.name.view(), issuer, index);
          return TotpEntrySummary{id,
                                  std::string(request.name.view()),
                                  request.issuer,
                                  std::nullopt,
                                  std::nullopt,
                                  period,
                                  detected.domain,
                                  detected.auto_detected,
                                  favorite,
                                  created_at};
        });
  }
  return stego_vault_totp_write<TotpEntrySummary>(
      state,
      [&](std::vector<vk::vault::TotpAccount>& accounts)
          -> std::expected<TotpEntrySummary, AppError> {
        vk::totp::DomainDetection detected;
        if (request.domain && !request.domain->empty()) {
          detected = {*request.domain, request.domain_auto_detected.value_or(false)};
        } else {
          detected = vk::totp::lookup_issuer_domain(request.issuer.value_or(std::string{}));
        }
        auto uuid = new_entry_uuid();
        if (!uuid) return std::unexpected(std::move(uuid.error()));
        vk::vault::TotpAccount account;
        account.id = *uuid;
        account.name = std::string(request.name.view());
        account.issuer = request.issuer;
        account.secret = secret;
        account.digits = digits;
        account.period = period;
        account.kind = "totp";
        account.counter = 0;
        if (algorithm != "SHA1") account.algorithm = algorithm;
        account.domain = detected.domain;
        account.domain_auto_detected = detected.auto_detected;
        account.is_favorite = favorite;
        account.created_at = created_at;
        accounts.push_back(std::move(account));
        return TotpEntrySummary{vk::codec::format_uuid(*uuid),
                                std::string(request.name.view()),
                                request.issuer,
                                std::nullopt,
                                std::nullopt,
                                period,
                                detected.domain,
                                detected.auto_detected,
                                favorite,
                                created_at};
      });
}

// ---- Changes and deletes -----------------------------------------------------------------------

enum class TotpChange { Delete, Domain, Favorite };

std::expected<void, AppError> change_totp_entry(AppState& state, const std::string& id,
                                                TotpChange kind,
                                                const std::optional<std::string>& domain_arg,
                                                bool favorite) {
  VK_TRY(write_guards(state));
  std::optional<std::string> domain;  // the new domain; none clears it
  if (kind == TotpChange::Domain) {
    if (domain_arg->size() > kMaxTotpDomain) {
      return std::unexpected(AppError::validation("Address too long (max 253 chars)"));
    }
    std::string normalized = vk::totp::normalize_totp_domain(*domain_arg);
    if (!is_blank(*domain_arg)) {
      if (normalized.empty())
        return std::unexpected(AppError::validation("Address is not a host name"));
      domain = std::move(normalized);
    }
  }
  auto payload = login_payload_present(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (*payload) {
    VK_TRY(save_login_totp_change<bool>(
        state, [&](StegoEntryList& entries) -> std::expected<bool, AppError> {
          const auto matches = [&](const StegoEntryV1& e) {
            return e.id.view() == id && vk::totp::is_totp_category_name(e.category.view());
          };
          if (kind == TotpChange::Delete) {
            const auto before = entries.size();
            for (auto it = entries.begin(); it != entries.end();) {
              if (matches(*it)) {
                vk::auth::zeroize_stego_entry(*it);
                it = entries.erase(it);
              } else {
                ++it;
              }
            }
            if (entries.size() == before) return std::unexpected(AppError::totp_not_found(id));
            return true;
          }
          const auto it = std::find_if(entries.begin(), entries.end(), matches);
          if (it == entries.end()) return std::unexpected(AppError::totp_not_found(id));
          if (kind == TotpChange::Domain) {
            if (domain) {
              it->url = SecretText(*domain);
            } else {
              it->url.reset();
            }
          } else {
            it->favorite = favorite;
          }
          it->updated_at = SecretText(entry_timestamp_now());
          return true;
        }));
    return {};
  }
  const auto uuid = vk::codec::parse_uuid(id);
  if (!uuid) return std::unexpected(AppError::totp_not_found(id));
  VK_TRY(stego_vault_totp_write<bool>(
      state, [&](std::vector<vk::vault::TotpAccount>& accounts) -> std::expected<bool, AppError> {
        const auto matches = [&](const vk::vault::TotpAccount& a) { return a.id == *uuid; };
        if (kind == TotpChange::Delete) {
          if (std::erase_if(accounts, matches) == 0) {
            return std::unexpected(AppError::totp_not_found(id));
          }
          return true;
        }
        const auto it = std::find_if(accounts.begin(), accounts.end(), matches);
        if (it == accounts.end()) return std::unexpected(AppError::totp_not_found(id));
        if (kind == TotpChange::Domain) {
          it->domain = domain.value_or(std::string{});
          it->domain_auto_detected = false;
        } else {
          it->is_favorite = favorite;
        }
        return true;
      }));
  return {};
}

// ---- Listing -----------------------------------------------------------------------------------

std::expected<std::vector<TotpEntrySummary>, AppError> list_totp_entries(AppState& state) {
  VK_TRY(require_unlocked(state));
  const WallTime now = totp_wall_now(state);
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  std::vector<TotpEntrySummary> out;
  if (*decoy) {
    auto guard = lock_decoy_entries(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!**guard) return out;
    const StegoEntryList& entries = ***guard;
    const LoginDomainIndex index = build_login_domain_index(entries);
    std::size_t position = 0;
    while (auto summary = next_login_totp_summary(entries, position, index, now)) {
      out.push_back(std::move(*summary));
    }
    return out;
  }

  std::optional<std::pair<std::vector<TotpEntryFields>, LoginDomainIndex>> collected;
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (**store) collected = collect_store_totp_entries(***store);
  }
  if (collected) {
    auto& [entries, index] = *collected;
    std::vector<std::optional<CachedTotpCode>> cached(entries.size());
    std::optional<std::uint64_t> generation;
    {
      // A poisoned cache counts as empty and takes nothing.
      auto cache = state.totp_code_cache.lock_ignoring_poison();
      if (!state.totp_code_cache.poisoned()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
          cached[i] = lookup_cached_totp_code(*cache, entries[i].id, now);
        }
        generation = cache->generation;
      }
    }
    std::vector<std::optional<EntryTotpCode>> computed(entries.size());
    {
      auto store = lock_session_entry_store(state);
      if (!store) return std::unexpected(std::move(store.error()));
      if (!**store) return std::unexpected(AppError::vault_locked());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!cached[i]) computed[i] = compute_totp_code(***store, entries[i].id, now);
      }
    }
    if (generation) {
      auto cache = state.totp_code_cache.lock_ignoring_poison();
      if (!state.totp_code_cache.poisoned()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (computed[i] && computed[i]->code) {
            store_cached_totp_code(*cache, *generation, entries[i].id, *computed[i]->code,
                                   computed[i]->digits, computed[i]->period, computed[i]->counter);
          }
        }
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (cached[i]) {
        out.push_back(make_totp_entry_summary(entries[i], index, std::move(cached[i]->code),
                                              cached[i]->seconds_left, cached[i]->period));
      } else if (computed[i]) {
        SecretString code =
            computed[i]->code ? std::move(*computed[i]->code) : SecretString(kNoCode);
        out.push_back(make_totp_entry_summary(entries[i], index, std::move(code),
                                              computed[i]->seconds_remaining, computed[i]->period));
      }
    }
    return out;
  }

  std::vector<vk::vault::TotpAccount> accounts;
  {
    auto guard = lock_stego_vault(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!**guard) return std::unexpected(AppError::vault_locked());
    auto cloned = vk::vault::clone_totp_accounts(***guard);
    if (!cloned) {
      return std::unexpected(
          AppError::internal("Vault read failed: " + cloned.error().debug_string()));
    }
    accounts = std::move(*cloned);
  }
  return summarize_stego_totp_accounts(accounts, now);
}

// ---- Codes on request --------------------------------------------------------------------------

json code_answer(const SecretString& code, std::uint64_t seconds, const std::string& domain) {
  json out = json::object();
  out["code"] = std::string(code.view());
  out["remainingSeconds"] = cap_u32(seconds);
  out["domain"] = domain;
  return out;
}

// The code steps for a full entry (decoy entry or opened store entry).
std::expected<json, AppError> entry_code_answer(const StegoEntryV1& entry,
                                                const LoginDomainIndex& index, WallTime now) {
  const auto parameters = entry_parameters(entry.notes);
  auto generator = vk::totp::totp_from_base32(entry.password.view(), parameters);
  if (!generator) return std::unexpected(totp_error_to_internal(generator.error()));
  const auto domain = vk::totp::resolve_totp_domain(optional_view(entry.url), entry.name.view(),
                                                    entry.username.view(), index);
  auto code = vk::totp::totp_now(*generator, now);
  if (!code) return std::unexpected(totp_clock_error_to_internal(code.error()));
  return code_answer(*code, vk::totp::totp_seconds_remaining(parameters.period, now),
                     domain.domain);
}

std::expected<json, AppError> get_totp_code(AppState& state, const std::string& id) {
  VK_TRY(require_unlocked(state));
  const WallTime now = totp_wall_now(state);
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto guard = lock_decoy_entries(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!**guard) return std::unexpected(AppError::totp_not_found(id));
    const StegoEntryList& entries = ***guard;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const StegoEntryV1& e) {
      return e.id.view() == id && vk::totp::is_totp_category_name(e.category.view());
    });
    if (it == entries.end()) return std::unexpected(AppError::totp_not_found(id));
    return entry_code_answer(*it, build_login_domain_index(entries), now);
  }
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (**store) {
      const SessionEntryStore& s = ***store;
      const LoginDomainIndex index = build_session_login_domain_index(s.entries);
      const SealedStoreEntry* found = s.find(id);
      if (found == nullptr) return std::unexpected(AppError::totp_not_found(id));
      auto secrets = unseal_entry_secrets(s.key.bytes(), found->id.view(), found->sealed_secrets);
      if (!secrets) return std::unexpected(std::move(secrets.error()));
      StegoEntryV1 joined = join_entry_with_secrets(*found, *secrets);
      secrets->wipe();
      if (!vk::totp::is_totp_category_name(joined.category.view())) {
        vk::auth::zeroize_stego_entry(joined);
        return std::unexpected(AppError::totp_not_found(id));
      }
      auto answer = entry_code_answer(joined, index, now);
      vk::auth::zeroize_stego_entry(joined);
      return answer;
    }
  }
  const auto uuid = vk::codec::parse_uuid(id);
  if (!uuid) return std::unexpected(AppError::totp_not_found(id));
  auto guard = lock_stego_vault(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!**guard) return std::unexpected(AppError::vault_locked());
  auto accounts = vk::vault::clone_totp_accounts(***guard);
  if (!accounts) {
    return std::unexpected(
        AppError::internal("Vault read failed: " + accounts.error().debug_string()));
  }
  const auto it = std::find_if(accounts->begin(), accounts->end(),
                               [&](const vk::vault::TotpAccount& a) { return a.id == *uuid; });
  if (it == accounts->end()) return std::unexpected(AppError::totp_not_found(id));
  auto generator = vk::totp::totp_from_base32(it->secret.view(),
                                              {it->period, it->digits, account_algorithm(*it)});
  if (!generator) return std::unexpected(totp_error_to_internal(generator.error()));
  auto code = vk::totp::totp_now(*generator, now);
  if (!code) return std::unexpected(totp_clock_error_to_internal(code.error()));
  return code_answer(*code, vk::totp::totp_seconds_remaining(it->period, now), it->domain);
}

std::expected<TotpUrlMatch, AppError> get_totp_for_url(AppState& state, const std::string& url) {
  VK_TRY(require_unlocked(state));
  const WallTime now = totp_wall_now(state);
  bool strict = false;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) strict = (**payload)->strict_host_matching;
  }
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  bool has_store = false;
  {
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    has_store = (*store)->has_value();
  }
  std::optional<TotpUrlMatch> match;
  if (*decoy || !has_store) {
    match = match_totp_candidates_for_url(collect_totp_url_candidates(state), url, strict, now);
  } else {
    match = match_store_totp_for_url(state, url, strict, now);
  }
  if (!match) return std::unexpected(AppError::totp_not_found("no account bound to this URL"));
  return std::move(*match);
}

template <typename T>
bool take_arg(CommandContext& ctx, std::string_view key, T& out) {
  auto value = ctx.args.required<T>(key);
  if (!value) {
    ctx.answer_args_error(std::move(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace

// ---- Shared routines ---------------------------------------------------------------------------

AppError totp_error_to_internal(const vk::totp::TotpError& error) {
  return AppError::internal("TOTP error: " + vk::totp::format_totp_error_debug(error));
}

AppError totp_clock_error_to_internal(const vk::totp::TotpError& error) {
  return AppError::internal("TOTP generation failed: " + vk::totp::format_totp_error_debug(error));
}

WallTime totp_wall_now(AppState& state) {
  return vk::totp::to_wall_time(state.clock.wall());
}

json totp_summary_json(const TotpEntrySummary& s) {
  json out = json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["issuer"] = s.issuer ? json(*s.issuer) : json(nullptr);
  out["code"] = s.code ? json(std::string(s.code->view())) : json(nullptr);
  out["remainingSeconds"] =
      s.remaining_seconds ? json(cap_u32(*s.remaining_seconds)) : json(nullptr);
  out["period"] = cap_u32(s.period);
  out["domain"] = s.domain;
  out["domainAutoDetected"] = s.domain_auto_detected;
  out["isFavorite"] = s.is_favorite;
  out["createdAt"] = s.created_at;
  return out;
}

LoginDomainIndex build_login_domain_index(const StegoEntryList& entries) {
  LoginDomainIndex index;
  for (const auto& e : entries) {
    if (vk::totp::is_totp_category_name(e.category.view())) continue;
    vk::totp::add_login_to_domain_index(index, e.name.view(), optional_view(e.url));
  }
  return index;
}

LoginDomainIndex build_session_login_domain_index(const SealedStoreEntryList& entries) {
  LoginDomainIndex index;
  for (const auto& e : entries) {
    if (vk::totp::is_totp_category_name(e.category.view())) continue;
    vk::totp::add_login_to_domain_index(index, e.name.view(), optional_view(e.url));
  }
  return index;
}

TotpEntrySummary make_totp_entry_summary(const TotpEntryFields& entry,
                                         const LoginDomainIndex& index, SecretString code,
                                         std::uint64_t seconds_left, std::uint64_t period) {
  const auto domain = vk::totp::resolve_totp_domain(
      entry.url ? std::optional<std::string_view>(*entry.url) : std::nullopt, entry.name,
      entry.username, index);
  TotpEntrySummary s;
  s.id = entry.id;
  s.name = entry.name;
  if (!is_blank(entry.username)) s.issuer = entry.username;
  s.code = std::move(code);
  s.remaining_seconds = seconds_left;
  s.period = period;
  s.domain = domain.domain;
  s.domain_auto_detected = domain.auto_detected;
  s.is_favorite = entry.favorite;
  s.created_at = entry.created_at;
  return s;
}

std::optional<TotpEntrySummary> next_login_totp_summary(const StegoEntryList& entries,
                                                        std::size_t& position,
                                                        const LoginDomainIndex& index,
                                                        WallTime now) {
  while (position < entries.size()) {
    const StegoEntryV1& e = entries[position++];
    if (!vk::totp::is_totp_category_name(e.category.view())) continue;
    const auto parameters = entry_parameters(e.notes);
    auto [code, left] = code_or_dashes(e.password.view(), parameters, now);
    return make_totp_entry_summary(fields_of(e), index, std::move(code), left, parameters.period);
  }
  return std::nullopt;
}

std::pair<std::vector<TotpEntryFields>, LoginDomainIndex> collect_store_totp_entries(
    const SessionEntryStore& store) {
  std::vector<TotpEntryFields> out;
  for (const auto& e : store.entries) {
    if (!vk::totp::is_totp_category_name(e.category.view())) continue;
    TotpEntryFields f;
    f.id = std::string(e.id.view());
    f.name = std::string(e.name.view());
    f.username = std::string(e.username.view());
    f.created_at = std::string(e.created_at.view());
    if (e.url) f.url = std::string(e.url->view());
    f.favorite = e.favorite;
    out.push_back(std::move(f));
  }
  return {std::move(out), build_session_login_domain_index(store.entries)};
}

std::vector<TotpEntrySummary> summarize_stego_totp_accounts(
    const std::vector<vk::vault::TotpAccount>& accounts, WallTime now) {
  std::vector<TotpEntrySummary> out;
  for (const auto& a : accounts) {
    auto [code, left] =
        code_or_dashes(a.secret.view(), {a.period, a.digits, account_algorithm(a)}, now);
    TotpEntrySummary s;
    s.id = vk::codec::format_uuid(a.id);
    s.name = a.name;
    s.issuer = a.issuer;
    s.code = std::move(code);
    s.remaining_seconds = left;
    s.period = a.period;
    s.domain = a.domain;
    s.domain_auto_detected = a.domain_auto_detected;
    s.is_favorite = a.is_favorite;
    s.created_at = a.created_at;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<EntryTotpCode> compute_totp_code(const SessionEntryStore& store, std::string_view id,
                                               WallTime now) {
  const SealedStoreEntry* found = store.find(id);
  if (found == nullptr) return std::nullopt;
  auto secrets = unseal_entry_secrets(store.key.bytes(), found->id.view(), found->sealed_secrets);
  if (!secrets) return std::nullopt;
  StegoEntryV1 joined = join_entry_with_secrets(*found, *secrets);
  secrets->wipe();
  std::optional<EntryTotpCode> out;
  if (vk::totp::is_totp_category_name(joined.category.view())) {
    const auto parameters = entry_parameters(joined.notes);
    EntryTotpCode result;
    result.period = parameters.period;
    result.digits = parameters.digits;
    auto generator = vk::totp::totp_from_base32(joined.password.view(), parameters);
    if (generator) {
      const auto seconds = vk::totp::unix_seconds(now);
      result.seconds_remaining = cap_u32(vk::totp::totp_seconds_remaining(generator->period, now));
      if (seconds) {
        result.counter = *seconds / generator->period;
        result.code = vk::totp::totp_code_at(*generator, result.counter);
      }
    }
    out = std::move(result);
  }
  vk::auth::zeroize_stego_entry(joined);
  return out;
}

std::optional<CachedTotpCode> lookup_cached_totp_code(const TotpCodeCache& cache,
                                                      std::string_view id, WallTime now) {
  const auto it = cache.entries.find(std::string(id));
  if (it == cache.entries.end() || it->second.period == 0) return std::nullopt;
  const auto seconds = vk::totp::unix_seconds(now);
  if (!seconds || *seconds / it->second.period != it->second.step) return std::nullopt;
  return CachedTotpCode{it->second.code, it->second.digits,
                        cap_u32(it->second.period - *seconds % it->second.period),
                        cap_u32(it->second.period)};
}

void store_cached_totp_code(TotpCodeCache& cache, std::uint64_t seen_generation,
                            std::string_view id, const SecretString& code, std::uint32_t digits,
                            std::uint64_t period, std::uint64_t step) {
  if (cache.generation != seen_generation) return;
  cache.entries.insert_or_assign(std::string(id), TotpCachedCode{code, period, step, digits});
}

std::optional<std::string> totp_domain_key(std::string_view text, bool strict) {
  auto host = vk::bridge::extract_url_host(text);
  if (!host) return std::nullopt;
  if (strict) {
    // Stored domains carry no "www.", so the page host is compared without it too.
    if (host->size() > 4 && host->starts_with("www.")) host->erase(0, 4);
    return host;
  }
  return vk::bridge::registrable_domain(*host);
}

std::vector<TotpUrlCandidate> collect_totp_url_candidates(AppState& state) {
  std::vector<TotpUrlCandidate> out;
  bool decoy = true;  // a poisoned flag counts as a decoy session
  {
    auto guard = state.is_decoy_session.lock_ignoring_poison();
    if (!state.is_decoy_session.poisoned()) decoy = *guard;
  }
  if (decoy) {
    auto guard = lock_decoy_entries(state);
    if (!guard || !**guard) return out;
    const StegoEntryList& entries = ***guard;
    const LoginDomainIndex index = build_login_domain_index(entries);
    for (const auto& e : entries) {
      if (!vk::totp::is_totp_category_name(e.category.view())) continue;
      auto domain = vk::totp::resolve_totp_domain(optional_view(e.url), e.name.view(),
                                                  e.username.view(), index);
      if (is_blank(domain.domain)) continue;
      const auto p = vk::totp::parse_totp_parameter_text(optional_view(e.notes));
      out.push_back({std::string(e.name.view()), std::move(domain.domain),
                     SecretString(e.password.view()), p.algorithm, p.period, p.digits});
    }
    return out;
  }
  auto guard = lock_stego_vault(state);
  if (!guard || !**guard) return out;
  auto accounts = vk::vault::clone_totp_accounts(***guard);
  if (!accounts) return out;
  for (auto& a : *accounts) {
    if (is_blank(a.domain)) continue;
    out.push_back({a.name, a.domain, a.secret, a.algorithm.value_or("SHA1"), a.period, a.digits});
  }
  return out;
}

std::optional<TotpUrlMatch> match_totp_candidates_for_url(
    const std::vector<TotpUrlCandidate>& candidates, std::string_view url, bool strict,
    WallTime now) {
  const auto page = totp_domain_key(url, strict);
  if (!page) return std::nullopt;
  for (const auto& c : candidates) {
    if (is_blank(c.domain)) continue;
    const auto key = totp_domain_key(c.domain, strict);
    if (!key || *key != *page) continue;
    auto generator = vk::totp::totp_from_base32(
        c.secret.view(), {c.period, c.digits, vk::totp::parse_totp_algorithm(c.algorithm)});
    if (!generator) continue;
    auto code = vk::totp::totp_now(*generator, now);
    if (!code) continue;
    return TotpUrlMatch{c.name, std::move(*code),
                        cap_u32(vk::totp::totp_seconds_remaining(c.period, now))};
  }
  return std::nullopt;
}

std::optional<TotpUrlMatch> match_store_totp_for_url(AppState& state, std::string_view url,
                                                     bool strict, WallTime now) {
  const auto page = totp_domain_key(url, strict);
  if (!page) return std::nullopt;
  struct Kept {
    std::string id, name, domain;
  };
  std::vector<Kept> kept;
  {
    auto store = state.session_entry_store.lock_ignoring_poison();
    if (state.session_entry_store.poisoned() || !store->has_value()) return std::nullopt;
    const LoginDomainIndex index = build_session_login_domain_index((*store)->entries);
    for (const auto& e : (*store)->entries) {
      if (!vk::totp::is_totp_category_name(e.category.view())) continue;
      auto domain = vk::totp::resolve_totp_domain(optional_view(e.url), e.name.view(),
                                                  e.username.view(), index);
      if (is_blank(domain.domain)) continue;
      kept.push_back({std::string(e.id.view()), std::string(e.name.view()), domain.domain});
    }
  }
  for (const auto& k : kept) {
    const auto key = totp_domain_key(k.domain, strict);
    if (!key || *key != *page) continue;
    std::optional<std::uint64_t> generation;
    {
      auto cache = state.totp_code_cache.lock_ignoring_poison();
      if (!state.totp_code_cache.poisoned()) {
        if (auto hit = lookup_cached_totp_code(*cache, k.id, now)) {
          return TotpUrlMatch{k.name, std::move(hit->code), hit->seconds_left};
        }
        generation = cache->generation;
      }
    }
    std::optional<EntryTotpCode> computed;
    {
      auto store = state.session_entry_store.lock_ignoring_poison();
      if (state.session_entry_store.poisoned() || !store->has_value()) continue;
      computed = compute_totp_code(**store, k.id, now);
    }
    if (!computed || !computed->code) continue;
    if (generation) {
      auto cache = state.totp_code_cache.lock_ignoring_poison();
      if (!state.totp_code_cache.poisoned()) {
        store_cached_totp_code(*cache, *generation, k.id, *computed->code, computed->digits,
                               computed->period, computed->counter);
      }
    }
    return TotpUrlMatch{k.name, std::move(*computed->code), computed->seconds_remaining};
  }
  return std::nullopt;
}

// ---- Command bodies ----------------------------------------------------------------------------

void parse_totp_import_command(CommandContext& ctx) {
  std::string input;
  if (!take_arg(ctx, "input", input)) return;
  auto parsed = vk::totp::parse_totp_import_text(input);
  vk::memory::secure_zero(input.data(), input.capacity());
  ctx.args.wipe_texts();
  if (!parsed) {
    if (parsed.error() == vk::totp::TotpImportError::InvalidSecret) {
      ctx.answer(std::unexpected(AppError::invalid_totp_secret()));
    } else {
      ctx.answer(std::unexpected(
          AppError::validation(std::string(vk::totp::totp_import_error_text(parsed.error())))));
    }
    return;
  }
  json out = json::object();
  out["name"] = parsed->name;
  out["secret"] = std::string(parsed->secret.view());
  out["issuer"] = parsed->issuer ? json(*parsed->issuer) : json(nullptr);
  out["digits"] = parsed->digits;
  out["period"] = parsed->period;
  out["algorithm"] = parsed->algorithm;
  out["domain"] = parsed->domain;
  out["domainAutoDetected"] = parsed->domain_auto_detected;
  ctx.answer_secret(std::move(out));
}

void add_totp_secret_command(CommandContext& ctx) {
  auto request = decode_add_totp_request(ctx.args.member("request"));
  if (!request) {
    ctx.answer_args_error(ctx.args.invalid_text("request", request.error()));
    return;
  }
  ctx.args.wipe_texts();
  auto added = add_totp_secret(*ctx.state, *request);
  if (!added) {
    ctx.answer(std::unexpected(std::move(added.error())));
    return;
  }
  ctx.answer(totp_summary_json(*added));
}

void list_totp_entries_command(CommandContext& ctx) {
  auto listed = list_totp_entries(*ctx.state);
  if (!listed) {
    ctx.answer(std::unexpected(std::move(listed.error())));
    return;
  }
  json out = json::array();
  for (const auto& s : *listed) out.push_back(totp_summary_json(s));
  ctx.answer_secret(std::move(out));
}

void delete_totp_entry_command(CommandContext& ctx) {
  std::string id;
  if (!take_arg(ctx, "id", id)) return;
  auto done = change_totp_entry(*ctx.state, id, TotpChange::Delete, std::nullopt, false);
  ctx.answer(done ? std::expected<json, AppError>(json(nullptr))
                  : std::unexpected(std::move(done.error())));
}

void set_totp_domain_command(CommandContext& ctx) {
  std::string id, domain;
  if (!take_arg(ctx, "id", id) || !take_arg(ctx, "domain", domain)) return;
  auto done = change_totp_entry(*ctx.state, id, TotpChange::Domain, domain, false);
  ctx.answer(done ? std::expected<json, AppError>(json(nullptr))
                  : std::unexpected(std::move(done.error())));
}

void set_totp_favorite_command(CommandContext& ctx) {
  std::string id;
  bool favorite = false;
  if (!take_arg(ctx, "id", id) || !take_arg(ctx, "favorite", favorite)) return;
  auto done = change_totp_entry(*ctx.state, id, TotpChange::Favorite, std::nullopt, favorite);
  ctx.answer(done ? std::expected<json, AppError>(json(nullptr))
                  : std::unexpected(std::move(done.error())));
}

void get_totp_code_command(CommandContext& ctx) {
  std::string id;
  if (!take_arg(ctx, "id", id)) return;
  auto answer = get_totp_code(*ctx.state, id);
  if (!answer) {
    ctx.answer(std::unexpected(std::move(answer.error())));
    return;
  }
  ctx.answer_secret(std::move(*answer));
}

void get_totp_for_url_command(CommandContext& ctx) {
  std::string url;
  if (!take_arg(ctx, "url", url)) return;
  auto match = get_totp_for_url(*ctx.state, url);
  if (!match) {
    ctx.answer(std::unexpected(std::move(match.error())));
    return;
  }
  json out = json::object();
  out["name"] = match->name;
  out["code"] = std::string(match->code.view());
  out["remainingSeconds"] = match->remaining_seconds;
  ctx.answer_secret(std::move(out));
}

}  // namespace vk::app
