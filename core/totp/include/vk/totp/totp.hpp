// The TOTP engine: base32 secrets turned into validated generators, RFC 6238 codes on top of the
// RFC 4226 HOTP value, and the seconds a code stays valid. Codes are time-based only; nothing here
// reads or advances an event counter. A generator owns its decoded secret in a SecretBuffer, so
// the bytes are zeroed whenever a generator is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::totp {

enum class TotpAlgorithm { Sha1, Sha256, Sha512 };

// "SHA1", "SHA256" or "SHA512".
[[nodiscard]] std::string_view totp_algorithm_name(TotpAlgorithm algorithm) noexcept;

struct TotpParameters {
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
};

enum class TotpErrorKind {
  InvalidSecret,
  InvalidBase32,
  SecretTooShort,
  InvalidDigits,
  InvalidPeriod,
  TimeError,
  CounterOverflow,
  VerificationFailed,
  HmacInitFailed,
};

struct TotpError {
  TotpErrorKind kind = TotpErrorKind::InvalidSecret;
  std::string text;  // only for InvalidSecret, TimeError and HmacInitFailed
};

// The variant's name; the three variants with a text add it as a quoted, escaped string.
[[nodiscard]] std::string format_totp_error_debug(const TotpError& error);

// Invariants: 6 <= digits <= 8, 15 <= period <= 60, at least 10 secret bytes.
struct TotpGenerator {
  vk::memory::SecretBuffer secret;
  std::uint64_t period = 30;
  std::uint32_t digits = 6;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
};

// Whole seconds of the wall clock (a nanosecond time point ends in 2262; RFC 6238 tests go past).
using WallTime = std::chrono::sys_seconds;
[[nodiscard]] WallTime wall_now() noexcept;
[[nodiscard]] WallTime to_wall_time(std::chrono::system_clock::time_point t) noexcept;

// Whole seconds since 1970 (fractions dropped), or none for a time before 1970.
[[nodiscard]] std::optional<std::uint64_t> unix_seconds(WallTime now) noexcept;

// Upper-cased in ASCII: "SHA256" and "SHA512" name their hash, everything else is SHA1.
[[nodiscard]] TotpAlgorithm parse_totp_algorithm(std::string_view text) noexcept;

// Checks digits, then period, then the secret (white space and '-' dropped, full Unicode
// upper-casing, base32 of any length; RFC 4648 padding is accepted only where it is exactly right).
[[nodiscard]] std::expected<TotpGenerator, TotpError> totp_from_base32(std::string_view secret,
                                                                       TotpParameters parameters);

// The RFC 4226 value for the counter, zero-padded to the generator's digits.
[[nodiscard]] vk::memory::SecretString totp_code_at(const TotpGenerator& generator,
                                                    std::uint64_t counter);

// The code of the step `now` falls in; TimeError before 1970.
[[nodiscard]] std::expected<vk::memory::SecretString, TotpError> totp_now(
    const TotpGenerator& generator, WallTime now);
[[nodiscard]] std::expected<vk::memory::SecretString, TotpError> totp_now(
    const TotpGenerator& generator);

// period - (seconds mod period): 1..period; 0 before 1970.
[[nodiscard]] std::uint64_t totp_seconds_remaining(std::uint64_t period, WallTime now) noexcept;
[[nodiscard]] std::uint64_t totp_seconds_remaining(std::uint64_t period) noexcept;

// ---- Text helpers shared by the parsers
// ----------------------------------------------------------

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;
// Trims White_Space code points at both ends (the text is read as UTF-8; invalid bytes are kept).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
// Full Unicode case mappings (root locale). Invalid UTF-8 is replaced by U+FFFD first.
[[nodiscard]] std::string unicode_lower(std::string_view text);
[[nodiscard]] std::string unicode_upper(std::string_view text);
// ASCII-only case folds.
[[nodiscard]] std::string ascii_upper(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Reads UTF-8, replacing every ill-formed subsequence by U+FFFD (the Encoding Standard's decoder).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// An unsigned 32-bit decimal with an optional leading '+', nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) noexcept;

// `text` without its trailing '=' when they are exactly the RFC 4648 padding of the base32
// characters before them ('-' is not counted); otherwise `text` unchanged, so that the decoder
// refuses the '=' (a wrong count, padding in the middle, padding after a complete group).
[[nodiscard]] std::string_view drop_base32_padding(std::string_view text) noexcept;

// Every White_Space code point removed, the rest upper-cased by the full mapping; '-' kept, and
// '=' kept unless it is exactly right padding, which is dropped so that a secret is always stored
// in its unpadded form.
[[nodiscard]] vk::memory::SecretString normalize_totp_secret(std::string_view text);

}  // namespace vk::totp
