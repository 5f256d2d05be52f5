#include "vk/app/backup_seed.hpp"

#include "vk/app/login_carrier.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

std::expected<vk::crypto::BackupMasterSeed, AppError> unwrap_login_backup_seed(
    AppState& state, vk::crypto::WordlistLanguage language) {
  std::vector<std::uint8_t> wrapped;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    const auto& field = (**payload)->login_backup_seed_wrapped;
    if (!field) {
      return std::unexpected(
          AppError::validation("No recovery phrase is set up for this login yet."));
    }
    wrapped = *field;  // ciphertext only
  }
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(AppError::crypto("Device anchor unavailable: " + seed.error()));
  auto kek =
      vk::crypto::hkdf_sha256(seed->bytes(), {}, vk::crypto::as_bytes(kBackupSeedKekInfo), 32);
  if (!kek) {
    return std::unexpected(AppError::crypto("Seed wrap key derivation failed: " +
                                            vk::crypto::format_crypto_error(kek.error())));
  }
  auto plain = vk::crypto::chacha20poly1305_open(kek->bytes(), wrapped,
                                                 vk::crypto::as_bytes(kBackupSeedWrapAad));
  if (!plain) {
    return std::unexpected(
        AppError::crypto("Seed unwrap failed: " + vk::crypto::format_crypto_error(plain.error())));
  }
  if (plain->size() != vk::crypto::kBackupSeedSize) {
    return std::unexpected(
        AppError::crypto("Seed unwrap failed: unwrapped backup seed has unexpected length"));
  }
  auto record = vk::crypto::build_backup_master_seed(plain->bytes(), language);
  if (!record) {
    return std::unexpected(AppError::crypto("Stored seed is malformed: " +
                                            vk::crypto::format_crypto_error(record.error())));
  }
  return std::move(*record);
}

}  // namespace vk::app
