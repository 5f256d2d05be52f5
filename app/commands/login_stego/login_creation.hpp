// Creation of the login picture: an ordinary PNG photo becomes the picture that carries the vault,
// with the real and the decoy payload sealed into its two keyed halves, enrolled with the maker's
// server, and the program left unlocked as after a sign-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

class CarrierPicture;

inline constexpr std::string_view kCreationPhaseEvent = "login-stego-creation-phase";
// Bytes every half needs beyond the padded envelope body.
inline constexpr std::uint64_t kLoginRegionReserve = 6295;

// Sends the phase; a window that cannot be reached is ignored.
void emit_creation_phase(AppHandle* app, std::string_view phase);

// The padded body length every half must hold for payloads of these lengths: the longer one
// plus 4, rounded up to 2048, at least 16384.
[[nodiscard]] std::uint64_t login_body_requirement(std::size_t real_length,
                                                   std::size_t decoy_length);
// Whether one half of a width x height picture (its matrix-code capacity) holds that body:
// capacity >= d + 6295, else InsufficientCapacity.
[[nodiscard]] std::expected<void, AppError> check_login_region_capacity(std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::size_t real_length,
                                                                        std::size_t decoy_length);
// The capacity check of a picture file: header, pixel bounds, decoding, then the region test.
// Failures to read or decode are Validation "Cannot open carrier image: {}".
[[nodiscard]] std::expected<void, AppError> check_login_carrier_capacity(
    const std::filesystem::path& path, std::size_t real_length, std::size_t decoy_length);

struct CreateLoginStegoRequest {
  std::string input_carrier;
  std::string output_carrier;
  vk::memory::SecretBuffer password;
};

// The whole creation, run on the calling thread (the command runs it on the blocking pool).
// `app` receives the phase events (none: not sent).
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> create_login_stego_body(
    AppState& state, AppHandle* app, CreateLoginStegoRequest request);

// The Argon2id costs of the master-password verifier a login picture made here gets: the
// platform's choice, or in test builds the costs set below.
[[nodiscard]] vk::crypto::Argon2idParams login_picture_argon2_params();

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Argon2id parameters for the master-password verifier in place of the platform's choice (none:
// the platform's). Tests that need not spend gigabytes lower them here.
void set_creation_argon2_params(std::optional<vk::crypto::Argon2idParams> params);
}  // namespace testing
#endif

}  // namespace vk::app
