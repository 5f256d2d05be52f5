// Showing the enrolled recovery words and the QR factor again. Together with any backup file they
// open the vault on another computer, so the master password is asked for before every reveal.
// The QR factor is made on the first reveal of a login enrolled before it existed.
#include "services/backup_writing/login_backup.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/kdf_check.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/hardware/carrier_capability.hpp"

namespace vk::app {

namespace {

using vk::crypto::as_bytes;
using vk::crypto::format_crypto_error;
using vk::memory::SecretBuffer;
using vk::memory::SecretString;

// The change step's answer when another reveal stored a factor first (never shown).
constexpr std::string_view kFactorStoredMeanwhile = "QR factor stored meanwhile";

std::expected<void, AppError> check_current_password(AppState& state, std::string_view password) {
  vk::auth::Bytes32 hash{};
  vk::auth::Bytes32 salt{};
  vk::crypto::Argon2idParams params;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    hash = (**payload)->real_hash;
    salt = (**payload)->real_salt;
    params.memory_kib = (**payload)->argon2.memory_kib;
    params.iterations = (**payload)->argon2.iterations;
    params.parallelism = (**payload)->argon2.parallelism;
  }
  auto same = kdf_hash_equals(params, salt, hash, password);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(AppError::validation("CURRENT_PASSWORD_INVALID"));
  return {};
}

SecretString qr_text_of(const vk::auth::CarrierMoveMaterialV1& material) {
  return encode_qr_factor(material.position_key, material.qr_factor);
}

}  // namespace

std::expected<SecretString, AppError> create_carrier_move_material(
    AppState& state, const vk::crypto::BackupMasterSeed& seed) {
  std::array<std::uint8_t, 32> qr{};
  vk::base::ScopeExit wipe_qr(
      [&bytes = qr] { vk::memory::secure_zero(bytes.data(), bytes.size()); });
  if (vk::crypto::fill_os_random(qr) != 0) {
    return std::unexpected(AppError::crypto(
        "QR factor generation failed: " +
        format_crypto_error(vk::crypto::CryptoError::random_failed("getrandom failed"))));
  }

  // The session's position key when this machine stores it, else a new one. The new key stays
  // pending until the write that re-embeds the picture with it: stored right before the rename
  // and cached after it, so the write still reads the picture with the key that opened it.
  std::optional<vk::hardware::PendingCarrierPositionKey> new_key;
  {
    auto cached = get_cached_login_stego_key(state);
    if (!cached || cached->empty()) return std::unexpected(make_no_carrier_position_key_error());
    bool stored = false;
    if (cached->size() == vk::hardware::kPositionKeySize) {
      if (auto keys = vk::hardware::load_carrier_position_keys()) {
        for (const auto& key : *keys) stored |= vk::crypto::constant_time_eq(key.bytes(), *cached);
      }
    }
    if (!stored) {
      auto fresh = vk::hardware::create_carrier_position_key();
      if (!fresh) return std::unexpected(make_hardware_trust_root_error(fresh.error()));
      new_key.emplace(std::move(*fresh));
    }
  }

  std::vector<std::uint8_t> wrapped;
  {
    auto hw = carrier_services().hardware_seed();
    if (!hw) return std::unexpected(make_device_anchor_error(hw.error()));
    auto kek = vk::crypto::hkdf_sha256(hw->bytes(), {}, as_bytes(kBackupSeedKekInfo), 32);
    if (!kek) return std::unexpected(make_qr_factor_kdf_error(kek.error()));
    auto sealed = vk::crypto::chacha20poly1305_seal(kek->bytes(), qr, as_bytes(kMoveQrFactorWrapAad));
    if (!sealed) return std::unexpected(make_qr_factor_wrap_error(sealed.error()));
    wrapped = std::move(*sealed);
  }

  auto package = seal_session_move_package(state, seed.seed, qr);
  if (!package) return std::unexpected(std::move(package.error()));

  // Under the carrier lock: a factor stored by a reveal that ran at the same time wins, so that
  // two first reveals hand out the one factor that ends up stored.
  const PayloadChange change = [&wrapped](vk::auth::LoginStegoPayloadV1& payload)
      -> std::expected<void, AppError> {
    if (payload.login_move_qr_factor_wrapped) {
      return std::unexpected(AppError::internal(std::string(kFactorStoredMeanwhile)));
    }
    payload.login_move_qr_factor_wrapped = wrapped;
    return {};
  };
  auto saved = save_with_move_package(state, std::move(*package), change,
                                      new_key ? &*new_key : nullptr);
  if (!saved && !(saved.error().kind() == AppError::Kind::Internal &&
                  saved.error().text() == kFactorStoredMeanwhile)) {
    return std::unexpected(std::move(saved.error()));
  }
  auto material = load_carrier_move_material(state);
  if (!material) return std::unexpected(std::move(material.error()));
  if (!*material) return std::unexpected(AppError::internal("No carrier position key"));
  return qr_text_of(**material);
}

std::expected<nlohmann::ordered_json, AppError> reveal_enrolled_recovery_phrase(
    AppState& state, const std::optional<std::string>& locale, std::string_view current_password) {
  VK_TRY(require_writable_primary_session(state));
  VK_TRY(check_current_password(state, current_password));
  const auto language = is_english_recovery_locale(locale) ? vk::crypto::WordlistLanguage::English
                                                           : vk::crypto::WordlistLanguage::German;
  auto seed = unwrap_login_backup_seed(state, language);
  if (!seed) return std::unexpected(std::move(seed.error()));
  vk::base::ScopeExit wipe_seed([&record = *seed] { vk::crypto::wipe_16_byte_secret(record); });
  auto material = load_carrier_move_material(state);
  if (!material) return std::unexpected(std::move(material.error()));
  SecretString qr;
  if (*material) {
    qr = qr_text_of(**material);
  } else {
    auto created = create_carrier_move_material(state, *seed);
    if (!created) return std::unexpected(std::move(created.error()));
    qr = std::move(*created);
  }
  SecretString phrase = vk::crypto::encode_recovery_words(*seed);
  return serialize_recovery_phrase_reveal(phrase.view(), qr.view());
}

}  // namespace vk::app
