// Which web domain a TOTP account belongs to: a stored domain, the hosts of login entries of the
// same name, the built-in issuer table, or an issuer that is itself a host.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vk::totp {

// Login names (trimmed, lower-cased) to the distinct hosts of the entries of that name.
using LoginDomainIndex = std::map<std::string, std::set<std::string>>;

struct DomainDetection {
  std::string domain;
  bool auto_detected = false;

  friend bool operator==(const DomainDetection&, const DomainDetection&) = default;
};

struct IssuerDomainRow {
  std::string_view key;
  std::string_view host;
};

// The built-in table, in its fixed order (the substring step depends on it).
[[nodiscard]] std::span<const IssuerDomainRow> issuer_domain_table() noexcept;

// "2fa", "authenticator" or "totp" after full lower-casing (no trimming).
[[nodiscard]] bool is_totp_category_name(std::string_view category);

// The bare lower-case host of a web address or host text, without a leading "www."; empty when
// none can be found.
[[nodiscard]] std::string normalize_totp_domain(std::string_view text);

void add_login_to_domain_index(LoginDomainIndex& index, std::string_view name,
                               std::optional<std::string_view> url);

[[nodiscard]] DomainDetection lookup_issuer_domain(std::string_view issuer);

[[nodiscard]] DomainDetection resolve_totp_domain(std::optional<std::string_view> stored_domain,
                                                  std::string_view account_name,
                                                  std::string_view issuer,
                                                  const LoginDomainIndex& index);

}  // namespace vk::totp
