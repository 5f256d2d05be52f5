// Moving a login picture to this computer: reading the carrier-move material and the vault's
// rescue slots from a login backup, wrapping them for this computer, the server's rebind of the
// carrier to this computer's device key, and the adoption that the next sign-in with the picture
// finishes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

inline constexpr std::string_view kMoveMismatchText =
    "This picture, QR and phrase do not go together.";
inline constexpr std::string_view kSetUpBeforeMovingText =
    "This login picture was set up before moving was possible. Create a new one on this machine.";
inline constexpr std::string_view kRebindRefusedText = "The server refused to move this carrier.";

// ---- Adoption on another computer --------------------------------------------------------------

[[nodiscard]] std::optional<vk::auth::CarrierMoveMaterialV1> read_carrier_move_from_backup(
    std::span<const std::uint8_t> backup, std::span<const std::uint8_t, 16> entropy);
[[nodiscard]] std::optional<vk::auth::VaultRescueSlotsV1> read_vault_rescue_slots_from_backup(
    std::span<const std::uint8_t> backup, std::span<const std::uint8_t, 16> entropy);

struct AdoptionWraps {
  std::vector<std::uint8_t> login_backup_seed_wrapped;
  std::vector<std::uint8_t> login_move_qr_factor_wrapped;
  std::optional<std::vector<std::uint8_t>> vault_rescue_slots_wrapped;
};
[[nodiscard]] std::expected<AdoptionWraps, AppError> wrap_adoption_material(
    std::span<const std::uint8_t, 16> entropy, std::span<const std::uint8_t, 32> qr_factor,
    const std::optional<vk::auth::VaultRescueSlotsV1>& rescue_slots);

// The phrase is wiped before this returns.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> adopt_login_carrier_here(
    AppState& state, std::string_view carrier_path, vk::memory::SecretBuffer phrase,
    std::string_view qr_code);

// ---- Carrier rebind ----------------------------------------------------------------------------

[[nodiscard]] std::expected<void, AppError> stegoseal_rebind(
    AppState& state, std::span<const std::uint8_t, 32> carrier_handle,
    std::span<const std::uint8_t, 32> x25519_secret);

}  // namespace vk::app
