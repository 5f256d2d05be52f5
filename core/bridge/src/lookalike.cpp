// The look-alike check and the strict Punycode decoder it uses. The decoder is the program's own
// so that its rules are exactly these: digits in lower case only, basic code points ASCII only,
// every 32-bit overflow and every code point that is no Unicode scalar value a failure.
#include "vk/bridge/lookalike.hpp"
#include "vk/codec/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "unicode_text.hpp"

namespace vk::bridge {

namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTmin = 1;
constexpr std::uint32_t kTmax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::unexpected<BridgeError> punycode_error(std::string message) {
  return std::unexpected(BridgeError{BridgeErrorKind::InvalidPunycode, std::move(message)});
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (((kBase - kTmin + 1) * delta) / (delta + kSkew));
}

// Cyrillic (first) and Greek letters that pass for Latin ones.
struct Confusable {
  char32_t letter;
  char32_t latin;
};
constexpr Confusable kConfusables[] = {
    {0x0430, U'a'}, {0x0435, U'e'}, {0x043E, U'o'}, {0x0440, U'p'}, {0x0441, U'c'}, {0x0443, U'y'},
    {0x0445, U'x'}, {0x0455, U's'}, {0x0456, U'i'}, {0x0458, U'j'}, {0x0501, U'd'}, {0x04BB, U'h'},
    {0x04CF, U'l'}, {0x051B, U'q'}, {0x051D, U'w'}, {0x03B1, U'a'}, {0x03B5, U'e'}, {0x03B9, U'i'},
    {0x03BA, U'k'}, {0x03BD, U'v'}, {0x03BF, U'o'}, {0x03C1, U'p'}, {0x03C4, U't'}, {0x03C5, U'u'},
    {0x03C7, U'x'}, {0x03C9, U'w'},
};

char32_t confusable_to_latin(char32_t c) {
  for (const auto& entry : kConfusables) {
    if (entry.letter == c) return entry.latin;
  }
  return c;
}

std::vector<std::string_view> split_labels(std::string_view text) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!detail::is_white_space(detail::next_char(text, at))) return false;
  }
  return true;
}

// The international form of D with look-alike letters replaced, when it is all ASCII.
std::optional<std::string> confusable_skeleton(std::string_view domain) {
  std::string joined;
  bool first = true;
  for (auto label : split_labels(domain)) {
    auto decoded = decode_punycode_label(label);
    if (!decoded) return std::nullopt;
    if (!first) joined.push_back('.');
    first = false;
    joined += *decoded;
  }
  std::string out;
  out.reserve(joined.size());
  for (std::size_t at = 0; at < joined.size();) {
    const char32_t c = confusable_to_latin(detail::next_char(joined, at));
    if (c >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool embedded(const std::vector<std::string_view>& host_labels, std::string_view member) {
  const auto member_labels = split_labels(member);
  if (host_labels.size() < member_labels.size()) return false;
  return std::search(host_labels.begin(), host_labels.end(), member_labels.begin(),
                     member_labels.end()) != host_labels.end();
}

// Levenshtein distance over characters with two rows the length of `b` plus one.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::string_view lookalike_kind_text(LookalikeKind kind) noexcept {
  switch (kind) {
    case LookalikeKind::PunycodeConfusable:
      return "punycode_confusable";
    case LookalikeKind::EditDistance:
      return "edit_distance";
    case LookalikeKind::EmbeddedDomain:
      return "embedded_domain";
  }
  return "edit_distance";
}

std::expected<std::string, BridgeError> decode_punycode_label(std::string_view label) {
  if (label.size() < 4 || !label.starts_with("xn--")) return std::string(label);
  const std::string_view rest = label.substr(4);

  std::u32string output;
  const auto delimiter = rest.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t k = 0; k < delimiter; ++k) {
      const auto c = static_cast<unsigned char>(rest[k]);
      if (c >= 0x80) return punycode_error("Non-ASCII basic code point");
      output.push_back(c);
    }
    in = delimiter + 1;
  }

  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < rest.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= rest.size()) return punycode_error("Truncated Punycode");
      const auto c = static_cast<unsigned char>(rest[in++]);
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else {
        return punycode_error("Invalid Punycode digit");
      }
      if (digit > (kMax - i) / w) return punycode_error("Punycode overflow");
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return punycode_error("Punycode overflow");
      w *= kBase - t;
      if (k > kMax - kBase) return punycode_error("Punycode overflow");
    }
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return punycode_error("Punycode overflow");
    n += i / points;
    i %= points;
    if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
      return punycode_error("Punycode decodes to an invalid code point");
    }
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }

  std::string text;
  text.reserve(output.size());
  for (char32_t c : output) vk::codec::append_utf8(text, c);
  return text;
}

std::optional<LookalikeWarning> check_lookalike_domain(std::string_view host,
                                                       std::span<const std::string> known_domains) {
  return check_lookalike_domain(host, known_domains, nullptr);
}

std::optional<LookalikeWarning> check_lookalike_domain(std::string_view host,
                                                       std::span<const std::string> known_domains,
                                                       const PublicSuffixRules& rules) {
  return check_lookalike_domain(host, known_domains, &rules);
}

std::optional<LookalikeWarning> check_lookalike_domain(std::string_view host,
                                                       std::span<const std::string> known_domains,
                                                       const PublicSuffixRules* rules) {
  const std::string domain = rules ? registrable_domain(host, *rules) : registrable_domain(host);
  std::vector<const std::string*> known;
  for (const auto& member : known_domains) {
    if (!is_blank(member)) known.push_back(&member);
  }
  if (known.empty()) return std::nullopt;
  for (const auto* member : known) {
    if (*member == domain) return std::nullopt;
  }

  if (domain.find("xn--") != std::string::npos) {
    if (const auto skeleton = confusable_skeleton(domain)) {
      for (const auto* member : known) {
        if (*member == *skeleton) {
          return LookalikeWarning{LookalikeKind::PunycodeConfusable, *member};
        }
      }
    }
  }

  const auto host_labels = split_labels(host);
  for (const auto* member : known) {
    if (embedded(host_labels, *member)) {
      return LookalikeWarning{LookalikeKind::EmbeddedDomain, *member};
    }
  }

  const std::u32string domain_chars = detail::decode_lenient(domain);
  for (const auto* member : known) {
    const std::u32string member_chars = detail::decode_lenient(*member);
    if (member_chars.size() < 6) continue;
    const std::size_t longer = std::max(member_chars.size(), domain_chars.size());
    const std::size_t shorter = std::min(member_chars.size(), domain_chars.size());
    if (longer - shorter >= 2) continue;  // the distance is at least the difference in length
    if (edit_distance(domain_chars, member_chars) < 2) {
      return LookalikeWarning{LookalikeKind::EditDistance, *member};
    }
  }
  return std::nullopt;
}

}  // namespace vk::bridge
