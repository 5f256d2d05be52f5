// Writing and proving login backups: the sealed bundle of the vault under the backup master seed,
// the files that hold it and their proofs, the backup bookkeeping of the login payload, and what
// of the login travels inside a backup (rescue slots, carrier-move material).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

// ---- What a backup payload carries besides entries and settings --------------------------------

// HKDF-SHA256 of the hardware-binding seed (no salt, the at-rest label): the key that wraps the
// backup master seed, the rescue slots and the QR factor inside the login payload.
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AppError> derive_rescue_slots_wrap_key(
    AppState& state);
// The unwrapped 3376 slot bytes; none in a decoy session or when the payload holds no slots.
[[nodiscard]] std::expected<std::optional<vk::memory::SecureBytes>, AppError>
vault_rescue_slots_for_backup(AppState& state);
// The stored QR factor with the session's carrier position key; none without a stored factor.
[[nodiscard]] std::expected<std::optional<vk::auth::CarrierMoveMaterialV1>, AppError>
load_carrier_move_material(AppState& state);

// ---- Backup files ------------------------------------------------------------------------------

inline constexpr std::size_t kMaxBackupFileBytes = 8392704;  // 8 MiB + 4096
inline constexpr std::size_t kMinBackupBundleBytes = 110;

[[nodiscard]] bool is_backup_file_path(std::string_view path);
// The path with every link resolved (realpath); none when it does not resolve.
[[nodiscard]] std::optional<std::string> real_path(const std::string& path);
// The canonical folder joined with the file name, or a Validation refusal.
[[nodiscard]] std::expected<std::string, AppError> check_backup_output_path(std::string_view path);
// Writes through a fresh 0600 staging file, flushes it, renames it over `path` and flushes the
// folder, all through the folders opened once at the start (`path` as the check gave it, with no
// link in it). Any failure (the folder flush included) is the label "unreachable"; the staging
// file is removed and the destination keeps its old content.
[[nodiscard]] std::expected<void, std::string> write_backup_file_atomically(
    const std::string& path, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> read_backup_file(
    std::string_view path);
// The backup bundle a location holds: the plain file's bytes, or the bundle carried by its
// recovery picture. None when it cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_target_bundle(
    AppState& state, const vk::auth::BackupLocationV1& location);
// Best effort: failures are dropped.
void record_saved_backup_location(AppState& state, const std::string& written_path,
                                  std::span<const std::uint8_t> bundle);
void mark_backup_exported(AppState& state, std::uint32_t covered_changes);

// ---- Opening a backup --------------------------------------------------------------------------

// The backup payload that the words open (master seed first, then the phrase key); none when
// nothing opens. Costly: run on the blocking pool.
[[nodiscard]] std::optional<vk::auth::BackupPayloadV1> open_backup_payload_with_recovery_words(
    std::span<const std::uint8_t> file_bytes, std::string_view phrase);

// ---- Building a bundle for the file backups ----------------------------------------------------

struct LoginBackupBundle {
  vk::crypto::Bytes bundle;
  std::size_t entry_count = 0;
  std::uint32_t covered_changes = 0;  // the change counter the bundle's copy saw
};

// The open vault (entries, settings, carrier-move material, rescue slots) sealed under the
// seed. The seal runs on the calling thread: call it from the blocking pool.
// Holds the state's backup snapshot gate from the copy of the opened entries until the bundle
// is sealed, so that a lock-down waits until that copy is wiped.
[[nodiscard]] std::expected<LoginBackupBundle, AppError> build_login_backup_bundle(
    std::span<const std::uint8_t, 16> seed, AppState& state);
// The export the user asks for: in a writable primary session, once the typed words match the
// enrolled recovery hash, the open vault sealed under the seed they decode to (the seal runs on
// the blocking pool). Validation refusals without enrolled words and for words that do not match.
[[nodiscard]] std::expected<LoginBackupBundle, AppError> seal_backup(
    AppState& state, const vk::memory::SecretBuffer& phrase);

// The first backup file: sealed, written to `path`, proven, then recorded as the only location
// with the covered changes marked. Answers the number of entries in the backup.
[[nodiscard]] std::expected<std::size_t, AppError> create_initial_file_backup(
    AppState& state, const std::string& path, const std::optional<std::string>& locale);

// The plain backup files written again and proven; true when one was written. The caller holds
// `file_backup_lock`.
[[nodiscard]] std::expected<bool, AppError> refresh_file_backup_locked(
    const std::optional<std::string>& locale, AppState& state);

// ---- Proving the backups -----------------------------------------------------------------------

// The entries ordered by id and encoded: equal vaults give equal bytes.
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AppError> encode_entries_for_proof(
    const vk::auth::StegoEntryList& entries);
// Every location read back, opened with the seed and compared with the open vault (entries,
// rescue slots, carrier-move material); the summary replaces `migration_proof`. Writes nothing.
[[nodiscard]] std::expected<nlohmann::ordered_json, AppError> prove_backup_targets(
    AppState& state, const std::optional<std::string>& locale);

}  // namespace vk::app
