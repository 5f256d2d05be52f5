#include "login_stego/password_policy.hpp"

#include <algorithm>

#include "login_stego/login_stego_commands.hpp"

namespace vk::app {

namespace {

constexpr std::string_view kLabel = "Master password";

std::string too_short_reason() {
  return "Password must be at least " + std::to_string(kMasterPasswordMinLength) + " characters.";
}

}  // namespace

std::expected<PasswordPolicyResult, AppError> check_master_password_policy(
    std::span<const std::uint8_t> password) {
  const std::size_t n = password.size();
  if (n == 0) return PasswordPolicyResult{false, std::nullopt};
  if (n > kMasterPasswordMaxLength) {
    return std::unexpected(AppError::validation(std::string(kLabel) + " too long (max " +
                                                std::to_string(kMasterPasswordMaxLength) +
                                                " chars, got " + std::to_string(n) + ")"));
  }
  if (std::find(password.begin(), password.end(), std::uint8_t{0}) != password.end()) {
    return std::unexpected(
        AppError::validation(std::string(kLabel) + " contains invalid characters (null byte)"));
  }
  if (n < kMasterPasswordMinLength) return PasswordPolicyResult{false, too_short_reason()};
  return PasswordPolicyResult{true, std::nullopt};
}

nlohmann::ordered_json serialize_password_policy_result(const PasswordPolicyResult& result) {
  nlohmann::ordered_json out;
  out["valid"] = result.valid;
  out["reason"] = result.reason ? nlohmann::ordered_json(*result.reason) : nullptr;
  out["minLength"] = result.min_length;
  return out;
}

std::expected<void, AppError> require_master_password_policy(
    std::span<const std::uint8_t> password) {
  auto checked = check_master_password_policy(password);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!checked->valid) return std::unexpected(AppError::validation(too_short_reason()));
  return {};
}

void validate_master_password_policy_command(CommandContext& ctx) {
  // The password goes straight into locked memory, and the call's copy is wiped.
  auto password = ctx.args.take_secret_text("password");
  if (!password) return ctx.answer_args_error(std::move(password.error()));
  auto checked = check_master_password_policy(password->bytes());
  if (!checked) return ctx.answer(std::unexpected(std::move(checked.error())));
  ctx.answer(serialize_password_policy_result(*checked));
}

}  // namespace vk::app
