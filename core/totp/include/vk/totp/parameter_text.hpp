// The one-line parameter text a TOTP entry keeps in its notes:
// "totp:digits=6;period=30[;algo=SHA256][;domain=host]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::totp {

struct TotpParameterText {
  std::string algorithm = "SHA1";
  std::optional<std::string> domain;
  std::uint32_t digits = 6;
  std::uint32_t period = 30;

  friend bool operator==(const TotpParameterText&, const TotpParameterText&) = default;
};

// 1 to 253 characters, each an ASCII letter, digit, '-' or '.'.
[[nodiscard]] bool is_parameter_text_domain(std::string_view domain) noexcept;

// Never fails; an algorithm other than SHA1 (in any case) is written upper-cased, a domain only
// when it passes the domain rule.
[[nodiscard]] std::string format_totp_parameter_text(const TotpParameterText& parameters);

// Never fails; what it does not understand leaves the defaults (or an earlier segment) in place.
// Digits are clamped to 6..10 and the period to 15..120.
[[nodiscard]] TotpParameterText parse_totp_parameter_text(std::optional<std::string_view> text);

}  // namespace vk::totp
