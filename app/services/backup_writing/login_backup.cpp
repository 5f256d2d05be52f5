// Sealing the open vault into a login backup bundle under the backup master seed: for the export
// the user asked for, after the twelve recovery words were proven, and for the file backups.
#include "services/backup_writing/login_backup.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app {

namespace {

using vk::memory::SecretBuffer;

std::string auth_cause(const vk::auth::AuthError& error) {
  return error.detail.empty() ? error.diagnostic() : error.detail;
}

// The payload copy with its entries completed from the store, read under the two short locks.
std::expected<vk::auth::LoginStegoPayloadV1, AppError> snapshot_payload(AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::unexpected(no_login_stego_payload_error());
  auto copy = clone_login_stego_payload(***payload);
  auto store = lock_session_entry_store(state);
  if (!store) return std::unexpected(std::move(store.error()));
  if (!**store) {
    return std::unexpected(AppError::internal("Backup aborted: session entry store missing"));
  }
  VK_TRY(join_store_entries_with_secrets(***store, copy));
  return copy;
}

// The payload record of the copy, encoded, with the carrier-move material and the rescue slots
// attached. The copy's opened entries are wiped here.
struct EncodedBackup {
  vk::memory::SecretBuffer encoded;
  std::size_t entry_count = 0;
};

std::expected<EncodedBackup, AppError> encode_backup_snapshot(
    AppState& state, vk::auth::LoginStegoPayloadV1& copy) {
  std::optional<vk::auth::BackupPayloadV1> record(vk::auth::build_backup_payload(copy));
  const auto committed_slots = copy.vault_rescue_slots_committed;
  copy = vk::auth::LoginStegoPayloadV1{};  // the opened entries are wiped on release

  auto material = load_carrier_move_material(state);
  if (!material) return std::unexpected(std::move(material.error()));
  record->carrier_move = std::move(*material);
  auto slots = vault_rescue_slots_for_backup(state);
  if (!slots) return std::unexpected(std::move(slots.error()));
  if (*slots) {
    record->vault_rescues = vk::auth::VaultRescueSlotsV1{std::move(**slots)};
    record->vault_rescues_committed = committed_slots;
  }

  const std::size_t entry_count = record->entries.size();
  auto encoded = vk::auth::encode_backup_payload(*record);
  record.reset();
  if (!encoded) {
    return std::unexpected(
        AppError::crypto("backup serialize failed: " + auth_cause(encoded.error())));
  }
  return EncodedBackup{std::move(*encoded), entry_count};
}

std::expected<vk::crypto::Bytes, AppError> seal_encoded_backup(
    const vk::memory::SecretBuffer& encoded, std::span<const std::uint8_t, 16> seed) {
  auto sealed = vk::auth::seal_login_backup_with_master_phrase(encoded.bytes(), seed);
  if (!sealed) {
    return std::unexpected(AppError::crypto("backup create failed: " + auth_cause(sealed.error())));
  }
  return std::move(*sealed);
}

}  // namespace

std::expected<LoginBackupBundle, AppError> seal_backup(AppState& state,
                                                       const SecretBuffer& phrase) {
  VK_TRY(require_writable_primary_session(state));
  // Held from the copy of the opened entries until the bundle is sealed and the copy wiped, so
  // that a lock-down waits for it.
  const auto snapshot_hold = state.backup_snapshots.hold_snapshot();
  auto copy = snapshot_payload(state);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const std::uint32_t covered = copy->changes_since_backup;
  if (!copy->recovery_hash) {
    return std::unexpected(
        AppError::validation("Enroll a recovery phrase before creating a backup."));
  }
  auto typed = compute_recovery_phrase_hash(phrase.view());
  if (!typed) return std::unexpected(std::move(typed.error()));
  const bool matches = vk::crypto::constant_time_eq(*typed, *copy->recovery_hash);
  vk::memory::secure_zero(typed->data(), typed->size());
  if (!matches) return std::unexpected(AppError::validation("Invalid recovery phrase."));

  auto encoded = encode_backup_snapshot(state, *copy);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  auto bundle =
      shared_runtime()
          .spawn_blocking([&]() -> std::expected<vk::crypto::Bytes, AppError> {
            auto seed = vk::crypto::decode_recovery_words(phrase.view());
            if (!seed) {
              return std::unexpected(AppError::crypto("backup create failed: " +
                                                      vk::crypto::format_crypto_error(seed.error())));
            }
            auto sealed = seal_encoded_backup(encoded->encoded, seed->seed);
            vk::crypto::wipe_16_byte_secret(*seed);
            return sealed;
          })
          .get();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return LoginBackupBundle{std::move(*bundle), encoded->entry_count, covered};
}

std::expected<LoginBackupBundle, AppError> build_login_backup_bundle(
    std::span<const std::uint8_t, 16> seed, AppState& state) {
  try {
    const auto snapshot_hold = state.backup_snapshots.hold_snapshot();
    auto copy = snapshot_payload(state);
    if (!copy) return std::unexpected(std::move(copy.error()));
    const std::uint32_t covered = copy->changes_since_backup;
    auto encoded = encode_backup_snapshot(state, *copy);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    auto bundle = seal_encoded_backup(encoded->encoded, seed);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    return LoginBackupBundle{std::move(*bundle), encoded->entry_count, covered};
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(std::string("backup task failed: ") + e.what()));
  }
}

}  // namespace vk::app
