// The server-assisted carrier flows of the login picture: the attempt report after each password
// check, the opener that tries one carrier key with the server's key share, and the enrolment of
// a new picture. Each sends a failed call once more, byte for byte the same, while it holds the
// state's net_helper_client lock; a flow can therefore block its thread for two helper
// exchanges (90 s each), so callers run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/stegoseal/attempt_key.hpp"

namespace vk::app {

inline constexpr std::string_view kRandomFailedText = "Secure random generation failed.";
inline constexpr std::string_view kRequestEncodingFailedText = "StegoSeal request encoding failed.";
inline constexpr std::string_view kExtractionFailedText = "extraction failed";

// Standard base64 of 32 fresh random bytes (44 characters), or Internal "Secure random
// generation failed.".
[[nodiscard]] std::expected<std::string, AppError> new_client_nonce();

// The device binding of one request as the flows need it: the signing failure as its command
// error, a proof without a usable device key as REQUIRES_ONLINE.
[[nodiscard]] std::expected<stegoseal::DeviceBinding, AppError> make_device_binding(
    std::string_view label, std::string_view binding_text);

// The attempt report: signs the attempt message with the key derived from the typed hash and
// reports it for the open session's attempt id. Sends nothing (success) for a typed hash that is
// not 32 bytes, without a session or for an attempt id that does not begin with "v3:". The reply
// is not examined; callers drop the result.
[[nodiscard]] std::expected<void, AppError> sign_stegoseal_attempt_token(
    AppState& state, std::span<const std::uint8_t> typed_hash,
    const vk::auth::LoginStegoPayloadV1& payload);

using KeyDigest = std::array<std::uint8_t, 32>;

struct StegoSealUnlockResult {
  enum class Kind : std::uint8_t { Opened, TryNext };
  Kind kind = Kind::TryNext;
  std::optional<vk::auth::LoginStegoPayloadV1> payload;  // Opened only
  SecretBuffer key;                                      // Opened: the candidate key, unchanged
};

// Tries one candidate carrier key (ownership passes in; wiped on every failure) on the login
// picture with the server's key share. A key whose BLAKE3 digest is already in `tried_keys`
// returns TryNext at once without touching `last_failure`; other failures set it to "extraction
// failed" when it is empty. On success the state's login_stego_v2_session is replaced.
[[nodiscard]] StegoSealUnlockResult stegoseal_unlock(AppState& state, CarrierKind kind,
                                                     const std::filesystem::path& path,
                                                     SecretBuffer candidate_key,
                                                     std::vector<KeyDigest>& tried_keys,
                                                     std::optional<std::string>& last_failure);

// The same on a picture decoded once for the whole attempt (each key's order is traced on the
// decoded pixels instead of decoding the file again).
[[nodiscard]] StegoSealUnlockResult stegoseal_unlock(AppState& state,
                                                     vk::auth::DecodedLoginPicture& picture,
                                                     SecretBuffer candidate_key,
                                                     std::vector<KeyDigest>& tried_keys,
                                                     std::optional<std::string>& last_failure);

// Enrols a new carrier with the server and returns its generation-0 share (32 bytes).
[[nodiscard]] std::expected<SecretBuffer, AppError> stegoseal_enroll(
    AppState& state, std::span<const std::uint8_t, 32> carrier_handle,
    const vk::hardware::CreatedCarrierCapability& capability,
    std::span<const std::uint8_t, 32> real_hash, std::span<const std::uint8_t, 32> kill_secret);

}  // namespace vk::app
