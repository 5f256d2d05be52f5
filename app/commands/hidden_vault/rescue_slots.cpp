// The vault-rescue slots of the login payload as the hidden-vault opens use them: the entry key
// of a container password, loading and re-sealing the slot set, choosing a slot, and reading the
// slots a login backup file carries.
#include "backup/backup_commands.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "recovery_bundle/recovery_bundle_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/keys.hpp"

namespace vk::app {

namespace {

constexpr std::size_t kMaxBundleText = 16785408;
constexpr std::size_t kMaxBundleBytes = 8388608;
constexpr std::size_t kMinBundleBytes = 110;

AppError bundle_invalid() {
  return AppError::validation("BACKUP_BUNDLE_INVALID");
}

std::expected<SecretBuffer, AppError> slots_at_rest_key() {
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(AppError::crypto("Device anchor unavailable: " + seed.error()));
  auto key = vk::crypto::hkdf_sha256(
      seed->bytes(), {}, vk::crypto::as_bytes(vk::crypto::kRescueSlotsAtRestKekLabel), 32);
  if (!key) {
    return std::unexpected(AppError::crypto("Seed wrap key derivation failed: " +
                                            vk::crypto::format_crypto_error(key.error())));
  }
  return std::move(*key);
}

// The login backup bundle inside a backup file's bytes: a recovery bundle file ("VKRB") or a
// bare bundle, at least 110 bytes beginning with the version byte 1.
std::optional<std::vector<std::uint8_t>> unwrap_recovery_bundle(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bundle;
  if (bytes.size() >= 4 && bytes[0] == 'V' && bytes[1] == 'K' && bytes[2] == 'R' &&
      bytes[3] == 'B') {
    auto file = read_recovery_bundle_file(bytes);
    if (!file) return std::nullopt;
    bundle = std::move(file->bundle);
  } else {
    bundle.assign(bytes.begin(), bytes.end());
  }
  if (bundle.size() < kMinBundleBytes || bundle[0] != 1) return std::nullopt;
  return bundle;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, AppError> decode_backup_bundle_base64(
    std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty() || t.size() > kMaxBundleText) return std::unexpected(bundle_invalid());
  auto bytes = vk::codec::base64_decode_strict(t);
  if (!bytes || bytes->size() > kMaxBundleBytes) return std::unexpected(bundle_invalid());
  return std::move(*bytes);
}

std::expected<SecretBuffer, AppError> derive_vault_rescue_entry_key(std::string_view password) {
  auto root = hv::derive_hydra_envelope_root(vk::crypto::as_bytes(password));
  if (!root) return std::unexpected(AppError::crypto(root.error().message()));
  auto key = vk::crypto::hkdf_sha256(root->bytes(), {},
                                     vk::crypto::as_bytes(vk::crypto::kRescueEntryLabel), 32);
  if (!key) return std::unexpected(AppError::crypto(vk::crypto::format_crypto_error(key.error())));
  return std::move(*key);
}

std::expected<vk::crypto::VaultRescueSlotSet, AppError> load_vault_rescue_slots(AppState& state) {
  const auto fresh_slots = []() -> std::expected<vk::crypto::VaultRescueSlotSet, AppError> {
    auto fresh = vk::crypto::generate_vault_rescue_slots();
    if (!fresh) {
      return std::unexpected(AppError::crypto("Vault rescue slot list failed: " +
                                              vk::crypto::format_crypto_error(fresh.error())));
    }
    return *fresh;
  };
  {
    // A decoy session never touches the real slots.
    auto decoy = state.is_decoy_session.lock();
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (**decoy) return fresh_slots();
  }
  std::optional<std::vector<std::uint8_t>> wrapped;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    wrapped = (**payload)->vault_rescue_slots_wrapped;  // sealed bytes only
  }
  if (!wrapped) return fresh_slots();
  auto key = derive_rescue_slots_wrap_key(state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto plain = vk::crypto::unwrap_vault_rescue_slots(*wrapped, key->bytes());
  if (!plain) {
    return std::unexpected(AppError::crypto("Vault rescue slots unwrap failed: " +
                                            vk::crypto::format_crypto_error(plain.error())));
  }
  auto set = vk::crypto::parse_vault_rescue_slots(plain->bytes());
  if (!set) {
    return std::unexpected(AppError::crypto("Vault rescue slots are malformed: " +
                                            vk::crypto::format_crypto_error(set.error())));
  }
  return *set;
}

std::expected<std::size_t, AppError> choose_vault_rescue_slot(
    const vk::crypto::VaultRescueSlotSet& slots, std::span<const std::uint8_t> entry_key) {
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
    const std::span<const std::uint8_t> slot(slots.data() + i * vk::crypto::kRescueSlotSize,
                                             vk::crypto::kRescueSlotSize);
    if (vk::crypto::open_vault_rescue_entry(slot, entry_key)) return i;
  }
  std::array<std::uint8_t, 1> pick{};
  if (const int err = vk::crypto::fill_os_random(pick); err != 0) {
    return std::unexpected(AppError::crypto("rescue slot choice: random source failed (os error " +
                                            std::to_string(err) + ")"));
  }
  return pick[0] % vk::crypto::kRescueSlotCount;
}

std::expected<void, AppError> seal_vault_rescue_slots(AppState& state,
                                                      const vk::crypto::VaultRescueSlotSet& slots) {
  if (auto ok = ensure_write_allowed(state); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return std::unexpected(std::move(ok.error()));
  auto key = slots_at_rest_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto wrapped = vk::crypto::wrap_vault_rescue_slots(slots, key->bytes());
  if (!wrapped) {
    return std::unexpected(AppError::crypto("Vault rescue slots wrap failed: " +
                                            vk::crypto::format_crypto_error(wrapped.error())));
  }
  auto saved = save_login_payload(
      state,
      [bytes = std::move(*wrapped)](
          vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload.vault_rescue_slots_wrapped = bytes;
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

AppError make_rescue_slot_replace_error(std::string_view error) {
  return AppError::crypto("rescue slot replace: " + std::string(error));
}

std::optional<vk::crypto::VaultRescueSlotSet> read_vault_rescue_slots_from_backup(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> entropy) {
  const auto bundle = unwrap_recovery_bundle(bytes);
  if (!bundle) return std::nullopt;
  auto payload = vk::auth::open_backup_payload_with_master_phrase(*bundle, entropy);
  if (!payload || !payload->vault_rescues) return std::nullopt;
  const auto& slots = payload->vault_rescues->slots;
  if (slots.size() != vk::crypto::kRescueSlotSetSize) return std::nullopt;
  vk::crypto::VaultRescueSlotSet set{};
  std::copy(slots.begin(), slots.end(), set.begin());
  return set;
}

std::expected<RescueEntryReport, AppError> store_vault_rescue_entry(AppState& state,
                                                                    hv::OpenContainer& container,
                                                                    std::string_view password) {
  (void)container;
  (void)password;
  if (auto ok = require_not_decoy(state); !ok) return std::unexpected(std::move(ok.error()));
  // Committing and proving rescue entries belongs to the backup side, which is not built yet:
  // until then no entry is stored and the open says why.
  return RescueEntryReport{std::string("backup_not_configured"), false, false};
}

}  // namespace vk::app
