// Turning what the user pasted or scanned (an otpauth:// link or a bare base32 secret) into the
// fields of a new account. Nothing is stored; the secret is checked by building a generator once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::totp {

struct TotpImportResult {
  std::string name;
  vk::memory::SecretString secret;
  std::optional<std::string> issuer;
  std::uint32_t digits = 6;
  std::uint64_t period = 30;
  std::string algorithm = "SHA1";
  std::string domain;
  bool domain_auto_detected = false;
};

enum class TotpImportError {
  Empty,          // Validation "Import is empty"
  InvalidUri,     // Validation "Invalid otpauth URI"
  NotTotp,        // Validation "Only TOTP URIs are supported"
  InvalidSecret,  // InvalidTotpSecret
};

// The Validation text of the first three, empty for InvalidSecret.
[[nodiscard]] std::string_view totp_import_error_text(TotpImportError error) noexcept;

[[nodiscard]] std::expected<TotpImportResult, TotpImportError> parse_totp_import_text(
    std::string_view input);

// application/x-www-form-urlencoded pairs, decoded ('+' is a space, %XX escapes, UTF-8 with
// U+FFFD for ill-formed sequences).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(
    std::string_view query);

// %XX escapes decoded to bytes (a '%' not followed by two hexadecimal digits stays as it is).
[[nodiscard]] std::string percent_decode_bytes(std::string_view text);

struct OtpauthLabel {
  std::optional<std::string> issuer;
  std::string account;
};
[[nodiscard]] OtpauthLabel split_otpauth_label(std::string_view label);

}  // namespace vk::totp
