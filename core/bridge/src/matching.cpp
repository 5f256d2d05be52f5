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

namespace detail {

// Open addressing with linear probing over a power-of-two table. Keys are hashed from their last
// character towards their first, so the hashes of every suffix of a host come out of one pass.
struct SuffixIndex {
  static constexpr std::uint8_t kPlain = 1, kWildcard = 2, kException = 4;
  static constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  // Twelve bytes a slot keeps the whole table of the published list in a few hundred KiB.
  struct Slot {
    std::uint32_t check = 0;  // the high half of the hash
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint8_t flags = 0;  // 0: empty slot
  };
  std::vector<Slot> slots;
  std::uint64_t mask = 0;
  std::string arena;

  static std::uint64_t step(std::uint64_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * kPrime;
  }
  static std::uint64_t hash_of(std::string_view text) {
    std::uint64_t h = kBasis;
    for (std::size_t i = text.size(); i > 0; --i) h = step(h, text[i - 1]);
    return h;
  }

  [[nodiscard]] std::uint8_t find(std::uint64_t hash, std::string_view key) const {
    for (std::uint64_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.flags == 0) return 0;
      if (slot.check == static_cast<std::uint32_t>(hash >> 32) && slot.length == key.size() &&
          std::string_view(arena).substr(slot.offset, slot.length) == key) {
        return slot.flags;
      }
    }
  }

  void add(std::string_view key, std::uint8_t flag) {
    if (key.size() > 0xFFFF) return;  // no host label run is that long; such a rule never matches
    const std::uint64_t hash = hash_of(key);
    for (std::uint64_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.flags == 0) {
        slot =
            Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(arena.size()),
                 static_cast<std::uint16_t>(key.size()), flag};
        arena += key;
        return;
      }
      if (slot.check == static_cast<std::uint32_t>(hash >> 32) &&
          std::string_view(arena).substr(slot.offset, slot.length) == key) {
        slot.flags |= flag;
        return;
      }
    }
  }

  static std::shared_ptr<const SuffixIndex> build(const PublicSuffixRules& rules) {
    auto index = std::make_shared<SuffixIndex>();
    const std::size_t count =
        rules.rules.size() + rules.wildcard_rules.size() + rules.exception_rules.size();
    std::size_t capacity = 16;
    while (capacity < count + count / 3) capacity *= 2;
    index->slots.resize(capacity);
    index->mask = capacity - 1;
    for (const auto& r : rules.rules) index->add(r, kPlain);
    for (const auto& r : rules.wildcard_rules) index->add(r, kWildcard);
    for (const auto& r : rules.exception_rules) index->add(r, kException);
    return index;
  }
};

}  // namespace detail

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
  out.index = detail::SuffixIndex::build(out);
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
  if (rules.index) {
    // Hashes of every suffix that starts a label, from one pass over the host from its end, then
    // one probe per label.
    using Index = detail::SuffixIndex;
    std::uint8_t flags_local[64];
    std::vector<std::uint8_t> flags_spill;
    std::uint8_t* flags = flags_local;
    if (n > std::size(flags_local)) {
      flags_spill.resize(n);
      flags = flags_spill.data();
    }
    std::uint64_t h = Index::kBasis;
    std::size_t label = n;
    std::size_t pos = host.size();
    while (label > 0) {
      const std::size_t start = starts[label - 1];
      while (pos > start) h = Index::step(h, host[--pos]);
      --label;
      flags[label] = rules.index->find(h, host.substr(start));
      if (label > 0) h = Index::step(h, host[--pos]);  // the dot before this label
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (flags[i] & Index::kException) return std::string(from_label(i));
      if (flags[i] & Index::kPlain) return with_label_before(i);
      if (i + 1 < n && (flags[i + 1] & Index::kWildcard)) return with_label_before(i);
    }
    return n >= 2 ? std::string(from_label(n - 2)) : std::string(host);
  }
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
