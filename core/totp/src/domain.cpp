#include "vk/totp/domain.hpp"

#include <unicode/uchar.h>

#include "vk/totp/totp.hpp"
#include "vk/url/url.hpp"

namespace vk::totp {
namespace {

#include "issuer_domain_rows.inc"

std::optional<std::string> host_of(std::string_view text) {
  auto url = vk::url::parse_url(text);
  if (!url || !url->has_host()) return std::nullopt;
  std::string host = url->hostname();
  if (host.empty()) return std::nullopt;
  return host;
}

// A one- or two-character key must stand as a word of its own: a short key found inside a longer
// word ("x" in "foxit", "ea" in "steam") says nothing about the service.
bool is_word_char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(b);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && u_isalnum(c);
}

bool is_word_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && u_isalnum(c);
}

bool key_occurs(std::string_view text, std::string_view key) {
  if (key.size() > 2) return text.find(key) != std::string_view::npos;
  for (std::size_t pos = text.find(key); pos != std::string_view::npos;
       pos = text.find(key, pos + 1)) {
    if (!is_word_char_before(text, pos) && !is_word_char_at(text, pos + key.size())) return true;
  }
  return false;
}

void remove_all(std::string& text, std::string_view what) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

}  // namespace

std::span<const IssuerDomainRow> issuer_domain_table() noexcept {
  return kIssuerDomainRows;
}

bool is_totp_category_name(std::string_view category) {
  const std::string lower = unicode_lower(category);
  return lower == "2fa" || lower == "authenticator" || lower == "totp";
}

std::string normalize_totp_domain(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  auto host = host_of(trimmed);
  if (!host) host = host_of("https://" + std::string(trimmed));
  if (!host) return {};
  std::string out = ascii_lower(*host);
  if (out.size() > 3 && out.starts_with("www.")) out.erase(0, 4);
  return out;
}

void add_login_to_domain_index(LoginDomainIndex& index, std::string_view name,
                               std::optional<std::string_view> url) {
  const std::string key = unicode_lower(trim_white_space(name));
  if (!url || key.empty()) return;
  std::string host = normalize_totp_domain(*url);
  if (host.empty()) return;
  index[key].insert(std::move(host));
}

DomainDetection lookup_issuer_domain(std::string_view issuer) {
  const std::string lowered = unicode_lower(issuer);
  const std::string_view key = trim_white_space(lowered);
  for (const auto& row : kIssuerDomainRows) {
    if (row.key == key) return {std::string(row.host), true};
  }
  for (const auto& row : kIssuerDomainRows) {
    if (key_occurs(key, row.key)) return {std::string(row.host), true};
  }
  if (issuer.find('.') != std::string_view::npos && issuer.find(' ') == std::string_view::npos) {
    std::string host = unicode_lower(issuer);
    remove_all(host, "https://");
    remove_all(host, "http://");
    const auto first = host.find_first_not_of('/');
    if (first == std::string::npos) {
      host.clear();
    } else {
      host = host.substr(first, host.find_last_not_of('/') - first + 1);
    }
    return {std::move(host), true};
  }
  return {};
}

DomainDetection resolve_totp_domain(std::optional<std::string_view> stored_domain,
                                    std::string_view account_name, std::string_view issuer,
                                    const LoginDomainIndex& index) {
  if (stored_domain) {
    std::string host = normalize_totp_domain(*stored_domain);
    if (!host.empty()) return {std::move(host), false};
  }
  std::set<std::string> hosts;
  for (const std::string_view text : {account_name, issuer}) {
    const std::string key = unicode_lower(trim_white_space(text));
    if (key.empty()) continue;
    if (const auto it = index.find(key); it != index.end()) {
      hosts.insert(it->second.begin(), it->second.end());
    }
  }
  if (hosts.size() == 1) return {*hosts.begin(), true};
  return lookup_issuer_domain(issuer);
}

}  // namespace vk::totp
