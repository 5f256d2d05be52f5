#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "vk/codec/utf8.hpp"
#include "vk/codec/debug_text.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/totp/totp.hpp"

namespace vk::totp {
namespace {

using vk::memory::SecretString;

// One code point of UTF-8 from `text` at `pos`; an ill-formed sequence gives U+FFFD and the
// length of its maximal subpart (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= text.size() || byte(i) < lower || byte(i) > upper) {
      pos = i;
      return 0xFFFD;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}


// Case mapping through ICU; the UTF-16 working copy is zeroed before it is released, since the
// texts mapped here include secrets.
template <typename Out>
void icu_case_map(std::string_view text, bool upper, Out& out) {
  SecretString clean;
  {
    std::size_t pos = 0;
    std::string tmp;
    while (pos < text.size()) vk::codec::append_utf8(tmp, next_code_point(text, pos));
    clean = SecretString(tmp);
    vk::memory::secure_zero(tmp.data(), tmp.capacity());
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(clean.view().data(), static_cast<int32_t>(clean.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string tmp;
  u.toUTF8String(tmp);
  out = Out(tmp);
  vk::memory::secure_zero(tmp.data(), tmp.capacity());
  const int32_t capacity = u.getCapacity();
  char16_t* buffer = u.getBuffer(capacity);
  if (buffer != nullptr) {
    std::memset(buffer, 0, static_cast<std::size_t>(capacity) * sizeof(char16_t));
    u.releaseBuffer(0);
  }
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr int base32_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string_view drop_base32_padding(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t padding = text.size() - end;
  if (padding == 0) return text;
  std::size_t data = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '=') return text;  // padding in the middle
    if (text[i] != '-') ++data;
  }
  // A last group of 1, 2, 3 or 4 bytes is 2, 4, 5 or 7 characters, filled up to eight with '='.
  // Other counts are not base32 that padding completes.
  std::size_t expected = 0;
  switch (data % 8) {
    case 2: expected = 6; break;
    case 4: expected = 4; break;
    case 5: expected = 3; break;
    case 7: expected = 1; break;
    default: return text;
  }
  return padding == expected ? text.substr(0, end) : text;
}

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case TotpAlgorithm::Sha256:
      return "SHA256";
    case TotpAlgorithm::Sha512:
      return "SHA512";
    case TotpAlgorithm::Sha1:
      break;
  }
  return "SHA1";
}

std::string format_totp_error_debug(const TotpError& error) {
  switch (error.kind) {
    case TotpErrorKind::InvalidSecret:
      return "InvalidSecret(" + vk::codec::debug_quoted(error.text) + ")";
    case TotpErrorKind::InvalidBase32:
      return "InvalidBase32";
    case TotpErrorKind::SecretTooShort:
      return "SecretTooShort";
    case TotpErrorKind::InvalidDigits:
      return "InvalidDigits";
    case TotpErrorKind::InvalidPeriod:
      return "InvalidPeriod";
    case TotpErrorKind::TimeError:
      return "TimeError(" + vk::codec::debug_quoted(error.text) + ")";
    case TotpErrorKind::CounterOverflow:
      return "CounterOverflow";
    case TotpErrorKind::VerificationFailed:
      return "VerificationFailed";
    case TotpErrorKind::HmacInitFailed:
      return "HmacInitFailed(" + vk::codec::debug_quoted(error.text) + ")";
  }
  return "InvalidSecret";
}

WallTime wall_now() noexcept {
  return to_wall_time(std::chrono::system_clock::now());
}

WallTime to_wall_time(std::chrono::system_clock::time_point t) noexcept {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::optional<std::uint64_t> unix_seconds(WallTime now) noexcept {
  const auto since = now.time_since_epoch().count();
  if (since < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since);
}

TotpAlgorithm parse_totp_algorithm(std::string_view text) noexcept {
  if (text.size() != 6) return TotpAlgorithm::Sha1;
  std::array<char, 6> up{};
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = text[i];
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  const std::string_view u(up.data(), up.size());
  if (u == "SHA256") return TotpAlgorithm::Sha256;
  if (u == "SHA512") return TotpAlgorithm::Sha512;
  return TotpAlgorithm::Sha1;
}

std::expected<TotpGenerator, TotpError> totp_from_base32(std::string_view secret,
                                                         TotpParameters parameters) {
  if (parameters.digits < 6 || parameters.digits > 8) {
    return std::unexpected(TotpError{TotpErrorKind::InvalidDigits, {}});
  }
  if (parameters.period < 15 || parameters.period > 60) {
    return std::unexpected(TotpError{TotpErrorKind::InvalidPeriod, {}});
  }
  // Cleaned copy: white space and '-' dropped.
  SecretString cleaned;
  {
    auto& out = cleaned.str();
    std::size_t pos = 0;
    while (pos < secret.size()) {
      const std::size_t start = pos;
      const char32_t cp = next_code_point(secret, pos);
      if (cp == U'-' || is_unicode_white_space(cp)) continue;
      out.append(secret.substr(start, pos - start));
    }
  }
  SecretString upper;
  if (is_ascii(cleaned.view())) {
    upper = SecretString(ascii_upper(cleaned.view()));
    for (char& c : cleaned.str()) c = 0;
  } else {
    icu_case_map(cleaned.view(), true, upper);
  }
  if (!is_ascii(upper.view())) return std::unexpected(TotpError{TotpErrorKind::InvalidBase32, {}});
  if (upper.empty()) return std::unexpected(TotpError{TotpErrorKind::SecretTooShort, {}});

  const std::string_view text = drop_base32_padding(upper.view());
  const std::size_t out_len = text.size() * 5 / 8;
  auto bytes = vk::memory::alloc_secret_buffer(out_len);
  auto out = bytes.bytes();
  std::uint64_t buffer = 0;
  int bits = 0;
  std::size_t written = 0;
  for (const char c : text) {
    const int v = base32_value(c);
    if (v < 0) return std::unexpected(TotpError{TotpErrorKind::InvalidBase32, {}});
    buffer = (buffer << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (written < out_len) out[written++] = static_cast<std::uint8_t>((buffer >> bits) & 0xFF);
    }
  }
  buffer = 0;
  if (out_len < 10) return std::unexpected(TotpError{TotpErrorKind::SecretTooShort, {}});
  return TotpGenerator{std::move(bytes), parameters.period, parameters.digits,
                       parameters.algorithm};
}

SecretString totp_code_at(const TotpGenerator& generator, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const auto key = generator.secret.bytes();
  std::array<std::uint8_t, 64> mac{};
  std::size_t mac_len = 0;
  switch (generator.algorithm) {
    case TotpAlgorithm::Sha1: {
      const auto m = vk::crypto::hmac_sha1(key, message);
      std::copy(m.begin(), m.end(), mac.begin());
      mac_len = m.size();
      break;
    }
    case TotpAlgorithm::Sha256: {
      const auto m = vk::crypto::hmac_sha256(key, message);
      std::copy(m.begin(), m.end(), mac.begin());
      mac_len = m.size();
      break;
    }
    case TotpAlgorithm::Sha512: {
      const auto m = vk::crypto::hmac_sha512(key, message);
      std::copy(m.begin(), m.end(), mac.begin());
      mac_len = m.size();
      break;
    }
  }
  const std::size_t offset = mac[mac_len - 1] & 0x0F;
  std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                        (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                        static_cast<std::uint32_t>(mac[offset + 3]);
  vk::memory::secure_zero(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < generator.digits && i < 9; ++i) modulus *= 10;
  if (generator.digits <= 9) value %= modulus;
  SecretString code;
  auto& s = code.str();
  s.resize(generator.digits, '0');
  for (std::size_t i = generator.digits; i > 0 && value > 0; --i) {
    s[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::expected<SecretString, TotpError> totp_now(const TotpGenerator& generator, WallTime now) {
  const auto seconds = unix_seconds(now);
  if (!seconds) {
    return std::unexpected(
        TotpError{TotpErrorKind::TimeError, "second time provided was later than self"});
  }
  return totp_code_at(generator, *seconds / generator.period);
}

std::expected<SecretString, TotpError> totp_now(const TotpGenerator& generator) {
  return totp_now(generator, wall_now());
}

std::uint64_t totp_seconds_remaining(std::uint64_t period, WallTime now) noexcept {
  const auto seconds = unix_seconds(now);
  if (!seconds || period == 0) return 0;
  return period - *seconds % period;
}

std::uint64_t totp_seconds_remaining(std::uint64_t period) noexcept {
  return totp_seconds_remaining(period, wall_now());
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    const auto before = start;
    const char32_t cp = next_code_point(text, pos);
    // An ill-formed byte is never white space.
    if (cp == 0xFFFD || !is_unicode_white_space(cp)) {
      start = before;
      break;
    }
    start = pos;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t pos = b;
    const char32_t cp = next_code_point(text, pos);
    if (pos != end || !is_unicode_white_space(cp)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  icu_case_map(text, false, out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  std::string out;
  icu_case_map(text, true, out);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(bytes, pos);
    if (cp == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      vk::codec::append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

SecretString normalize_totp_secret(std::string_view text) {
  SecretString kept;
  {
    auto& out = kept.str();
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t cp = next_code_point(text, pos);
      if (is_unicode_white_space(cp)) continue;
      out.append(text.substr(start, pos - start));
    }
  }
  SecretString upper;
  if (is_ascii(kept.view())) {
    for (char& c : kept.str())
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    upper = std::move(kept);
  } else {
    icu_case_map(kept.view(), true, upper);
  }
  const std::size_t keep = drop_base32_padding(upper.view()).size();
  if (keep < upper.size()) {
    for (std::size_t i = keep; i < upper.size(); ++i) upper.str()[i] = 0;
    upper.str().resize(keep);
  }
  return upper;
}

}  // namespace vk::totp
