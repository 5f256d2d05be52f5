#include "vk/totp/import.hpp"

#include <algorithm>

#include "vk/totp/domain.hpp"
#include "vk/totp/totp.hpp"
#include "vk/url/url.hpp"

namespace vk::totp {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool builds_generator(std::string_view secret, std::uint64_t period, std::uint32_t digits,
                      TotpAlgorithm algorithm) {
  // The generator (and its decoded bytes, zeroed) is released at once.
  return totp_from_base32(secret, TotpParameters{period, digits, algorithm}).has_value();
}

}  // namespace

std::string_view totp_import_error_text(TotpImportError error) noexcept {
  switch (error) {
    case TotpImportError::Empty:
      return "Import is empty";
    case TotpImportError::InvalidUri:
      return "Invalid otpauth URI";
    case TotpImportError::NotTotp:
      return "Only TOTP URIs are supported";
    case TotpImportError::InvalidSecret:
      break;
  }
  return {};
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return utf8_lossy(percent_decode_bytes(plus));
  };
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view sequence = query.substr(0, amp);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

OtpauthLabel split_otpauth_label(std::string_view label) {
  while (!label.empty() && label.front() == '/') label.remove_prefix(1);
  label = trim_white_space(label);
  if (label.empty()) return {std::nullopt, "Authenticator"};
  const std::size_t colon = label.find(':');
  if (colon == std::string_view::npos) return {std::nullopt, std::string(label)};
  const std::string_view before = trim_white_space(label.substr(0, colon));
  const std::string_view after = trim_white_space(label.substr(colon + 1));
  if (after.empty()) return {std::nullopt, std::string(before)};
  OtpauthLabel out;
  if (!before.empty()) out.issuer = std::string(before);
  out.account = std::string(after);
  return out;
}

std::expected<TotpImportResult, TotpImportError> parse_totp_import_text(std::string_view input) {
  const std::string_view trimmed = trim_white_space(input);
  if (trimmed.empty()) return std::unexpected(TotpImportError::Empty);

  const bool is_link = trimmed.size() >= 10 && ascii_lower(trimmed.substr(0, 10)) == "otpauth://";
  if (!is_link) {
    TotpImportResult result;
    result.secret = normalize_totp_secret(trimmed);
    if (!builds_generator(result.secret.view(), 30, 6, TotpAlgorithm::Sha1)) {
      return std::unexpected(TotpImportError::InvalidSecret);
    }
    result.name = "Neues 2FA Konto";
    return result;
  }

  const auto url = vk::url::parse_url(trimmed);
  if (!url) return std::unexpected(TotpImportError::InvalidUri);
  if (!url->has_host() || ascii_lower(url->hostname()) != "totp") {
    return std::unexpected(TotpImportError::NotTotp);
  }

  vk::memory::SecretString secret;
  std::optional<std::string> query_issuer;
  std::optional<std::string> algorithm;
  std::optional<std::optional<std::uint32_t>> digits;
  std::optional<std::optional<std::uint32_t>> period;
  if (url->query()) {
    auto pairs = parse_form_urlencoded(*url->query());
    for (auto& [name, value] : pairs) {
      const std::string key = unicode_lower(name);
      if (key == "secret") {
        auto cleaned = normalize_totp_secret(value);
        if (!cleaned.empty()) secret = std::move(cleaned);
      } else if (key == "issuer") {
        const std::string_view v = trim_white_space(value);
        if (!v.empty()) query_issuer = std::string(v);
      } else if (key == "algorithm") {
        const std::string v = ascii_upper(trim_white_space(value));
        if (v == "SHA1" || v == "SHA256" || v == "SHA512") algorithm = v;
      } else if (key == "digits") {
        digits = parse_u32_decimal(value);
      } else if (key == "period") {
        period = parse_u32_decimal(value);
      }
      vk::memory::secure_zero(value.data(), value.capacity());
    }
  }

  const std::string path = utf8_lossy(percent_decode_bytes(url->pathname()));
  OtpauthLabel label = split_otpauth_label(path);
  std::optional<std::string> issuer = query_issuer ? query_issuer : label.issuer;
  std::string name;
  if (!trim_white_space(label.account).empty()) {
    name = label.account;
  } else if (issuer) {
    name = *issuer;
  } else {
    name = "Authenticator";
  }

  if (secret.empty()) return std::unexpected(TotpImportError::InvalidSecret);
  TotpImportResult result;
  result.period = (period && *period) ? std::clamp<std::uint32_t>(**period, 15, 120) : 30;
  result.digits = (digits && *digits) ? std::clamp<std::uint32_t>(**digits, 6, 10) : 6;
  result.algorithm = algorithm.value_or("SHA1");
  if (!builds_generator(secret.view(), result.period, result.digits,
                        parse_totp_algorithm(result.algorithm))) {
    return std::unexpected(TotpImportError::InvalidSecret);
  }
  const DomainDetection domain = lookup_issuer_domain(issuer.value_or(std::string{}));
  result.name = std::move(name);
  result.secret = std::move(secret);
  result.issuer = std::move(issuer);
  result.domain = domain.domain;
  result.domain_auto_detected = domain.auto_detected;
  return result;
}

}  // namespace vk::totp
