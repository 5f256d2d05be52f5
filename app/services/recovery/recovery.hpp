// The recovery phrase of the login picture: the backup master seed with its wraps and the move
// package, the recovery key chain that wraps and opens the seal secret, enrolment, rotation,
// confirmation, verification and reveal of the twelve words, the unlock with them, and the small
// services that the backup side, the hardware seal and the move of a picture to another computer
// share (the error texts, the QR factor text, the login backup bundle, the move key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/error.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

// ---- Labels ------------------------------------------------------------------------------------

inline constexpr std::string_view kRecoveryRootInfo = "vornakite.login-backup-seed.unlock-root.v1";
inline constexpr std::string_view kRecoveryKekInfo = "vornakite.fido2-seal.kek.recovery.v1";
inline constexpr std::string_view kMoveQrFactorWrapAad = "vornakite.move-qr-factor.wrap.v1";
inline constexpr std::uint8_t kQrFactorFormat = 1;
inline constexpr std::size_t kQrFactorBytes = 65;

inline constexpr std::string_view kAlreadyEnrolledText =
    "A recovery phrase is already enrolled for this carrier.";

// ---- Error constructors ------------------------------------------------------------------------

[[nodiscard]] AppError make_device_anchor_error(const vk::hardware::HardwareError& error);
[[nodiscard]] AppError make_device_anchor_error(std::string_view hardware_text);
[[nodiscard]] AppError make_hardware_trust_root_error(const vk::hardware::HardwareError& error);
[[nodiscard]] AppError make_qr_factor_kdf_error(const vk::crypto::CryptoError& error);
[[nodiscard]] AppError make_qr_factor_wrap_error(const vk::crypto::CryptoError& error);
[[nodiscard]] AppError make_no_v2_session_error();
[[nodiscard]] AppError make_session_capability_error();
[[nodiscard]] AppError make_session_share_key_error();
[[nodiscard]] AppError make_move_key_derivation_error(const vk::crypto::CryptoError& error);
[[nodiscard]] AppError make_move_package_wrap_error(const vk::hardware::HardwareError& error);
[[nodiscard]] AppError make_move_package_selftest_error(const vk::hardware::HardwareError& error);
[[nodiscard]] AppError make_recovery_kek_error(const vk::crypto::CryptoError& error);
[[nodiscard]] AppError make_no_carrier_position_key_error();

// ---- Small services of the backup side --------------------------------------------------------

// English for "en" and "english" after lower-casing (no trimming); German otherwise.
[[nodiscard]] bool is_english_recovery_locale(const std::optional<std::string>& locale);
// BLAKE3 of the phrase's 16 seed bytes; Validation "Invalid recovery phrase format." when the
// words do not decode.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, AppError> compute_recovery_phrase_hash(
    std::string_view phrase);
// Standard base64 (88 characters) of the byte 1, the position key and the QR factor.
[[nodiscard]] vk::memory::SecretString encode_qr_factor(std::span<const std::uint8_t, 32> position_key,
                                                       std::span<const std::uint8_t, 32> qr_factor);
[[nodiscard]] nlohmann::ordered_json serialize_recovery_phrase_reveal(std::string_view phrase,
                                                                      std::string_view qr_factor);
// The login backup bundle that the bytes hold: a recovery bundle file ("VKRB", its reader's
// "RECOVERY_BUNDLE_INVALID" passed on) or a bare bundle; Validation "BACKUP_BUNDLE_INVALID" when
// the bundle is shorter than 110 bytes, does not begin with 1 or does not parse.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> unwrap_recovery_bundle(
    std::span<const std::uint8_t> bytes);

// ---- Recovery key chain ------------------------------------------------------------------------

// The key that wraps the seal secret for the phrase: HKDF-SHA256 of the 16 seed bytes (no salt,
// kRecoveryRootInfo) to the root, HKDF-SHA256 of the root (no salt, kRecoveryKekInfo) to the key.
// The arming of the hardware seal, the rotation and the unlock with the phrase all use it.
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AppError> derive_recovery_kek(
    std::span<const std::uint8_t, 16> seed);

// The seal secret wrapped under the seed's recovery key (60 bytes), checked by opening it again.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> wrap_recovery_kek(
    const vk::crypto::BackupMasterSeed& seed, std::span<const std::uint8_t> seal_secret);

// ---- Backup master seed ------------------------------------------------------------------------

struct RecoveryEnrolment {
  std::vector<std::uint8_t> seed_wrapped;       // 44 bytes
  std::vector<std::uint8_t> qr_factor_wrapped;  // 60 bytes
  std::vector<std::uint8_t> move_package;       // 249 bytes
  std::array<std::uint8_t, 32> recovery_hash{};
  std::array<std::uint8_t, 32> qr_factor{};
  std::array<std::uint8_t, 32> position_key{};
  vk::crypto::BackupMasterSeed seed;
  // A position key made because the cached one is not among this machine's stored keys. It is
  // neither stored nor cached yet: the save that writes the picture with it commits it.
  std::optional<vk::hardware::PendingCarrierPositionKey> new_position_key;

  RecoveryEnrolment() = default;
  RecoveryEnrolment(RecoveryEnrolment&&) = default;
  RecoveryEnrolment& operator=(RecoveryEnrolment&&) = default;
  ~RecoveryEnrolment();
};

[[nodiscard]] std::expected<RecoveryEnrolment, AppError> create_backup_master_seed(AppState& state,
                                                                                 bool english);

// ---- Enrolment, rotation, confirmation, verification -------------------------------------------

// The enrolled words and the QR factor again, after the master password was confirmed. The QR
// factor is made here when the login has none yet (see create_carrier_move_material).
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> reveal_enrolled_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale, std::string_view current_password);
// A new QR factor, stored wrapped with its move package installed; the answer is the QR factor
// text of what ends up stored (another reveal's factor when that one was stored first).
[[nodiscard]] std::expected<vk::memory::SecretString, AppError> create_carrier_move_material(
    AppState& state, const vk::crypto::BackupMasterSeed& seed);

// Installs `move_package` in the open v2 session and runs the save with `change`, all under the
// carrier lock; a failed save puts the previous package back. With `new_position_key` the picture
// is written with that key, which is stored right before the rename and cached after it.
[[nodiscard]] std::expected<CarrierWriteOutcome, AppError> save_with_move_package(
    AppState& state, std::vector<std::uint8_t> move_package, const PayloadChange& change,
    const vk::hardware::PendingCarrierPositionKey* new_position_key);

[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> enroll_login_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale);
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> rotate_login_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale);
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> confirm_login_recovery_setup(
    AppState& state);
// The phrase is wiped before this returns.
[[nodiscard]] std::expected<bool, AppError> verify_login_recovery_phrase(
    AppState& state, vk::memory::SecretBuffer phrase);

// ---- Unlock with the phrase --------------------------------------------------------------------

struct RecoveryUnlockOutcome {
  enum class Kind : std::uint8_t { NotEnrolled, Mismatch, Unlocked };
  Kind kind = Kind::NotEnrolled;
  vk::memory::SecretBuffer seal_secret;  // Unlocked only
};

[[nodiscard]] std::expected<RecoveryUnlockOutcome, AppError> derive_recovery_root(
    const vk::auth::LoginStegoPayloadV1& payload, std::string_view phrase);
[[nodiscard]] std::expected<bool, AppError> unlock_login_with_recovery_phrase(
    AppState& state, vk::memory::SecretBuffer phrase);

// ---- Move key ----------------------------------------------------------------------------------

// derive_carrier_move_key (Argon2id 256 MiB x 8 x 4), or the test cost below.
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> derive_move_key(
    std::span<const std::uint8_t, 16> seed, std::span<const std::uint8_t, 32> qr_factor,
    std::span<const std::uint8_t, 32> carrier_handle);

// The open session's carrier secrets sealed under the move key of `seed` and `qr_factor`, opened
// again and compared before anything is stored. The memory-hard derivation runs with no lock held.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> seal_session_move_package(
    AppState& state, std::span<const std::uint8_t, 16> seed,
    std::span<const std::uint8_t, 32> qr_factor);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Argon2id cost of the move key in place of the fixed one (none: the fixed one). The input and
// salt layout stay those of the shipped derivation.
void set_move_key_cost(std::optional<vk::crypto::Argon2idParams> params);
}  // namespace testing
#endif

}  // namespace vk::app
