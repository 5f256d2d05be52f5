// The TOTP authenticator commands: importing, adding, listing, changing and deleting accounts and
// giving their codes, on the login payload's TOTP entries, on an older stego vault's accounts or,
// read-only, on a decoy session's entries. Besides the bodies, the routines they are made of.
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
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/session_store.hpp"
#include "vk/totp/domain.hpp"
#include "vk/totp/totp.hpp"

namespace vk::app {

void parse_totp_import_command(CommandContext& ctx);
void add_totp_secret_command(CommandContext& ctx);
void list_totp_entries_command(CommandContext& ctx);
void delete_totp_entry_command(CommandContext& ctx);
void set_totp_domain_command(CommandContext& ctx);
void set_totp_favorite_command(CommandContext& ctx);
void get_totp_code_command(CommandContext& ctx);
void get_totp_for_url_command(CommandContext& ctx);

[[nodiscard]] AppError totp_error_to_internal(const vk::totp::TotpError& error);
[[nodiscard]] AppError totp_clock_error_to_internal(const vk::totp::TotpError& error);

// The wall clock of the state (tests replace it), in whole seconds.
[[nodiscard]] vk::totp::WallTime totp_wall_now(AppState& state);

// One account as the commands describe it. `code` and `remaining_seconds` are empty only in the
// answer of add_totp_secret.
struct TotpEntrySummary {
  std::string id;
  std::string name;
  std::optional<std::string> issuer;
  std::optional<vk::memory::SecretString> code;
  std::optional<std::uint64_t> remaining_seconds;
  std::uint64_t period = 30;
  std::string domain;
  bool domain_auto_detected = false;
  bool is_favorite = false;
  std::string created_at;
};
[[nodiscard]] nlohmann::ordered_json totp_summary_json(const TotpEntrySummary& summary);

// The public fields of a TOTP entry that a summary is made of.
struct TotpEntryFields {
  std::string id;
  std::string name;
  std::string username;
  std::string created_at;
  std::optional<std::string> url;
  bool favorite = false;
};

[[nodiscard]] vk::totp::LoginDomainIndex build_login_domain_index(
    const vk::auth::StegoEntryList& entries);
[[nodiscard]] vk::totp::LoginDomainIndex build_session_login_domain_index(
    const SealedStoreEntryList& entries);

[[nodiscard]] TotpEntrySummary make_totp_entry_summary(const TotpEntryFields& entry,
                                                       const vk::totp::LoginDomainIndex& index,
                                                       vk::memory::SecretString code,
                                                       std::uint64_t seconds_left,
                                                       std::uint64_t period);

// The summary of the next entry of a TOTP category from `position` on (advanced past it).
[[nodiscard]] std::optional<TotpEntrySummary> next_login_totp_summary(
    const vk::auth::StegoEntryList& entries, std::size_t& position,
    const vk::totp::LoginDomainIndex& index, vk::totp::WallTime now);

// The TOTP entries of the store (public fields) and the index of its other entries.
[[nodiscard]] std::pair<std::vector<TotpEntryFields>, vk::totp::LoginDomainIndex>
collect_store_totp_entries(const SessionEntryStore& store);

[[nodiscard]] std::vector<TotpEntrySummary> summarize_stego_totp_accounts(
    const std::vector<vk::vault::TotpAccount>& accounts, vk::totp::WallTime now);

struct EntryTotpCode {
  std::optional<vk::memory::SecretString> code;
  std::uint64_t period = 30;
  std::uint64_t counter = 0;
  std::uint32_t digits = 6;
  std::uint32_t seconds_remaining = 30;
};
// The current code of one TOTP entry of the store; none when the id is not there, its secrets do
// not open or it is not of a TOTP category.
[[nodiscard]] std::optional<EntryTotpCode> compute_totp_code(const SessionEntryStore& store,
                                                             std::string_view id,
                                                             vk::totp::WallTime now);

struct CachedTotpCode {
  vk::memory::SecretString code;
  std::uint32_t digits = 0;
  std::uint32_t seconds_left = 0;
  std::uint32_t period = 0;
};
[[nodiscard]] std::optional<CachedTotpCode> lookup_cached_totp_code(const TotpCodeCache& cache,
                                                                    std::string_view id,
                                                                    vk::totp::WallTime now);
// Inserted only while the cache's generation is still `seen_generation`.
void store_cached_totp_code(TotpCodeCache& cache, std::uint64_t seen_generation,
                            std::string_view id, const vk::memory::SecretString& code,
                            std::uint32_t digits, std::uint64_t period, std::uint64_t step);

struct TotpUrlCandidate {
  std::string name;
  std::string domain;
  vk::memory::SecretString secret;
  std::string algorithm;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
};
struct TotpUrlMatch {
  std::string name;
  vk::memory::SecretString code;
  std::uint32_t remaining_seconds = 0;
};
[[nodiscard]] std::vector<TotpUrlCandidate> collect_totp_url_candidates(AppState& state);
[[nodiscard]] std::optional<TotpUrlMatch> match_totp_candidates_for_url(
    const std::vector<TotpUrlCandidate>& candidates, std::string_view url, bool strict,
    vk::totp::WallTime now);
[[nodiscard]] std::optional<TotpUrlMatch> match_store_totp_for_url(AppState& state,
                                                                   std::string_view url,
                                                                   bool strict,
                                                                   vk::totp::WallTime now);
// The key two addresses are compared by: the host (strict, without a leading "www.") or its
// registrable domain; none when the text has no host.
[[nodiscard]] std::optional<std::string> totp_domain_key(std::string_view text, bool strict);

}  // namespace vk::app
