// The PIN forms: the one the unlock page sends, the one a PIN change checks, and the policy a new
// PIN must meet. PINs are bytes; only ASCII digits count as digits.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vk/app/app_error.hpp"

namespace vk::app {

inline constexpr std::size_t kPolicyMinDigits = 6;
inline constexpr std::size_t kPolicyMaxDigits = 8;

// 4 to 16 bytes, every character a digit 0 to 9.
[[nodiscard]] std::expected<void, AppError> check_unlock_pin_form(std::string_view pin);
// At most 16 bytes, not empty, no NUL byte, at least 4 bytes, only digits 0 to 9 (in this order).
[[nodiscard]] std::expected<void, AppError> check_pin_format(std::string_view pin);
// Why a new PIN is refused: none when it is acceptable; an empty text for the empty PIN (which is
// refused without a reason).
[[nodiscard]] std::optional<std::string> new_pin_policy_refusal(std::string_view pin);

}  // namespace vk::app
