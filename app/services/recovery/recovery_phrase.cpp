// Enrolment, rotation, confirmation and verification of the recovery phrase on an unlocked vault,
// and the unlock with the phrase during a sign-in.
#include <limits>

#include "services/recovery/recovery.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/carrier_keys.hpp"

namespace vk::app {

namespace {

using vk::memory::SecretBuffer;
using vk::memory::SecretString;

// The phrase moved out of the secret text the encoder made (which wipes itself).
SecretString make_phrase(const vk::crypto::BackupMasterSeed& seed) {
  return vk::crypto::encode_recovery_words(seed);
}

std::optional<vk::auth::LoginStegoPayloadV1> copy_payload(AppState& state,
                                                          std::expected<void, AppError>& error) {
  auto guard = state.login_stego_payload.lock();
  if (!guard) {
    error = std::unexpected(std::move(guard.error()));
    return std::nullopt;
  }
  if (!**guard) return std::nullopt;
  return clone_login_stego_payload(***guard);
}

bool is_decoy(AppState& state, std::expected<void, AppError>& error) {
  auto guard = state.is_decoy_session.lock();
  if (!guard) {
    error = std::unexpected(std::move(guard.error()));
    return false;
  }
  return **guard;
}

void set_recovery_fields(vk::auth::LoginStegoPayloadV1& payload, const RecoveryEnrolment& e) {
  payload.recovery_hash = e.recovery_hash;
  payload.login_backup_seed_wrapped = e.seed_wrapped;
  payload.login_move_qr_factor_wrapped = e.qr_factor_wrapped;
}

}  // namespace

// ---- Installing the move package ---------------------------------------------------------------

std::expected<CarrierWriteOutcome, AppError> save_with_move_package(
    AppState& state, std::vector<std::uint8_t> move_package, const PayloadChange& change,
    const vk::hardware::PendingCarrierPositionKey* new_position_key) {
  VK_TRY(ensure_write_allowed(state));
  // The package, the check in the change and the write all happen under the one carrier lock, so
  // that two enrolments or rotations never write one caller's wraps with the other's package.
  auto operation = state.login_stego_carrier_operation.lock();
  if (!operation) return std::unexpected(std::move(operation.error()));

  std::optional<std::vector<std::uint8_t>> previous;
  {
    auto session = state.login_stego_v2_session.lock();
    if (!session) return std::unexpected(std::move(session.error()));
    if (!**session) return std::unexpected(AppError::internal("Login-stego v2 session vanished"));
    previous = std::exchange((**session)->phrase_wrapped_capability, std::move(move_package));
  }

  CarrierRekey rekey;
  if (new_position_key != nullptr) {
    rekey.new_key = new_position_key->key().bytes();
    rekey.commit = [new_position_key]() -> std::expected<void, AppError> {
      if (auto stored = new_position_key->commit(); !stored) {
        return std::unexpected(make_hardware_trust_root_error(stored.error()));
      }
      return {};
    };
  }
  auto saved = save_login_payload_holding(state, *operation, change,
                                          new_position_key != nullptr ? &rekey : nullptr);
  if (!saved) {
    auto session = state.login_stego_v2_session.lock();
    if (session && **session) (**session)->phrase_wrapped_capability = std::move(previous);
  }
  return saved;
}

// ---- Enrolment ---------------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, AppError> enroll_login_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale) {
  VK_TRY(require_unlocked(state));
  VK_TRY(require_not_decoy(state));
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload && (**payload)->login_backup_seed_wrapped) {
      return std::unexpected(AppError::validation(std::string(kAlreadyEnrolledText)));
    }
  }
  auto enrolment = create_backup_master_seed(state, is_english_recovery_locale(locale));
  if (!enrolment) return std::unexpected(std::move(enrolment.error()));
  const RecoveryEnrolment& e = *enrolment;
  SecretString phrase = make_phrase(e.seed);

  const PayloadChange change = [&e](vk::auth::LoginStegoPayloadV1& payload)
      -> std::expected<void, AppError> {
    // Checked again under the carrier lock: of two enrolments started together one is refused.
    if (payload.login_backup_seed_wrapped) {
      return std::unexpected(AppError::validation(std::string(kAlreadyEnrolledText)));
    }
    set_recovery_fields(payload, e);
    return {};
  };
  auto saved = save_with_move_package(state, e.move_package, change,
                                      e.new_position_key ? &*e.new_position_key : nullptr);
  if (!saved) return std::unexpected(std::move(saved.error()));
  SecretString qr = encode_qr_factor(e.position_key, e.qr_factor);
  return serialize_recovery_phrase_reveal(phrase.view(), qr.view());
}

// ---- Rotation ----------------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, AppError> rotate_login_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale) {
  VK_TRY(require_unlocked(state));
  VK_TRY(require_not_decoy(state));
  VK_TRY(ensure_write_allowed(state));
  bool needs_seal_secret = false;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload || !(**payload)->login_backup_seed_wrapped) {
      return std::unexpected(AppError::validation("NO_RECOVERY_ENROLLED"));
    }
    needs_seal_secret =
        (**payload)->login_stego_sealed || (**payload)->recovery_wrapped_seal_secret.has_value();
  }
  std::optional<SecretBuffer> seal_secret;
  if (needs_seal_secret) {
    auto held = state.login_stego_seal_secret.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (!(*held)->has_value()) {
      return std::unexpected(AppError::validation("SEAL_SECRET_NOT_IN_SESSION"));
    }
    auto copy = vk::memory::copy_secret_from_slice_strict((**held)->bytes());
    if (!copy) {
      return std::unexpected(
          AppError::crypto("seal secret copy failed: " + copy.error().message()));
    }
    seal_secret = std::move(*copy);
  }

  auto enrolment = create_backup_master_seed(state, is_english_recovery_locale(locale));
  if (!enrolment) return std::unexpected(std::move(enrolment.error()));
  const RecoveryEnrolment& e = *enrolment;

  std::optional<std::vector<std::uint8_t>> recovery_wrap;
  if (seal_secret) {
    auto wrap = wrap_recovery_kek(e.seed, seal_secret->bytes());
    seal_secret.reset();  // wiped in every outcome
    if (!wrap) return std::unexpected(std::move(wrap.error()));
    recovery_wrap = std::move(*wrap);
  }
  SecretString phrase = make_phrase(e.seed);

  const PayloadChange change = [&e, &recovery_wrap](vk::auth::LoginStegoPayloadV1& payload)
      -> std::expected<void, AppError> {
    // The enrolment may have gone away while the seed was made (another rotation cannot remove
    // it, but the check costs nothing and keeps the write honest).
    if (!payload.login_backup_seed_wrapped) {
      return std::unexpected(AppError::validation("NO_RECOVERY_ENROLLED"));
    }
    set_recovery_fields(payload, e);
    if (recovery_wrap) payload.recovery_wrapped_seal_secret = *recovery_wrap;
    payload.login_recovery_setup_confirmed = false;
    if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
      ++payload.changes_since_backup;
    }
    return {};
  };
  auto saved = save_with_move_package(state, e.move_package, change,
                                      e.new_position_key ? &*e.new_position_key : nullptr);
  if (!saved) return std::unexpected(std::move(saved.error()));
  SecretString qr = encode_qr_factor(e.position_key, e.qr_factor);
  (void)run_file_backups_blocking(locale, state);  // best effort: the backups follow the new words
  return serialize_recovery_phrase_reveal(phrase.view(), qr.view());
}

// ---- Confirmation ------------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, AppError> confirm_login_recovery_setup(AppState& state) {
  VK_TRY(require_unlocked(state));
  auto saved = save_login_payload(state, [](vk::auth::LoginStegoPayloadV1& payload)
                                             -> std::expected<void, AppError> {
    payload.login_recovery_setup_confirmed = true;
    return {};
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return nlohmann::ordered_json(nullptr);
}

// ---- Verification ------------------------------------------------------------------------------

std::expected<bool, AppError> verify_login_recovery_phrase(AppState& state, SecretBuffer phrase) {
  VK_TRY(ensure_ark_unlocked(state));
  std::expected<void, AppError> error;
  if (is_decoy(state, error)) return false;
  if (!error) return std::unexpected(std::move(error.error()));
  std::array<std::uint8_t, 32> stored{};
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload || !(**payload)->recovery_hash) return false;
    stored = *(**payload)->recovery_hash;
  }
  auto computed = compute_recovery_phrase_hash(phrase.view());
  if (!computed) return false;
  return vk::crypto::constant_time_eq(*computed, stored);
}

// ---- Unlock with the phrase --------------------------------------------------------------------

std::expected<RecoveryUnlockOutcome, AppError> derive_recovery_root(
    const vk::auth::LoginStegoPayloadV1& payload, std::string_view phrase) {
  RecoveryUnlockOutcome outcome;
  if (!payload.recovery_wrapped_seal_secret || !payload.login_stego_sealed ||
      !payload.recovery_hash) {
    outcome.kind = RecoveryUnlockOutcome::Kind::NotEnrolled;
    return outcome;
  }
  auto hash = compute_recovery_phrase_hash(phrase);
  if (!hash || !vk::crypto::constant_time_eq(*hash, *payload.recovery_hash)) {
    outcome.kind = RecoveryUnlockOutcome::Kind::Mismatch;
    return outcome;
  }
  auto seed = vk::crypto::decode_recovery_words(phrase);
  if (!seed) return std::unexpected(AppError::validation("Invalid recovery phrase format."));
  auto kek = derive_recovery_kek(seed->seed);
  vk::crypto::wipe_16_byte_secret(*seed);
  if (!kek) return std::unexpected(std::move(kek.error()));
  auto opened = vk::crypto::unwrap_fido2_seal_secret(*payload.recovery_wrapped_seal_secret,
                                                     kek->bytes());
  if (!opened) {
    return std::unexpected(AppError::crypto("recovery seal-secret unwrap failed: " +
                                            vk::crypto::format_crypto_error(opened.error())));
  }
  outcome.kind = RecoveryUnlockOutcome::Kind::Unlocked;
  outcome.seal_secret = std::move(*opened);
  return outcome;
}

std::expected<bool, AppError> unlock_login_with_recovery_phrase(AppState& state,
                                                                SecretBuffer phrase) {
  VK_TRY(check_tamper_and_lockout(state));
  std::expected<void, AppError> error;
  if (is_decoy(state, error)) return false;
  if (!error) return std::unexpected(std::move(error.error()));
  auto payload = copy_payload(state, error);
  if (!error) return std::unexpected(std::move(error.error()));
  if (!payload) return false;

  auto outcome = derive_recovery_root(*payload, phrase.view());
  { SecretBuffer wiped = std::move(phrase); }
  vk::auth::zeroize_stego_entries(payload->entries);
  payload.reset();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->kind != RecoveryUnlockOutcome::Kind::Unlocked) return false;

  {
    auto held = state.login_stego_seal_secret.lock();
    if (!held) return std::unexpected(std::move(held.error()));  // the secret wipes itself
    **held = std::move(outcome->seal_secret);
  }
  {
    auto confirmed = state.hardware_login_confirmed.lock();
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    **confirmed = true;
  }
  return true;
}

}  // namespace vk::app
