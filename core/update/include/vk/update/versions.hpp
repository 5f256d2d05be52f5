// Release version texts: reading them into numbers, ordering them, the version member of an update
// manifest and the one minimum an authorised update must meet.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::update {

// The version of this program.
inline constexpr std::string_view kAppVersion = "1.9.3";

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Trimmed, cut at the first "-" or "+", then exactly three dot-separated runs of decimal digits
// that each fit 64 bits (leading zeros allowed); nothing otherwise.
[[nodiscard]] std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// True when the text is present, reads, and is at least 1.8.7.
[[nodiscard]] bool meets_minimum_update_version(std::optional<std::string_view> text);

// The string member "version" of a JSON object text, untrimmed, when it holds something other
// than white space; nothing for any other text.
[[nodiscard]] std::optional<std::string> read_manifest_version(std::string_view manifest);

}  // namespace vk::update
