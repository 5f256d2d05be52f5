// Entries by web address: the vault entries whose own address belongs to the same site as the
// given one (same registrable domain, or the same host when strict host matching is on), and,
// when none does, whether the address imitates a site the vault knows.
#include <string>
#include <vector>

#include "vault/vault_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/bridge/lookalike.hpp"
#include "vk/bridge/matching.hpp"

namespace vk::app {

namespace {

// The site key of an address: its host when strict, else its registrable domain. An empty
// registrable domain (the host "www.") counts as none.
std::optional<std::string> site_key(const std::optional<std::string>& host, bool strict) {
  if (!host) return std::nullopt;
  if (strict) return *host;
  std::string domain = vk::bridge::registrable_domain(*host);
  if (domain.empty()) return std::nullopt;
  return domain;
}

std::expected<bool, AppError> read_strict_host_matching(AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return **payload ? (**payload)->strict_host_matching : false;
}

}  // namespace

std::expected<nlohmann::ordered_json, AppError> credentials_by_url(AppState& state,
                                                                   std::string_view url) {
  VK_TRY(require_unlocked(state));
  auto strict = read_strict_host_matching(state);
  if (!strict) return std::unexpected(std::move(strict.error()));

  const auto host = vk::bridge::extract_url_host(url);
  const auto key = site_key(host, *strict);
  if (!key || !host) return std::unexpected(AppError::validation("Invalid URL"));

  auto items = load_entry_list_items(state);
  if (!items) return std::unexpected(std::move(items.error()));

  // No lock is held from here on.
  std::vector<std::string> vault_domains;
  nlohmann::ordered_json matches = nlohmann::ordered_json::array();
  for (const EntryDto& item : *items) {
    if (!item.url) continue;
    const auto entry_host = vk::bridge::extract_url_host(*item.url);
    const auto entry_domain = site_key(entry_host, false);
    if (entry_domain) vault_domains.push_back(*entry_domain);
    const auto entry_key = *strict ? entry_host : entry_domain;
    if (!entry_key || *entry_key != *key) continue;
    nlohmann::ordered_json match = nlohmann::ordered_json::object();
    match["id"] = item.id;
    match["name"] = item.name;
    match["username"] = item.username;
    match["url"] = *item.url;
    matches.push_back(std::move(match));
  }

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  const bool matched = !matches.empty();
  answer["entries"] = std::move(matches);
  if (!matched) {
    if (const auto warning = vk::bridge::check_lookalike_domain(*host, vault_domains)) {
      nlohmann::ordered_json w = nlohmann::ordered_json::object();
      w["kind"] = std::string(vk::bridge::lookalike_kind_text(warning->kind));
      w["lookalike_of"] = warning->lookalike_of;
      answer["warning"] = std::move(w);
    }
  }
  return answer;
}

void get_credentials_by_url_command(CommandContext& ctx) {
  auto url = ctx.args.required<std::string>("url");
  if (!url) {
    ctx.answer_args_error(std::move(url.error()));
    return;
  }
  ctx.answer(credentials_by_url(*ctx.state, *url));
}

}  // namespace vk::app
