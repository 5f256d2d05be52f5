// The master-password policy: the page's live answer while the user types, and the refusal that
// login-picture creation applies to the password it is given. Lengths count UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"

namespace vk::app {

inline constexpr std::size_t kMasterPasswordMinLength = 8;
inline constexpr std::size_t kMasterPasswordMaxLength = 1024;

struct PasswordPolicyResult {
  bool valid = false;
  std::optional<std::string> reason;
  std::uint32_t min_length = kMasterPasswordMinLength;
};

// An empty password is an answer without a reason; a password longer than 1024 bytes or holding
// a NUL byte cannot be taken as input at all (Validation); a short one answers the length reason.
[[nodiscard]] std::expected<PasswordPolicyResult, AppError> check_master_password_policy(
    std::span<const std::uint8_t> password);

// {valid, reason, minLength}.
[[nodiscard]] nlohmann::ordered_json serialize_password_policy_result(
    const PasswordPolicyResult& result);

// The policy as a gate: every password that is not valid is refused with Validation (a short or
// empty one with the length reason).
[[nodiscard]] std::expected<void, AppError> require_master_password_policy(
    std::span<const std::uint8_t> password);

}  // namespace vk::app
