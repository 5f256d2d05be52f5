#include "auth/pin_forms.hpp"

#include <algorithm>

namespace vk::app {
namespace {

bool all_ascii_digits(std::string_view pin) {
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AppError only_digits() {
  return AppError::validation("PIN must contain only digits");
}

}  // namespace

std::expected<void, AppError> check_unlock_pin_form(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 16) {
    return std::unexpected(AppError::validation("PIN must be 4-16 digits"));
  }
  if (!all_ascii_digits(pin)) return std::unexpected(only_digits());
  return {};
}

std::expected<void, AppError> check_pin_format(std::string_view pin) {
  constexpr std::size_t kMax = 16;
  constexpr std::size_t kMin = 4;
  if (pin.size() > kMax) {
    return std::unexpected(AppError::validation("PIN too long (max " + std::to_string(kMax) +
                                                " chars, got " + std::to_string(pin.size()) + ")"));
  }
  const auto too_short = [] {
    return AppError::validation("PIN must be at least " + std::to_string(kMin) + " characters");
  };
  if (pin.empty()) return std::unexpected(too_short());
  if (pin.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("PIN contains invalid characters (null byte)"));
  }
  if (pin.size() < kMin) return std::unexpected(too_short());
  if (!all_ascii_digits(pin)) return std::unexpected(only_digits());
  return {};
}

std::optional<std::string> new_pin_policy_refusal(std::string_view pin) {
  if (pin.empty()) return std::string();
  if (pin.size() < kPolicyMinDigits) {
    return "PIN must have at least " + std::to_string(kPolicyMinDigits) + " digits";
  }
  if (pin.size() > kPolicyMaxDigits) {
    return "PIN must have at most " + std::to_string(kPolicyMaxDigits) + " digits";
  }
  if (!all_ascii_digits(pin)) return std::string("PIN must contain digits only");
  bool same = true, rising = true, falling = true;
  for (std::size_t i = 1; i < pin.size(); ++i) {
    same = same && pin[i] == pin[i - 1];
    rising = rising && pin[i] == pin[i - 1] + 1;
    falling = falling && pin[i] + 1 == pin[i - 1];
  }
  if (same || rising || falling)
    return std::string("Too simple \u2014 no sequences or repetitions");
  return std::nullopt;
}

}  // namespace vk::app
