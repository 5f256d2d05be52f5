// Shared text forms of identifiers and instants: UUID text and RFC 3339 UTC time stamps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::codec {

// Sixteen bytes in the order of the hexadecimal text.
using UuidBytes = std::array<std::uint8_t, 16>;

// 36 characters, lower-case, hyphenated 8-4-4-4-12.
[[nodiscard]] std::string format_uuid(std::span<const std::uint8_t, 16> id);

// Accepts the four usual forms: 32 hexadecimal digits; the hyphenated 36-character form; that
// form in braces; that form after "urn:uuid:" (the prefix in any case). Digits in either case.
// Anything else (surrounding space included) gives none.
[[nodiscard]] std::optional<UuidBytes> parse_uuid(std::string_view text);

// A version 4 (random) UUID from 16 random bytes: the version and variant bits are set over them.
[[nodiscard]] UuidBytes make_uuid_v4(std::span<const std::uint8_t, 16> random);

enum class UtcDesignator {
  Offset,  // "+00:00"
  Z,       // "Z"
};

// RFC 3339 in UTC: date, "T", time, a fraction only when the nanoseconds are not zero (3, 6 or 9
// digits, the fewest that hold the value), then the designator. Years outside 0..9999 carry a sign
// and at least four digits. `nanos` up to 1,999,999,999 writes a leap second (second 60).
[[nodiscard]] std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos,
                                             UtcDesignator designator = UtcDesignator::Offset);

// The current wall-clock time as format_rfc3339_utc writes it with "+00:00".
[[nodiscard]] std::string rfc3339_utc_now();

}  // namespace vk::codec
