// Domain matching: a web address reduced to its host, and a host to its registrable domain under
// the Public Suffix List that the program carries (no file is read, no server asked).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vk::bridge {

struct TextHash {
  using is_transparent = void;
  // FNV-1a: the texts are short domain names, for which it is quick and spreads well.
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

namespace detail {
struct SuffixIndex;
}

// The parsed list: every stored text is lower-case ASCII.
struct PublicSuffixRules {
  TextSet rules;            // "S", "T.S"
  TextSet wildcard_rules;   // "*.S" stored as "S"
  TextSet exception_rules;  // "!E.S" stored as "E.S"
  // One flat table over the three sets, built with them by parse_public_suffix_list, so that a
  // lookup costs one probe per label with hashes of all suffixes made in one pass. Sets put
  // together by hand have none and are searched directly.
  std::shared_ptr<const detail::SuffixIndex> index;
};

// The lower-cased host of a web address; a text without "://" is read as an https address. None
// for a text that does not parse and for an address without a host or with the empty host.
[[nodiscard]] std::optional<std::string> extract_url_host(std::string_view url);

// The registrable domain of a host under the embedded list (built on first use). Never fails and
// folds no case: callers pass hosts as extract_url_host gives them.
[[nodiscard]] std::string registrable_domain(std::string_view host);
// The same under a rule set of the caller's.
[[nodiscard]] std::string registrable_domain(std::string_view host, const PublicSuffixRules& rules);

// Builds the three sets from the embedded list.
[[nodiscard]] PublicSuffixRules load_public_suffix_set();
// Builds the three sets from a list text of the same format.
[[nodiscard]] PublicSuffixRules parse_public_suffix_list(std::string_view list_text);
// The embedded list's text, in the program's read-only data.
[[nodiscard]] std::string_view embedded_public_suffix_list() noexcept;

}  // namespace vk::bridge
