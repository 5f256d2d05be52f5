// Signing in with the login picture: the routines of the two steps (prepare: open the picture and
// check the typed password; finalize: the security-key factor, the entries, the unlock), the
// trust-root checks and the completion of a carrier adoption at login. The check of the pending
// attempt id, which the security-key factor runs too, is the sign-in service's
// (services/sign_in/login_attempt.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

// ---- Trust root and carrier adoption -----------------------------------------------------------

// The BLAKE3 key-derivation context under which the machine's hardware-binding seed becomes the
// binding id of a "platform_hsm" trust root: the id names the machine without being the seed.
inline constexpr std::string_view kTrustRootBindingContext =
    "vornakite.trust-root.platform-binding-id.v1";

[[nodiscard]] std::expected<StateMember<std::optional<PendingAdoptedCarrier>>::Guard, AppError>
lock_pending_adopted_carrier(AppState& state);

// Copies the wrapped recovery seed, the wrapped QR factor and the wrapped rescue slots (or none).
void apply_adopted_carrier_material(vk::auth::LoginStegoPayloadV1& payload,
                                    const PendingAdoptedCarrier& material);

// Finishes a pending adoption of the picture just opened (the v2 session's carrier handle): the
// material applied, an enforced platform trust root rebound to this machine, the picture
// rewritten, read back and compared, the adoption cleared. With a duress verifier the changed
// payload is used for the session without a write, and the adoption stays pending. No pending
// adoption of this picture: the payload unchanged.
// The payload as a pending adoption of this picture will leave it (material applied, an enforced
// platform trust root rebound to this computer), without writing anything; the payload unchanged
// when no adoption of this picture is pending. The sign-in's lockout and tamper checks read this
// form, before the typed password is looked at, so that they answer alike for every password.
[[nodiscard]] std::expected<vk::auth::LoginStegoPayloadV1, AppError> payload_as_adopted(
    AppState& state, const vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] std::expected<vk::auth::LoginStegoPayloadV1, AppError>
complete_carrier_adoption_at_login(AppState& state, CarrierKind kind,
                                   const std::filesystem::path& path, ByteView key,
                                   vk::auth::LoginStegoPayloadV1 payload);
[[nodiscard]] std::expected<vk::auth::LoginStegoPayloadV1, AppError> rewrite_carrier_after_adoption(
    AppState& state, CarrierKind kind, const std::filesystem::path& path, ByteView key,
    vk::auth::LoginStegoPayloadV1 payload);

[[nodiscard]] std::expected<void, AppError> verify_primary_trust_root(
    const vk::auth::LoginStegoPayloadV1& payload);
[[nodiscard]] std::expected<void, AppError> check_primary_trust_root_kind(std::string_view kind);
[[nodiscard]] std::expected<std::string, AppError> derive_trust_root_binding_id(
    std::string_view kind);
// 64 lower-case hexadecimal digits: BLAKE3 derive_key of the hardware-binding seed under
// kTrustRootBindingContext.
[[nodiscard]] std::expected<std::string, AppError> platform_trust_root_binding_id();
// Same length and equal ignoring ASCII letter case; every byte is compared.
[[nodiscard]] bool trust_root_ids_equal(std::string_view a, std::string_view b) noexcept;

// ---- Shared steps ------------------------------------------------------------------------------

// 32 random bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, AppError> new_login_attempt_id();
// True only for 32 derived bytes equal to the stored ones (every byte compared).
[[nodiscard]] bool verifier_matches(std::span<const std::uint8_t> derived,
                                    std::span<const std::uint8_t, 32> stored) noexcept;
// `hardware_login_confirmed` := false; with `clear_seal_secret` the seal secret is wiped.
void reset_hardware_login_state(AppState& state, bool clear_seal_secret);

// The picture opened with the candidate keys this machine holds (the cached key, the position
// keys, the hardware-binding seed), with the key that opened it.
struct OpenedLoginCarrier {
  vk::auth::LoginStegoPayloadV1 payload;
  SecretBuffer key;
  // The picture as decoded for the attempt (none when it could not be decoded up front), so that
  // the decoy envelope is read without decoding the file again.
  std::shared_ptr<vk::auth::DecodedLoginPicture> picture;
};
[[nodiscard]] std::expected<OpenedLoginCarrier, AppError> open_login_carrier_with_known_keys(
    AppState& state, CarrierKind kind, const std::filesystem::path& path);

// The decoy envelope's entries under the cached carrier key; none when the decoy half cannot be
// read (no key, no envelope there, or one that does not open), which a save must tell from an
// empty decoy vault.
[[nodiscard]] std::optional<vk::auth::StegoEntryList> load_decoy_entries(
    AppState& state, CarrierKind kind, const std::filesystem::path& path);
// The same from the picture decoded for the attempt (none: read from the file).
[[nodiscard]] std::optional<vk::auth::StegoEntryList> load_decoy_entries(
    AppState& state, CarrierKind kind, const std::filesystem::path& path,
    vk::auth::DecodedLoginPicture* picture);

// What a decoy session keeps of the real payload: only what its own steps read (the sealed
// credentials and the sealed entries' size for the touch and the padding, the trust-root kind,
// the host-matching setting, and the verifier parameters with the duress verifier); never the
// master-password verifier or the entries.
[[nodiscard]] vk::auth::LoginStegoPayloadV1 decoy_session_payload(
    const vk::auth::LoginStegoPayloadV1& real);

// The two steps (`password` is wiped as soon as it has been used).
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> prepare_login_stego_auth(
    AppState& state, std::string_view carrier_path, SecretBuffer password);
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> finalize_login_stego_auth(
    AppState& state, AppHandle* app, std::string_view attempt_id);

// The success of a real sign-in recorded in the picture (the caller holds the carrier lock):
// the chip's counter value as the counter at success, no lockout, no failures, and the audit
// record of what the sign-in found.
[[nodiscard]] std::expected<void, AppError> record_login_success(
    AppState& state, const CarrierOperationGuard& operation);

}  // namespace vk::app
