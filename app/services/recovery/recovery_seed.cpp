// The backup master seed behind the recovery phrase, its machine-bound wraps, the move package, the
// recovery key chain of the seal secret, and the small services around them.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "services/recovery/recovery.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/hardware/carrier_capability.hpp"

namespace vk::app {

namespace {

using vk::crypto::as_bytes;
using vk::crypto::format_crypto_error;
using vk::memory::secure_zero;
using vk::memory::SecretBuffer;

constexpr std::string_view kMoveKeyLabel = "vornakite.carrier-move.key.v1";

std::mutex g_move_cost_mutex;
std::optional<vk::crypto::Argon2idParams> g_move_cost;

std::expected<SecretBuffer, AppError> at_rest_key(std::span<const std::uint8_t> binding_seed,
                                                  std::string_view failure_prefix) {
  auto key = vk::crypto::hkdf_sha256(binding_seed, {}, as_bytes(kBackupSeedKekInfo), 32);
  if (!key) {
    return std::unexpected(
        AppError::crypto(std::string(failure_prefix) + format_crypto_error(key.error())));
  }
  return std::move(*key);
}

std::expected<SecretBuffer, AppError> binding_seed() {
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(make_device_anchor_error(seed.error()));
  return std::move(*seed);
}

}  // namespace

// ---- Error constructors ------------------------------------------------------------------------

AppError make_device_anchor_error(const vk::hardware::HardwareError& error) {
  return make_device_anchor_error(error.debug());
}
AppError make_device_anchor_error(std::string_view hardware_text) {
  return AppError::crypto("Device anchor unavailable: " + std::string(hardware_text));
}
AppError make_hardware_trust_root_error(const vk::hardware::HardwareError& /*error*/) {
  return AppError::hardware_required("Hardware trust root unavailable.");
}
AppError make_qr_factor_kdf_error(const vk::crypto::CryptoError& error) {
  return AppError::crypto("QR factor wrap key derivation failed: " + format_crypto_error(error));
}
AppError make_qr_factor_wrap_error(const vk::crypto::CryptoError& error) {
  return AppError::crypto("QR factor wrap failed: " + format_crypto_error(error));
}
AppError make_no_v2_session_error() {
  return AppError::internal("No login-stego v2 session to enrol against");
}
AppError make_session_capability_error() { return AppError::internal("Session capability invalid"); }
AppError make_session_share_key_error() { return AppError::internal("Session share key invalid"); }
AppError make_move_key_derivation_error(const vk::crypto::CryptoError& error) {
  return AppError::crypto("Move key derivation failed: " + format_crypto_error(error));
}
AppError make_move_package_wrap_error(const vk::hardware::HardwareError& error) {
  return AppError::crypto("Move package wrap failed: " + error.debug());
}
AppError make_move_package_selftest_error(const vk::hardware::HardwareError& error) {
  return AppError::crypto("Move package self-test failed: " + error.debug());
}
AppError make_recovery_kek_error(const vk::crypto::CryptoError& error) {
  return AppError::crypto("recovery KEK derivation failed: " + format_crypto_error(error));
}
AppError make_no_carrier_position_key_error() {
  return AppError::internal("No carrier position key in session");
}

// ---- Small services ----------------------------------------------------------------------------

bool is_english_recovery_locale(const std::optional<std::string>& locale) {
  if (!locale) return false;
  return vk::crypto::recovery_passphrase_language_for_locale(std::string_view(*locale)) ==
         vk::crypto::WordlistLanguage::English;
}

std::expected<std::array<std::uint8_t, 32>, AppError> compute_recovery_phrase_hash(
    std::string_view phrase) {
  auto seed = vk::crypto::decode_recovery_words(phrase);
  if (!seed) return std::unexpected(AppError::validation("Invalid recovery phrase format."));
  auto hash = vk::crypto::blake3_hash(seed->seed);
  vk::crypto::wipe_16_byte_secret(*seed);
  return hash;
}

vk::memory::SecretString encode_qr_factor(std::span<const std::uint8_t, 32> position_key,
                                          std::span<const std::uint8_t, 32> qr_factor) {
  std::array<std::uint8_t, kQrFactorBytes> raw{};
  raw[0] = kQrFactorFormat;
  std::copy(position_key.begin(), position_key.end(), raw.begin() + 1);
  std::copy(qr_factor.begin(), qr_factor.end(), raw.begin() + 33);
  std::string text = vk::codec::base64_encode(raw);
  secure_zero(raw.data(), raw.size());
  vk::memory::SecretString out(text);
  secure_zero(text.data(), text.size());
  return out;
}

nlohmann::ordered_json serialize_recovery_phrase_reveal(std::string_view phrase,
                                                        std::string_view qr_factor) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phrase"] = std::string(phrase);
  out["qrFactor"] = std::string(qr_factor);
  return out;
}

std::expected<std::vector<std::uint8_t>, AppError> unwrap_recovery_bundle(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bundle;
  if (bytes.size() >= 4 && bytes[0] == 'V' && bytes[1] == 'K' && bytes[2] == 'R' &&
      bytes[3] == 'B') {
    auto file = read_recovery_bundle_file(bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    bundle = std::move(file->bundle);  // a second section is never used
  } else {
    bundle.assign(bytes.begin(), bytes.end());
  }
  if (bundle.size() < 110 || bundle[0] != 1 || !vk::auth::parse_login_backup_bundle(bundle)) {
    return std::unexpected(AppError::validation("BACKUP_BUNDLE_INVALID"));
  }
  return bundle;
}

// ---- Move key ----------------------------------------------------------------------------------

vk::crypto::Result<SecretBuffer> derive_move_key(std::span<const std::uint8_t, 16> seed,
                                                 std::span<const std::uint8_t, 32> qr_factor,
                                                 std::span<const std::uint8_t, 32> carrier_handle) {
  std::optional<vk::crypto::Argon2idParams> cost;
  {
    std::lock_guard lock(g_move_cost_mutex);
    cost = g_move_cost;
  }
  if (!cost) return vk::crypto::derive_carrier_move_key(seed, qr_factor, carrier_handle);
  vk::memory::SecureBytes password(seed.begin(), seed.end());
  password.insert(password.end(), qr_factor.begin(), qr_factor.end());
  std::vector<std::uint8_t> salt(kMoveKeyLabel.begin(), kMoveKeyLabel.end());
  salt.insert(salt.end(), carrier_handle.begin(), carrier_handle.end());
  return vk::crypto::argon2id_derive(password, salt, *cost);
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_move_key_cost(std::optional<vk::crypto::Argon2idParams> params) {
  std::lock_guard lock(g_move_cost_mutex);
  g_move_cost = params;
}
}  // namespace testing
#endif

// ---- Recovery key chain ------------------------------------------------------------------------

std::expected<SecretBuffer, AppError> derive_recovery_kek(std::span<const std::uint8_t, 16> seed) {
  auto root = vk::crypto::hkdf_sha256(seed, {}, as_bytes(kRecoveryRootInfo), 32);
  if (!root) {
    return std::unexpected(
        AppError::crypto("recovery root derivation failed: " + format_crypto_error(root.error())));
  }
  auto kek = vk::crypto::hkdf_sha256(root->bytes(), {}, as_bytes(kRecoveryKekInfo), 32);
  if (!kek) return std::unexpected(make_recovery_kek_error(kek.error()));
  return std::move(*kek);
}

std::expected<std::vector<std::uint8_t>, AppError> wrap_recovery_kek(
    const vk::crypto::BackupMasterSeed& seed, std::span<const std::uint8_t> seal_secret) {
  auto kek = derive_recovery_kek(seed.seed);
  if (!kek) return std::unexpected(std::move(kek.error()));
  if (seal_secret.size() != 32) {
    return std::unexpected(AppError::crypto(
        "recovery wrap failed: " +
        format_crypto_error(vk::crypto::CryptoError::invalid_key_length(32, seal_secret.size()))));
  }
  auto wrap = vk::crypto::chacha20poly1305_seal(kek->bytes(), seal_secret,
                                                as_bytes(vk::crypto::kFido2SealWrapAad));
  if (!wrap) {
    return std::unexpected(
        AppError::crypto("recovery wrap failed: " + format_crypto_error(wrap.error())));
  }
  auto opened = vk::crypto::unwrap_fido2_seal_secret(*wrap, kek->bytes());
  if (!opened) {
    return std::unexpected(AppError::crypto("recovery wrap self-verify failed: " +
                                            format_crypto_error(opened.error())));
  }
  if (!vk::crypto::constant_time_eq(opened->bytes(), seal_secret)) {
    return std::unexpected(AppError::crypto(
        "recovery wrap self-verify mismatch (recovery wrap does not unwrap to S)"));
  }
  return std::move(*wrap);
}

// ---- Backup master seed ------------------------------------------------------------------------

RecoveryEnrolment::~RecoveryEnrolment() {
  secure_zero(qr_factor.data(), qr_factor.size());
  secure_zero(position_key.data(), position_key.size());
  secure_zero(recovery_hash.data(), recovery_hash.size());
  vk::crypto::wipe_16_byte_secret(seed);
}

std::expected<std::vector<std::uint8_t>, AppError> seal_session_move_package(
    AppState& state, std::span<const std::uint8_t, 16> seed,
    std::span<const std::uint8_t, 32> qr_factor) {
  std::array<std::uint8_t, 32> handle{};
  vk::hardware::CapabilitySecrets secrets;
  {
    auto session = state.login_stego_v2_session.lock();
    if (!session) return std::unexpected(std::move(session.error()));
    if (!**session) return std::unexpected(make_no_v2_session_error());
    const auto& s = ***session;
    if (s.capability_secret.size() != 32) return std::unexpected(make_session_capability_error());
    if (s.x25519_secret.size() != 32) return std::unexpected(make_session_share_key_error());
    handle = s.carrier_handle;
    std::copy(s.capability_secret.bytes().begin(), s.capability_secret.bytes().end(),
              secrets.capability_secret.begin());
    std::copy(s.x25519_secret.bytes().begin(), s.x25519_secret.bytes().end(),
              secrets.x25519_secret.begin());
  }

  auto move_key = derive_move_key(seed, qr_factor, handle);
  if (!move_key) return std::unexpected(make_move_key_derivation_error(move_key.error()));
  auto package = vk::hardware::cascade_seal(handle, secrets, move_key->bytes());
  if (!package) return std::unexpected(make_move_package_wrap_error(package.error()));
  auto reopened = vk::hardware::cascade_open(handle, *package, move_key->bytes());
  if (!reopened) return std::unexpected(make_move_package_selftest_error(reopened.error()));
  const bool same =
      vk::crypto::constant_time_eq(reopened->capability_secret, secrets.capability_secret) &
      vk::crypto::constant_time_eq(reopened->x25519_secret, secrets.x25519_secret);
  if (!same) {
    return std::unexpected(AppError::crypto("Move package self-test returned different secrets"));
  }
  return std::move(*package);
}

std::expected<RecoveryEnrolment, AppError> create_backup_master_seed(AppState& state,
                                                                     bool english) {
  RecoveryEnrolment out;
  auto entropy = vk::crypto::generate_random_secret(vk::crypto::kBackupSeedSize);
  if (!entropy) {
    return std::unexpected(AppError::crypto("Recovery seed generation failed: " +
                                            format_crypto_error(entropy.error())));
  }
  out.seed.language =
      english ? vk::crypto::WordlistLanguage::English : vk::crypto::WordlistLanguage::German;
  std::copy(entropy->bytes().begin(), entropy->bytes().end(), out.seed.seed.begin());
  out.recovery_hash = vk::crypto::blake3_hash(out.seed.seed);

  {
    auto hw = binding_seed();
    if (!hw) return std::unexpected(std::move(hw.error()));
    auto kek = at_rest_key(hw->bytes(), "Seed wrap key derivation failed: ");
    if (!kek) return std::unexpected(std::move(kek.error()));
    auto wrapped =
        vk::crypto::chacha20poly1305_seal(kek->bytes(), out.seed.seed, as_bytes(kBackupSeedWrapAad));
    if (!wrapped) {
      return std::unexpected(
          AppError::crypto("Seed wrap failed: " + format_crypto_error(wrapped.error())));
    }
    out.seed_wrapped = std::move(*wrapped);
  }

  if (const int err = vk::crypto::fill_os_random(out.qr_factor); err != 0) {
    return std::unexpected(AppError::crypto(
        "QR factor generation failed: " +
        format_crypto_error(vk::crypto::CryptoError::random_failed("getrandom failed"))));
  }

  // The position key: the cached one when this machine stores it, otherwise a new one that stays
  // pending until the save that writes the picture with it.
  {
    auto cached = get_cached_login_stego_key(state);
    if (!cached || cached->empty()) return std::unexpected(make_no_carrier_position_key_error());
    bool stored = false;
    if (cached->size() == vk::hardware::kPositionKeySize) {
      if (auto keys = vk::hardware::load_carrier_position_keys()) {
        for (const auto& key : *keys) {
          stored |= vk::crypto::constant_time_eq(key.bytes(), *cached);
        }
      }
    }
    if (stored) {
      std::copy(cached->begin(), cached->end(), out.position_key.begin());
    } else {
      auto fresh = vk::hardware::create_carrier_position_key();
      if (!fresh) return std::unexpected(make_hardware_trust_root_error(fresh.error()));
      std::copy(fresh->key().bytes().begin(), fresh->key().bytes().end(),
                out.position_key.begin());
      out.new_position_key.emplace(std::move(*fresh));
    }
  }

  {
    auto hw = binding_seed();
    if (!hw) return std::unexpected(std::move(hw.error()));
    auto kek = vk::crypto::hkdf_sha256(hw->bytes(), {}, as_bytes(kBackupSeedKekInfo), 32);
    if (!kek) return std::unexpected(make_qr_factor_kdf_error(kek.error()));
    auto wrapped =
        vk::crypto::chacha20poly1305_seal(kek->bytes(), out.qr_factor, as_bytes(kMoveQrFactorWrapAad));
    if (!wrapped) return std::unexpected(make_qr_factor_wrap_error(wrapped.error()));
    out.qr_factor_wrapped = std::move(*wrapped);
  }

  auto package = seal_session_move_package(state, out.seed.seed, out.qr_factor);
  if (!package) return std::unexpected(std::move(package.error()));
  out.move_package = std::move(*package);
  return out;
}

}  // namespace vk::app
