// The proofs behind the one-time backup migration: every backup location read back, opened with
// the backup master seed and compared with the open vault. Writes nothing.
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/canonical_entries.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/session_store.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

namespace fs = std::filesystem;

std::string proof_file_name(const std::string& carrier_path) {
  const fs::path name = fs::path(carrier_path).filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !vk::codec::is_valid_utf8(text)) return {};
  return text;
}

nlohmann::ordered_json proof_json(const std::string& carrier_path, bool proven,
                                  std::uint32_t entry_count, std::uint32_t rescue_count,
                                  bool move_present, std::optional<std::string_view> error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directory"] = backup_target_directory(carrier_path);
  out["fileName"] = proof_file_name(carrier_path);
  out["proven"] = proven;
  out["entryCount"] = entry_count;
  out["vaultRescueCount"] = rescue_count;
  out["carrierMovePresent"] = move_present;
  out["error"] = error ? nlohmann::ordered_json(std::string(*error)) : nlohmann::ordered_json();
  return out;
}


}  // namespace

std::expected<vk::memory::SecretBuffer, AppError> encode_entries_for_proof(
    const vk::auth::StegoEntryList& entries) {
  EntryRefs refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  sort_entries_by_id(refs);
  auto encoded = encode_vault_entries(refs);
  if (!encoded) {
    return std::unexpected(
        AppError::internal("backup proof encode failed: " + encoded.error().message()));
  }
  return std::move(*encoded);
}

nlohmann::ordered_json failed_backup_target_proof(const std::string& carrier_path,
                                                  std::string_view error) {
  return proof_json(carrier_path, false, 0, 0, false, error);
}

nlohmann::ordered_json prove_backup_target(
    AppState& state, const vk::auth::BackupLocationV1& location,
    std::span<const std::uint8_t> seed, std::span<const std::uint8_t> expected_entries,
    const std::optional<vk::memory::SecureBytes>& expected_slots,
    const std::optional<vk::auth::CarrierMoveMaterialV1>& expected_move) {
  struct stat st {};
  if (::stat(location.carrierPath.c_str(), &st) != 0) {
    return failed_backup_target_proof(location.carrierPath, kTargetUnreachable);
  }
  auto bundle = read_target_bundle(state, location);
  if (!bundle) return failed_backup_target_proof(location.carrierPath, kTargetProofFailed);
  auto opened = vk::auth::open_backup_payload_with_master_phrase(*bundle, seed);
  if (!opened) return failed_backup_target_proof(location.carrierPath, kTargetProofFailed);
  auto entries = encode_entries_for_proof(opened->entries);
  if (!entries) return failed_backup_target_proof(location.carrierPath, kTargetProofFailed);

  const auto theirs = entries->bytes();
  bool matched = theirs.size() == expected_entries.size() &&
                 vk::crypto::constant_time_eq(theirs, expected_entries);
  const auto& slots = opened->vault_rescues;
  if (slots.has_value() != expected_slots.has_value()) {
    matched = false;
  } else if (slots && (slots->slots.size() != expected_slots->size() ||
                       !vk::crypto::constant_time_eq(slots->slots, *expected_slots))) {
    matched = false;
  }
  const auto& move = opened->carrier_move;
  if (move.has_value() != expected_move.has_value()) {
    matched = false;
  } else if (move && (!vk::crypto::constant_time_eq(move->position_key, expected_move->position_key) ||
                      !vk::crypto::constant_time_eq(move->qr_factor, expected_move->qr_factor))) {
    matched = false;
  }
  const std::size_t count = opened->entries.size();
  const auto entry_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  return proof_json(location.carrierPath, matched, entry_count, slots ? 16u : 0u, move.has_value(),
                    matched ? std::nullopt : std::optional<std::string_view>("content_mismatch"));
}

std::expected<nlohmann::ordered_json, AppError> prove_backup_targets(
    AppState& state, const std::optional<std::string>& locale) {
  VK_TRY(require_writable_primary_session(state));
  auto locations = session_backup_locations(state);
  if (!locations) return std::unexpected(std::move(locations.error()));
  auto seed = unwrap_login_backup_seed(state, backup_locale_language(locale));
  if (!seed) return std::unexpected(std::move(seed.error()));
  vk::base::ScopeExit wipe([&record = *seed] { vk::crypto::wipe_16_byte_secret(record); });

  vk::auth::StegoEntryList entries;
  MigrationProof proof;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(AppError::internal("No login-stego payload in session"));
    auto copy = clone_login_stego_payload(***payload);
    {
      auto store = lock_session_entry_store(state);
      if (!store) return std::unexpected(std::move(store.error()));
      if (!**store) {
        return std::unexpected(
            AppError::internal("Backup proof aborted: session entry store missing"));
      }
      VK_TRY(join_store_entries_with_secrets(***store, copy));
    }
    entries = clone_stego_entries(copy.entries);
    proof.marker_at_proof = copy.last_backup_marker;
    proof.changes_at_proof = copy.changes_since_backup;
    proof.recovery_hash_at_proof = copy.recovery_hash;
  }
  auto expected_entries = encode_entries_for_proof(entries);
  entries.clear();
  if (!expected_entries) return std::unexpected(std::move(expected_entries.error()));
  auto move = load_carrier_move_material(state);
  if (!move) return std::unexpected(std::move(move.error()));
  auto slots = vault_rescue_slots_for_backup(state);
  if (!slots) return std::unexpected(std::move(slots.error()));

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& location : *locations) {
    auto result =
        prove_backup_target(state, location, seed->seed, expected_entries->bytes(), *slots, *move);
    if (result["proven"] == true) proof.any_proven = true;
    results.push_back(std::move(result));
  }
  proof.target_proofs = results;
  {
    auto held = state.migration_proof.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    **held = std::move(proof);
  }
  return results;
}

std::optional<std::vector<std::uint8_t>> read_target_bundle(AppState& state,
                                                            const vk::auth::BackupLocationV1& l) {
  if (l.coverPath.empty()) {
    auto bytes = read_backup_file(l.carrierPath);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  auto text = extract_recovery_backup_png(state, l.carrierPath);
  if (!text) return std::nullopt;
  auto bytes = vk::codec::base64_decode_strict(*text);
  if (!bytes) return std::nullopt;
  auto file = read_recovery_bundle_file(*bytes);
  if (!file) return std::nullopt;
  return std::move(file->bundle);
}

}  // namespace vk::app
