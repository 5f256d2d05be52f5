// Look-alike domains: whether a web address imitates a domain the vault already knows, by Greek or
// Cyrillic letters in its international form, by carrying a known domain inside a longer host, or
// by one typing error.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vk/bridge/matching.hpp"

namespace vk::bridge {

enum class LookalikeKind { PunycodeConfusable, EditDistance, EmbeddedDomain };

struct LookalikeWarning {
  LookalikeKind kind = LookalikeKind::EditDistance;
  std::string lookalike_of;  // the known domain, byte for byte as the caller gave it
  friend bool operator==(const LookalikeWarning&, const LookalikeWarning&) = default;
};

// "punycode_confusable", "edit_distance" or "embedded_domain".
[[nodiscard]] std::string_view lookalike_kind_text(LookalikeKind kind) noexcept;

// `host` is a lower-case host as extract_url_host gives it; `known_domains` are normally the
// registrable domains of the vault's entries, in the vault's order.
[[nodiscard]] std::optional<LookalikeWarning> check_lookalike_domain(
    std::string_view host, std::span<const std::string> known_domains);
[[nodiscard]] std::optional<LookalikeWarning> check_lookalike_domain(
    std::string_view host, std::span<const std::string> known_domains,
    const PublicSuffixRules& rules);
// The two above in one: the embedded list when `rules` is null.
[[nodiscard]] std::optional<LookalikeWarning> check_lookalike_domain(
    std::string_view host, std::span<const std::string> known_domains,
    const PublicSuffixRules* rules);

enum class BridgeErrorKind { InvalidPunycode };

struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::InvalidPunycode;
  std::string message;
};

// One host label in its readable form (UTF-8); labels without the lower-case "xn--" prefix come
// back unchanged.
[[nodiscard]] std::expected<std::string, BridgeError> decode_punycode_label(std::string_view label);

}  // namespace vk::bridge
