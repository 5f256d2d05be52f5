/*
 * Turns dotted version text into three 64-bit numbers and gates updates on a minimum version. Text
 * is trimmed, cut and split before its parts are converted, and a failing step gives nullopt, or
 * false in the minimum check, not a partial version.
 */
#include "vk/update/versions.hpp"

#include "vk/codec/json.hpp"

namespace vk::update {
namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> decimal(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap: after 1844674407370955161 a digit 5
    // gives exactly UINT64_MAX, and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = trim(text);
  // The suffix is lost to comparisons: "2.0.0-rc1" parses to 2, 0, 0.
  if (const auto cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = decimal(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

bool meets_minimum_update_version(std::optional<std::string_view> text) {
  if (!text) return false;
  const auto version = parse_release_version(*text);
  return version && *version >= ReleaseVersion{1, 8, 7};
}

std::optional<std::string> read_manifest_version(std::string_view manifest) {
  auto value = codec::json::parse(manifest);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* version = value->find_last("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  if (trim(version->string).empty()) return std::nullopt;
  // The text goes back untrimmed; the trim above only rules out a blank version.
  return version->string;
}

}  // namespace vk::update
