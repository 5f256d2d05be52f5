// Inputs on which the program's parser and Node's differ on purpose, each with its reason. Any
// other difference fails the differential tests.
#pragma once

#include <string_view>

namespace vk::url::test {

struct KnownDifference {
  std::string_view input;
  std::string_view reason;
};

// Addresses (by their input text).
inline constexpr KnownDifference kUrlDifferences[] = {
    {"https://xn--ab-.com/",
     "an xn-- label that decodes to ASCII letters only is invalid under UTS #46 (ICU 72 and the "
     "reference implementation whatwg-url refuse it); Node 20's parser accepts it"},
    {"https://x/a b<c>d\"e`f{g}h^i|j",
     "the Standard now percent-encodes ^ in paths; Node 20's parser predates that change"},
    {"https://1.مثال/",
     "ICU 72 applies the Bidi Rule to the all-digit label of a domain with right-to-left labels; "
     "Node's own IDNA code accepts it; the reference implementation (whatwg-url) refuses it too"},
};

// Domains given to domainToASCII.
inline constexpr KnownDifference kDomainDifferences[] = {
    {"1.مثال",
     "ICU 72 applies the Bidi Rule to the all-digit label of a domain with right-to-left labels; "
     "Node's own IDNA code accepts it; the reference implementation (whatwg-url) refuses it too"},
};

inline bool known_url_difference(std::string_view input) {
  for (const auto& d : kUrlDifferences) {
    if (!d.reason.empty() && d.input == input) return true;
  }
  return false;
}

inline bool known_domain_difference(std::string_view input) {
  for (const auto& d : kDomainDifferences) {
    if (!d.reason.empty() && d.input == input) return true;
  }
  return false;
}

}  // namespace vk::url::test

namespace vk::url::test {

// Node 20 leaves "^" unencoded in paths; the program encodes it as the Standard now says. An
// input holding "^" is therefore compared with "^" and "%5E" taken as one.
inline bool path_caret_difference(std::string_view input) {
  return input.find('^') != std::string_view::npos;
}

}  // namespace vk::url::test

namespace vk::url::test {

// Node 20's parser (Ada 2.9) leaves a ".." unresolved in some paths that hold an empty segment or
// a segment with ":"; the Standard consumes every dot segment, so a parsed path never shows one.
// The reference implementation (whatwg-url) resolves them as the program does.
inline bool node_left_dot_segment(std::string_view node_pathname) {
  std::size_t start = 0;
  while (start <= node_pathname.size()) {
    auto end = node_pathname.find('/', start);
    if (end == std::string_view::npos) end = node_pathname.size();
    const auto segment = node_pathname.substr(start, end - start);
    if (segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Node 20's parser keeps a first file path segment of a drive letter followed by more text (such
// as "C:Windows") when a later ".." should remove it; only the two-character drive letter is kept
// by the Standard, and whatwg-url agrees with the program.
inline bool node_kept_drive_like_segment(std::string_view input, std::string_view node_pathname) {
  if (input.substr(0, 5) != "file:" || node_pathname.size() < 4) return false;
  const auto first = node_pathname.substr(1, node_pathname.find('/', 1) - 1);
  const char c = first.empty() ? '\0' : first[0];
  return first.size() > 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) &&
         (first[1] == ':' || first[1] == '|') && input.find("..") != std::string_view::npos;
}

}  // namespace vk::url::test
