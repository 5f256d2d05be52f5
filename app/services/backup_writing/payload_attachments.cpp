// The two parts of the login that the login payload keeps sealed to this machine and that every
// backup payload may carry: the vault rescue slots and the carrier-move material.
#include "services/backup_writing/login_backup.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/rescue_slots.hpp"

namespace vk::app {

namespace {

using vk::crypto::as_bytes;
using vk::crypto::format_crypto_error;
using vk::memory::SecretBuffer;

std::expected<SecretBuffer, AppError> at_rest_key(std::string_view failure_prefix) {
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(make_device_anchor_error(seed.error()));
  auto key = vk::crypto::hkdf_sha256(seed->bytes(), {}, as_bytes(kBackupSeedKekInfo), 32);
  if (!key) {
    return std::unexpected(
        AppError::crypto(std::string(failure_prefix) + format_crypto_error(key.error())));
  }
  return std::move(*key);
}

std::expected<bool, AppError> decoy_session(AppState& state) {
  auto decoy = state.is_decoy_session.lock();
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

}  // namespace

std::expected<SecretBuffer, AppError> derive_rescue_slots_wrap_key(AppState& /*state*/) {
  return at_rest_key("Vault rescue wrap key derivation failed: ");
}

std::expected<std::optional<vk::memory::SecureBytes>, AppError> vault_rescue_slots_for_backup(
    AppState& state) {
  auto decoy = decoy_session(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return std::optional<vk::memory::SecureBytes>{};
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload || !(**payload)->vault_rescue_slots_wrapped) {
      return std::optional<vk::memory::SecureBytes>{};
    }
  }
  auto slots = load_vault_rescue_slots(state);
  if (!slots) return std::unexpected(std::move(slots.error()));
  vk::memory::SecureBytes out(slots->begin(), slots->end());
  vk::crypto::wipe_vault_rescue_slots(*slots);
  return std::optional<vk::memory::SecureBytes>(std::move(out));
}

std::expected<std::optional<vk::auth::CarrierMoveMaterialV1>, AppError> load_carrier_move_material(
    AppState& state) {
  std::vector<std::uint8_t> wrapped;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    if (!(**payload)->login_move_qr_factor_wrapped) {
      return std::optional<vk::auth::CarrierMoveMaterialV1>{};
    }
    wrapped = *(**payload)->login_move_qr_factor_wrapped;
  }
  auto key = at_rest_key("QR factor wrap key derivation failed: ");
  if (!key) return std::unexpected(std::move(key.error()));
  auto qr = vk::crypto::chacha20poly1305_open(key->bytes(), wrapped, as_bytes(kMoveQrFactorWrapAad));
  if (!qr) {
    return std::unexpected(
        AppError::crypto("QR factor unwrap failed: " + format_crypto_error(qr.error())));
  }
  if (qr->size() != 32) return std::unexpected(AppError::crypto("Stored QR factor is malformed"));
  auto position = get_cached_login_stego_key(state);
  if (!position) return std::unexpected(make_no_carrier_position_key_error());
  if (position->size() != 32) {
    return std::unexpected(AppError::internal("Carrier position key is malformed"));
  }
  vk::auth::CarrierMoveMaterialV1 material;
  std::copy(position->begin(), position->end(), material.position_key.begin());
  std::copy(qr->bytes().begin(), qr->bytes().end(), material.qr_factor.begin());
  return std::optional<vk::auth::CarrierMoveMaterialV1>(std::move(material));
}

}  // namespace vk::app
