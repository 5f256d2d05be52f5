#include "vk/totp/parameter_text.hpp"

#include <algorithm>

#include "vk/totp/totp.hpp"

namespace vk::totp {

bool is_parameter_text_domain(std::string_view domain) noexcept {
  if (domain.empty() || domain.size() > 253) return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

std::string format_totp_parameter_text(const TotpParameterText& parameters) {
  std::string out = "totp:digits=" + std::to_string(parameters.digits) +
                    ";period=" + std::to_string(parameters.period);
  if (ascii_lower(parameters.algorithm) != "sha1") {
    out += ";algo=" + ascii_upper(parameters.algorithm);
  }
  if (parameters.domain && is_parameter_text_domain(*parameters.domain)) {
    out += ";domain=" + *parameters.domain;
  }
  return out;
}

TotpParameterText parse_totp_parameter_text(std::optional<std::string_view> text) {
  TotpParameterText result;
  if (!text) return result;
  std::string_view rest = *text;
  if (rest.size() >= 5 && rest.substr(0, 5) == "totp:") rest.remove_prefix(5);
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view segment = rest.substr(0, semi);
    const std::size_t eq = segment.find('=');
    const std::string key = unicode_lower(trim_white_space(segment.substr(0, eq)));
    const std::string_view value = eq == std::string_view::npos
                                       ? std::string_view{}
                                       : trim_white_space(segment.substr(eq + 1));
    if (key == "algo") {
      const std::string upper = ascii_upper(value);
      if (upper == "SHA1" || upper == "SHA256" || upper == "SHA512") result.algorithm = upper;
    } else if (key == "digits") {
      if (const auto n = parse_u32_decimal(value))
        result.digits = std::clamp<std::uint32_t>(*n, 6, 10);
    } else if (key == "period") {
      if (const auto n = parse_u32_decimal(value))
        result.period = std::clamp<std::uint32_t>(*n, 15, 120);
    } else if (key == "domain") {
      if (is_parameter_text_domain(value)) result.domain = std::string(value);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return result;
}

}  // namespace vk::totp
