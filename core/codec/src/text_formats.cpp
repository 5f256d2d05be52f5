#include "vk/codec/text_formats.hpp"

#include <chrono>
#include <cstdio>

namespace vk::codec {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, optionally with hyphens exactly after digits 8, 12, 16 and 20.
std::optional<UuidBytes> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::string two(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof(buf), "%02u", v % 100);
  return buf;
}

}  // namespace

std::string format_uuid(std::span<const std::uint8_t, 16> id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!equals_ignoring_ascii_case(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
      return parse_digits(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

UuidBytes make_uuid_v4(std::span<const std::uint8_t, 16> random) {
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = random[i];
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos,
                               UtcDesignator designator) {
  bool leap = false;
  if (nanos >= 1'000'000'000u) {
    leap = true;
    nanos -= 1'000'000'000u;
  }
  std::int64_t days = unix_seconds / 86400;
  std::int64_t sod = unix_seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char ybuf[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(ybuf, sizeof(ybuf), "%04lld", static_cast<long long>(year));
  } else {
    std::snprintf(ybuf, sizeof(ybuf), "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  const auto hour = static_cast<unsigned>(sod / 3600);
  const auto minute = static_cast<unsigned>(sod / 60 % 60);
  const auto second = static_cast<unsigned>(sod % 60) + (leap ? 1u : 0u);
  std::string out = std::string(ybuf) + "-" + two(month) + "-" + two(day) + "T" + two(hour) + ":" +
                    two(minute) + ":" + two(second);
  if (nanos != 0) {
    char frac[16];
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof(frac), ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof(frac), ".%06u", nanos / 1'000);
    } else {
      std::snprintf(frac, sizeof(frac), ".%09u", nanos);
    }
    out += frac;
  }
  out += designator == UtcDesignator::Z ? "Z" : "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return format_rfc3339_utc(secs, static_cast<std::uint32_t>(rem));
}

}  // namespace vk::codec
