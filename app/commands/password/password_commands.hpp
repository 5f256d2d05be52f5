// The generator and strength check commands (no vault data, no unlocked session needed).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/password/generator.hpp"

namespace vk::app {

void generate_password_command(CommandContext& ctx);
void generate_passphrase_command(CommandContext& ctx);
void check_strength_command(CommandContext& ctx);

struct GeneratePassphraseRequest {
  std::uint32_t word_count = 0;
  std::optional<std::string> separator;
  bool capitalize = false;
  bool include_number = false;
};

[[nodiscard]] std::expected<vk::memory::SecretString, AppError> generate_password_text(
    const vk::password::PasswordOptions& options);
[[nodiscard]] std::expected<vk::memory::SecretString, AppError> generate_passphrase_text(
    const GeneratePassphraseRequest& request);
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> check_strength(
    std::string_view password);

}  // namespace vk::app
