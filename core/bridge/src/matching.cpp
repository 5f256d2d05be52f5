// Hosts and registrable domains. The suffix sets are built once per process from the list in the
// program's read-only data and only read afterwards, so callers on any thread need no lock.
#include "vk/bridge/matching.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "unicode_text.hpp"
#include "vk/url/url.hpp"

extern "C" const char vk_public_suffix_list_start[];
extern "C" const char vk_public_suffix_list_end[];

namespace vk::bridge {

namespace {

void lower_ascii_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The first run of non-white-space characters of a line.
std::string_view first_token(std::string_view line) {
  std::size_t at = 0;
  std::size_t start = line.size();
  while (at < line.size()) {
    const std::size_t here = at;
    if (!detail::is_white_space(detail::next_char(line, at))) {
      start = here;
      break;
    }
  }
  if (start == line.size()) return {};
  at = start;
  std::size_t end = line.size();
  while (at < line.size()) {
    const std::size_t here = at;
    if (detail::is_white_space(detail::next_char(line, at))) {
      end = here;
      break;
    }
  }
  return line.substr(start, end - start);
}

// A rule in its stored form: ASCII lower case; international rules in their "xn--" form through
// the URL parser. No value when the rule does not give a host.
std::optional<std::string> normalise_rule(std::string_view rule) {
  if (is_ascii(rule)) {
    std::string text(rule);
    lower_ascii_in_place(text);
    return text;
  }
  std::string address = "https://";
  address += rule;
  address += "/";
  auto parsed = vk::url::parse_url(address);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  return parsed->hostname();
}

const PublicSuffixRules& embedded_rules() {
  static std::once_flag once;
  static std::optional<PublicSuffixRules> rules;
  std::call_once(once, [] { rules.emplace(load_public_suffix_set()); });
  return *rules;
}

}  // namespace

std::string_view embedded_public_suffix_list() noexcept {
  return {vk_public_suffix_list_start,
          static_cast<std::size_t>(vk_public_suffix_list_end - vk_public_suffix_list_start)};
}

PublicSuffixRules parse_public_suffix_list(std::string_view text) {
  PublicSuffixRules out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view token = first_token(line);
    if (token.empty() || token.starts_with("//")) continue;
    TextSet* set = &out.rules;
    if (token.starts_with("!")) {
      set = &out.exception_rules;
      token.remove_prefix(1);
    } else if (token.starts_with("*.")) {
      set = &out.wildcard_rules;
      token.remove_prefix(2);
    }
    if (auto rule = normalise_rule(token)) set->insert(std::move(*rule));
  }
  return out;
}

PublicSuffixRules load_public_suffix_set() {
  return parse_public_suffix_list(embedded_public_suffix_list());
}

std::optional<std::string> extract_url_host(std::string_view url) {
  std::optional<vk::url::Url> parsed;
  if (url.find("://") != std::string_view::npos) {
    auto result = vk::url::parse_url(url);
    if (!result) return std::nullopt;
    parsed = std::move(*result);
  } else {
    std::string address = "https://";
    address += url;
    auto result = vk::url::parse_url(address);
    if (!result) return std::nullopt;
    parsed = std::move(*result);
  }
  if (!parsed->has_host()) return std::nullopt;
  std::string host = parsed->hostname();
  if (host.empty()) return std::nullopt;
  lower_ascii_in_place(host);
  return host;
}

std::string registrable_domain(std::string_view host) {
  return registrable_domain(host, embedded_rules());
}

std::string registrable_domain(std::string_view host, const PublicSuffixRules& rules) {
  if (!host.empty() && host.front() == '[') return std::string(host);
  if (!host.empty() && host.find_first_not_of(".0123456789") == std::string_view::npos) {
    return std::string(host);
  }
  if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);

  // Offsets of the labels: labels i to n-1 are host.substr(starts[i]). Real hosts have few
  // labels; the array on the stack serves them, a vector the rest.
  std::size_t local[64];
  std::vector<std::size_t> spill;
  std::size_t* starts = local;
  std::size_t n = 1 + static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
  if (n > std::size(local)) {
    spill.resize(n);
    starts = spill.data();
  }
  starts[0] = 0;
  for (std::size_t at = 0, k = 1; at < host.size(); ++at) {
    if (host[at] == '.') starts[k++] = at + 1;
  }
  const auto from_label = [&](std::size_t i) { return host.substr(starts[i]); };
  const auto with_label_before = [&](std::size_t i) {
    return std::string(i == 0 ? host : from_label(i - 1));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view candidate = from_label(i);
    if (rules.exception_rules.find(candidate) != rules.exception_rules.end()) {
      return std::string(candidate);
    }
    if (rules.rules.find(candidate) != rules.rules.end()) return with_label_before(i);
    if (i + 1 < n && rules.wildcard_rules.find(from_label(i + 1)) != rules.wildcard_rules.end()) {
      return with_label_before(i);
    }
  }
  return n >= 2 ? std::string(from_label(n - 2)) : std::string(host);
}

}  // namespace vk::bridge
