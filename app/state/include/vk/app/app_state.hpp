// The one application state. Every member sits behind a lock of its own; there is no lock over the
// whole state. A member whose lock saw an exception escape is poisoned for good, and the named
// lock routine then fails the command with an error naming the member.
//
// Lock order where two member locks are held at once: `login_stego_carrier_operation` before
// `backup_snapshots` (closed by the lock-down), and that before every member the lock-down wipes;
// `login_stego_carrier_operation` before `login_stego_payload`; the payload before `session`,
// `session_entry_store`, `login_stego_key_cache`, `login_stego_v2_session`, `decoy_entries` and
// `login_stego_seal_secret`; `hidden_vault_session` before the upgrade members, the preview
// members and `session_vault`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vk/walletlink/fountain/decoder.hpp"
#include "vk/app/backup_snapshot_gate.hpp"
#include "vk/app/file_backup_lock.hpp"
#include "vk/app/app_error.hpp"
#include "vk/app/session_store.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/sync/poisonable_mutex.hpp"
#include "vk/vault/session.hpp"
#include "vk/walletnet/exchange.hpp"

namespace vk::app {

using vk::memory::SecretBuffer;
using MonotonicInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;

// Time since boot including suspended time (CLOCK_BOOTTIME). Setting the wall clock does not move
// it, so lockout deadlines held in memory run on it.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootInstant = BootClock::time_point;

// ---- The process-wide poison record ------------------------------------------------------------

// How many poisoned member locks were taken over by lock_recovering_poison, and the name of the
// last such member (empty when none).
[[nodiscard]] std::uint32_t state_recoveries();
[[nodiscard]] std::string last_recovered_slot();
// Records one take-over of a poisoned member.
void record_poison_recovery(std::string_view member);

// ---- The member lock ---------------------------------------------------------------------------

template <typename T>
class StateMember {
 public:
  using Guard = vk::PoisonGuard<T>;

  explicit StateMember(std::string_view name, T initial = T{})
      : name_(name), mutex_(std::move(initial)) {}
  StateMember(const StateMember&) = delete;
  StateMember& operator=(const StateMember&) = delete;

  // The named lock routine: the guard, or Internal "State lock poisoned: <member>" when the lock
  // is poisoned (the lock is released again and stays poisoned).
  [[nodiscard]] std::expected<Guard, AppError> lock() {
    Guard guard = mutex_.lock();
    if (mutex_.poisoned()) return std::unexpected(poisoned_error());
    return guard;
  }

  // Goes on through poisoning; a poisoned lock is counted in the process-wide poison record.
  [[nodiscard]] Guard lock_recovering_poison() {
    Guard guard = mutex_.lock();
    if (mutex_.poisoned()) record_poison_recovery(name_);
    return guard;
  }

  // Goes on through poisoning without leaving a trace; the caller decides with poisoned().
  [[nodiscard]] Guard lock_ignoring_poison() { return mutex_.lock(); }

  // Runs `fn(value)` under the member's named lock. An exception escaping `fn` poisons the lock.
  template <typename F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, AppError> {
    using R = std::invoke_result_t<F, T&>;
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)(**guard);
      return {};
    } else {
      return std::forward<F>(fn)(**guard);
    }
  }

  // Runs `fn(value)` even when the lock is poisoned (clean-up that must happen regardless).
  template <typename F>
  auto with_even_if_poisoned(F&& fn) {
    auto guard = mutex_.lock();
    return std::forward<F>(fn)(*guard);
  }

  [[nodiscard]] bool poisoned() const { return mutex_.poisoned(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] AppError poisoned_error() const {
    return AppError::internal("State lock poisoned: " + name_);
  }

 private:
  std::string name_;
  vk::PoisonableMutex<T> mutex_;
};

// ---- Member records owned by other parts of the program ----------------------------------------
// The records below carry the fields this state and its guards touch; the subsystems that own
// them extend them.

// The backend's own lockout (kept in its record on the wall clock) mirrored onto the boot clock
// the first time it is seen, so that moving the wall clock cannot end it early.
struct BackendLockoutMirror {
  std::uint64_t last_failed_at = 0;  // the record's stamp this mirror belongs to
  BootInstant until{};
};

// The PIN lockout held in memory. `until` is the wall-clock deadline as reported; `boot_until`
// is the same deadline on the boot clock, and only that one ends the lockout.
struct LockoutState {
  std::optional<WallInstant> until;
  std::uint32_t failures = 0;
  std::optional<BootInstant> boot_until;
  std::optional<BackendLockoutMirror> backend;
  // The chip-bound record of wrong PINs (pin_attempt_record.hpp) has been read into this one, and
  // the chip's counter value at the last accepted PIN it counts from.
  bool durable_read = false;
  std::uint64_t durable_baseline = 0;
  // The PINs accepted since the last finished sign-in (each stepped the counter too, and is no
  // failure) and the counter value of the first of them, 0 for none.
  std::uint64_t durable_accepted = 0;
  std::uint64_t durable_first_accepted = 0;
};

// The PIN unlock's session keys.
struct SessionKeyMaterial {
  std::vector<std::uint8_t> kem_public_key;
  std::optional<SecretBuffer> kem_secret_key;
  std::vector<std::uint8_t> dsa_public_key;
  std::optional<SecretBuffer> dsa_secret_key;
  std::optional<SecretBuffer> classical_key;
  bool hydra_initialized = false;
};

// What the last successful PIN unlock (or lockout reset, or a detected rollback) found.
struct SecurityAuditRecord {
  std::uint64_t current_counter = 0;
  std::uint64_t last_success_counter = 0;
  std::uint32_t failed_attempts_since_last_login = 0;
  bool manipulation_detected = false;
};

// One cached TOTP code: the step it belongs to (seconds since 1970 / period).
struct TotpCachedCode {
  vk::memory::SecretString code;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint32_t digits = 0;
};

// Current TOTP codes by entry id. Every save of the login picture and every wipe empties it and
// moves the generation on, so that a code computed before cannot be inserted after.
struct TotpCodeCache {
  std::map<std::string, TotpCachedCode> entries;
  std::uint64_t generation = 0;
};

// The open login session: the picture every save rewrites.
struct LoginSession {
  std::optional<vk::memory::SecretString> path;
  std::uint64_t started_at = 0;  // whole seconds since the Unix epoch
  bool hardware_key_used = false;
};

// A file descriptor that pins the login picture between operations; closed when released.
class CarrierPin {
 public:
  CarrierPin() = default;
  explicit CarrierPin(int fd) : fd_(fd) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  vk::base::UniqueFd fd_;
};

// The StegoSeal v2 session of the open login picture; every save re-seals with it.
struct LoginStegoV2Session {
  std::vector<std::uint8_t> wrapped_capability;
  std::optional<std::vector<std::uint8_t>> phrase_wrapped_capability;
  std::array<std::uint8_t, 32> carrier_handle{};
  std::uint64_t share_generation = 0;
  SecretBuffer capability_secret;
  SecretBuffer x25519_secret;
  SecretBuffer server_share;
  std::string attempt_id;
  bool newly_created = false;
};

// Consecutive failed sign-in attempts with the login picture, and the instant on the monotonic
// clock before which the next attempt waits. Memory only: a restart clears it.
struct LoginThrottle {
  std::optional<MonotonicInstant> retry_not_before;
  std::uint32_t consecutive_failures = 0;
};

// What moving a login picture to this computer leaves for the next sign-in with it: the
// capability sealed by this computer's chip, the picture's header values and the recovery
// material wrapped under this computer's at-rest key.
struct PendingAdoptedCarrier {
  std::vector<std::uint8_t> wrapped_capability;
  std::vector<std::uint8_t> phrase_wrapped_capability;
  std::array<std::uint8_t, 32> carrier_handle{};
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> login_backup_seed_wrapped;
  std::vector<std::uint8_t> login_move_qr_factor_wrapped;
  std::optional<std::vector<std::uint8_t>> vault_rescue_slots_wrapped;
};

// The decoy session's settings, read and written instead of the payload's while a decoy session
// runs.
struct DecoySettings {
  std::uint32_t auto_lock_minutes = 5;
  std::uint32_t clipboard_clear_seconds = 30;
  std::uint32_t backup_interval_hours = 0;
  bool clear_clipboard = true;
  bool strict_host_matching = false;
  bool backup_enabled = false;
  std::uint8_t backup_mode = 0;
  bool walletlink_enabled = false;
  bool crypto_balance_consent = false;
  // Set by the kill-code and duress-password commands of a decoy session; nothing else reads
  // them but the status command.
  bool duress_active = false;
  bool kill_code_active = false;
};

// One file or folder of the open volume as the listings show it.
struct VaultFileRecord {
  std::string path;
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
  std::uint64_t size_bytes = 0;
  bool is_favorite = false;
  bool is_directory = false;
};

// The session's picture of the open volume: every folder's records, replaced whole after each
// change. Listings and search answer from it without touching the container.
struct HiddenVaultSnapshot {
  std::string volume_type;
  std::map<std::string, std::vector<VaultFileRecord>> directories;
  std::uint64_t entry_count = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t capacity_bytes = 0;
  bool hardware_verified = true;
  bool recovery_proven = false;
};

// The open hidden vault. `opened_at_*` is the monotonic instant the session was opened at: the
// mounted container belongs to the session whose instant it carries.
struct HiddenVaultSession {
  std::vector<std::uint8_t> container_path;
  SecretBuffer password;
  MonotonicInstant last_used{};
  std::uint64_t opened_at_secs = 0;
  std::uint32_t opened_at_nanos = 0;
  HiddenVaultSnapshot snapshot;
  std::set<std::string> favorite_paths;
};

// The mounted container of the hidden-vault session. Its owner derives from this record; the
// destructor closes the container, zeroes the volume key and closes the descriptor.
struct SessionContainerContext {
  virtual ~SessionContainerContext() = default;
};

struct UpgradeNotice {
  std::string code;
  std::optional<std::uint64_t> needed_bytes;
  std::optional<std::uint64_t> excess_bytes;
};

struct ContainerUpgradeProgress {
  std::string phase;  // "reseal", "wipe" or "done"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// A wipe that stopped on a container because the volume leaves it no way on: the reason as the
// status names it, and the digest of what the stop depends on. Until that digest changes (files
// deleted or added, the volume repaired), no open starts the work again.
struct ContainerUpgradeStop {
  std::vector<std::uint8_t> container_path;
  std::string reason;
  std::array<std::uint8_t, 32> fingerprint{};
};

struct ContainerUpgradeJob {
  std::vector<std::uint8_t> container_path;
  std::uint64_t opened_at_secs = 0;
  std::uint32_t opened_at_nanos = 0;
  std::uint64_t generation = 0;
  std::uint64_t session_epoch = 0;
  // Owned by the upgrade task: where the next reseal step starts listing pieces, and whether this
  // job has added its strike to the strike note.
  std::uint64_t reseal_cursor = 0;
  bool strike_recorded = false;
};

// The handle of a running upgrade task; its owner derives from it.
struct ContainerUpgradeTask {
  virtual ~ContainerUpgradeTask() = default;
};

// An entry of the preview registry, and the two preview caches.
enum class PreviewMode : std::uint8_t {
  Text = 0,
  Code = 1,
  Markdown = 2,
  Image = 3,
  Audio = 4,
  Video = 5,
  Pdf = 6,
  Archive = 7,
};

// One previewed file (or prepared bytes) behind a random token text. Lookups hand out copies.
struct PreviewToken {
  std::string id;
  std::string vault_path;
  std::string file_name;
  std::string mime_type;
  std::string language;
  PreviewMode preview_mode = PreviewMode::Text;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> stream_len;
  std::optional<std::string> stream_mime_type;
  std::optional<std::string> cache_key;
  std::optional<std::string> parent_token;
  MonotonicInstant last_used{};
};

struct PreviewSessions {
  std::map<std::string, PreviewToken> tokens;
};

struct PreviewCacheEntry {
  std::string mime_type;
  SecretBuffer bytes;
  std::uint64_t length = 0;
};

struct PreviewCache {
  static constexpr std::uint64_t kDefaultCapacity = 33'554'432;
  std::map<std::string, PreviewCacheEntry> entries;
  std::vector<std::string> order;  // least recently used first
  std::uint64_t total = 0;
  std::uint64_t capacity = kDefaultCapacity;
};

// A decrypted byte range of a previewed file, kept for the token it was read for.
struct PreviewWindow {
  std::string owner;
  SecretBuffer bytes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
};

struct PreviewWindowCache {
  static constexpr std::uint64_t kDefaultCapacity = 8'388'608;
  std::map<std::string, PreviewWindow> windows;
  std::vector<std::string> order;  // least recently used first
  std::uint64_t total = 0;
  std::uint64_t capacity = kDefaultCapacity;
};

// The one converted media stream the state holds, and the token it belongs to.
struct DerivedMediaPreview {
  std::string token;  // the preview token the stream belongs to
  SecretBuffer bytes;
};

// The running network helper, as the exchanges see it: one request at a time through
// `helper_request`. The process client (vk/app/net_helper_client.hpp) stands behind it; dropping
// it shuts the helper down.
using NetHelperClient = walletnet::HelperExchange;

// A completed scan's accounts waiting for the user's confirmation: each account's label and
// the canonical bytes it would be stored with, the device they came from and what is known of it.
struct PendingImportAccount {
  std::string label;
  std::vector<std::uint8_t> hdkey_cbor;
};

struct PendingImport {
  std::string device_id;
  std::vector<PendingImportAccount> accounts;
  std::optional<std::string> vendor;
  bool officially_supported = false;
};

// What the backup target proofs found, with the payload values they started from; a later change,
// export or new recovery phrase makes it stale.
struct MigrationProof {
  std::optional<std::uint64_t> marker_at_proof;
  nlohmann::ordered_json target_proofs = nlohmann::ordered_json::array();
  std::uint32_t changes_at_proof = 0;
  bool any_proven = false;
  std::optional<std::array<std::uint8_t, 32>> recovery_hash_at_proof;
};

// ---- Clocks ------------------------------------------------------------------------------------

// The kernel's random id of this boot; empty when it cannot be read.
[[nodiscard]] std::string read_kernel_boot_id();

// The clocks the guards read; tests replace them instead of sleeping.
struct StateClock {
  std::function<WallInstant()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<MonotonicInstant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<BootInstant()> boot = [] { return BootClock::now(); };
  // Names this boot of the machine: boot-clock readings of another boot are meaningless.
  std::function<std::string()> boot_id = [] { return read_kernel_boot_id(); };
  // Waits the whole duration; an interrupted wait goes on with the time left.
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// ---- The state ---------------------------------------------------------------------------------

using Digest32 = std::array<std::uint8_t, 32>;
// A lock that guards no value.
struct Nothing {};

class AppState {
 public:
  // Without an App Root Key backend: the fallback that holds no key and refuses every key
  // operation (tests, and starts without a usable chip).
  AppState();
  // With the backend chosen at start (none: the fallback).
  explicit AppState(std::unique_ptr<vk::hardware::ArkBackend> ark_backend,
                    StateClock clock = StateClock{});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  StateClock clock;

  // Unlock state and keys.
  StateMember<std::unique_ptr<vk::hardware::ArkBackend>> ark_manager{"ark_manager"};
  StateMember<std::optional<SecretBuffer>> unlocked_ark{"unlocked_ark"};
  StateMember<bool> is_unlocked{"is_unlocked", false};
  StateMember<SessionKeyMaterial> crypto{"crypto"};
  StateMember<bool> pin_verified{"pin_verified", false};
  StateMember<std::optional<SecretBuffer>> pending_pin{"pending_pin"};
  StateMember<std::optional<MonotonicInstant>> pending_pin_stored_at{"pending_pin_stored_at"};
  StateMember<std::uint64_t> pending_pin_ttl_secs{"pending_pin_ttl_secs", 60};
  StateMember<bool> manipulation_permanent{"manipulation_permanent", false};
  StateMember<LockoutState> lockout{"lockout"};
  StateMember<std::optional<SecurityAuditRecord>> security_audit{"security_audit"};
  StateMember<TotpCodeCache> totp_code_cache{"totp_code_cache"};
  StateMember<MonotonicInstant> last_activity{"last_activity"};

  // Login picture and its session.
  StateMember<std::optional<LoginSession>> session{"session"};
  StateMember<std::optional<CarrierPin>> carrier_pin{"carrier_pin"};
  StateMember<std::optional<vk::auth::LoginStegoPayloadV1>> login_stego_payload{
      "login_stego_payload"};
  StateMember<Nothing> login_stego_carrier_operation{"login_stego_carrier_operation"};
  StateMember<std::optional<SecretBuffer>> login_stego_key_cache{"login_stego_key_cache"};
  StateMember<std::optional<SecretBuffer>> login_stego_seal_secret{"login_stego_seal_secret"};
  StateMember<std::optional<LoginStegoV2Session>> login_stego_v2_session{"login_stego_v2_session"};
  StateMember<LoginThrottle> login_stego_throttle{"login_stego_throttle"};
  StateMember<std::optional<std::string>> pending_login_auth_attempt_id{
      "pending_login_auth_attempt_id"};
  StateMember<std::optional<PendingAdoptedCarrier>> pending_adopted_carrier{
      "pending_adopted_carrier"};
  StateMember<bool> hardware_login_confirmed{"hardware_login_confirmed", false};
  StateMember<std::optional<std::string>> pending_primary_trust_root{"pending_primary_trust_root"};
  StateMember<std::optional<Digest32>> pending_mobile_pubkey{"pending_mobile_pubkey"};
  StateMember<std::optional<Digest32>> pending_mobile_hmac_key{"pending_mobile_hmac_key"};
  StateMember<std::optional<Digest32>> pending_mobile_backup_hash{"pending_mobile_backup_hash"};
  StateMember<std::optional<Digest32>> kill_code_hash{"kill_code_hash"};
  StateMember<bool> is_decoy_session{"is_decoy_session", false};
  StateMember<std::optional<vk::auth::StegoEntryList>> decoy_entries{"decoy_entries"};
  StateMember<bool> decoy_unseal_padding_done{"decoy_unseal_padding_done", false};
  StateMember<DecoySettings> decoy_settings{"decoy_settings"};
  StateMember<std::optional<SessionEntryStore>> session_entry_store{"session_entry_store"};
  StateMember<std::optional<vk::vault::StegoVaultSession>> stego_vault{"stego_vault"};

  // Hidden vaults and previews.
  StateMember<std::optional<HiddenVaultSession>> hidden_vault_session{"hidden_vault_session"};
  StateMember<std::unique_ptr<SessionContainerContext>> session_vault{"session_vault"};
  StateMember<std::set<std::vector<std::uint8_t>>> container_exclusive{"container_exclusive"};
  std::atomic<std::uint64_t> hidden_vault_generation{0};
  std::atomic<std::uint64_t> hidden_vault_session_epoch{0};
  StateMember<std::optional<std::vector<std::uint8_t>>> container_upgrade_request{
      "container_upgrade_request"};
  StateMember<std::optional<UpgradeNotice>> container_upgrade_notice{"container_upgrade_notice"};
  StateMember<std::optional<ContainerUpgradeProgress>> container_upgrade_progress{
      "container_upgrade_progress"};
  StateMember<std::optional<ContainerUpgradeJob>> container_upgrade_job{"container_upgrade_job"};
  StateMember<std::optional<ContainerUpgradeStop>> container_upgrade_stop{"container_upgrade_stop"};
  std::atomic<std::uint64_t> container_upgrade_generation{0};
  StateMember<std::unique_ptr<ContainerUpgradeTask>> container_upgrade_task{
      "container_upgrade_task"};
  StateMember<std::uint64_t> session_vault_opens{"session_vault_opens", 0};
  std::atomic<bool> container_writes_blocked{false};
  std::atomic<bool> container_upgrade_held{false};
  std::atomic<bool> container_upgrade_cancel{false};
  StateMember<PreviewSessions> preview_sessions{"preview_sessions"};
  std::atomic<std::uint64_t> preview_generation{0};
  StateMember<PreviewCache> preview_cache{"preview_cache"};
  StateMember<PreviewWindowCache> preview_window_cache{"preview_window_cache"};
  StateMember<std::optional<DerivedMediaPreview>> derived_media_preview{"derived_media_preview"};

  // Helper, update and wallets.
  StateMember<std::unique_ptr<NetHelperClient>> net_helper_client{"net_helper_client"};
  StateMember<std::optional<std::uint64_t>> authorized_update_size{"authorized_update_size"};
  StateMember<std::optional<Digest32>> authorized_update_artifact_hash{
      "authorized_update_artifact_hash"};
  StateMember<std::optional<std::string>> authorized_update_info{"authorized_update_info"};
  std::atomic<bool> v14_create_allowed{false};
  std::atomic<bool> v14_migrate_allowed{false};
  std::atomic<bool> v14_flags_received{false};
  // The decoder of the scan in progress (absent: no scan) and a decoded export awaiting
  // confirmation.
  StateMember<std::optional<vk::walletlink::UrDecoder>> walletlink_scan{"walletlink_scan"};
  StateMember<std::optional<PendingImport>> walletlink_pending_import{"walletlink_pending_import"};
  StateMember<std::uint32_t> pending_backup_export_changes{"pending_backup_export_changes", 0};
  StateMember<std::optional<MigrationProof>> migration_proof{"migration_proof"};
  // Serialises file-backup runs; no data behind it.
  FileBackupLock file_backup_lock;
  // Held by every backup while its copy of the opened entries lives; closed by the lock-down.
  BackupSnapshotGate backup_snapshots;
  StateMember<std::uint32_t> setup_screen_open{"setup_screen_open", 0};
  StateMember<std::uint32_t> creation_in_progress{"creation_in_progress", 0};
};

// ---- Named lock routines -----------------------------------------------------------------------

template <typename T>
[[nodiscard]] auto lock_member(StateMember<T>& member) {
  return member.lock();
}
inline auto lock_bool_member(StateMember<bool>& member) {
  return member.lock();
}
inline auto lock_secret_member(StateMember<std::optional<SecretBuffer>>& member) {
  return member.lock();
}
inline auto lock_digest_member(StateMember<std::optional<Digest32>>& member) {
  return member.lock();
}
inline auto lock_text_member(StateMember<std::optional<std::string>>& member) {
  return member.lock();
}
inline auto lock_session(AppState& s) {
  return s.session.lock();
}
inline auto lock_login_stego_payload(AppState& s) {
  return s.login_stego_payload.lock();
}
inline auto lock_login_stego_carrier_operation(AppState& s) {
  return s.login_stego_carrier_operation.lock();
}
inline auto lock_login_stego_v2_session(AppState& s) {
  return s.login_stego_v2_session.lock();
}
inline auto lock_session_entry_store(AppState& s) {
  return s.session_entry_store.lock();
}
inline auto lock_stego_vault(AppState& s) {
  return s.stego_vault.lock();
}
inline auto lock_decoy_entries(AppState& s) {
  return s.decoy_entries.lock();
}
// The decoy session's settings record; a poisoned lock is "State lock poisoned: decoy_settings".
inline auto lock_decoy_settings(AppState& s) {
  return s.decoy_settings.lock();
}
inline auto lock_ark_manager(AppState& s) {
  return s.ark_manager.lock();
}
inline auto lock_lockout(AppState& s) {
  return s.lockout.lock();
}
inline auto lock_hidden_vault_session(AppState& s) {
  return s.hidden_vault_session.lock();
}
inline auto lock_session_vault(AppState& s) {
  return s.session_vault.lock();
}
inline auto lock_container_exclusive(AppState& s) {
  return s.container_exclusive.lock();
}
inline auto lock_preview_sessions(AppState& s) {
  return s.preview_sessions.lock();
}
inline auto lock_net_helper_client(AppState& s) {
  return s.net_helper_client.lock();
}
inline auto lock_authorized_update_size(AppState& s) {
  return s.authorized_update_size.lock();
}

template <typename T>
[[nodiscard]] auto lock_recovering_poison(StateMember<T>& member) {
  return member.lock_recovering_poison();
}

// ---- Member operations kept with the state ------------------------------------------------------

// Stores the flag; a poisoned member is left as it is.
void set_pin_verified(AppState& state, bool value);
// The same flag under the name the route resolution uses.
inline void set_entry_plane_flag(AppState& state, bool value) {
  set_pin_verified(state, value);
}

// Saturating one-step counters (never below 0, never past 4,294,967,295).
void increment_counter(StateMember<std::uint32_t>& counter);
void decrement_counter(StateMember<std::uint32_t>& counter);
void clear_creation_in_progress(AppState& state);             // skipped when poisoned
[[nodiscard]] bool is_creation_in_progress(AppState& state);  // false when poisoned
// A page load: every screen the page counted as open is gone, so both counters return to 0
// (each skipped when poisoned). Without this a reload during a set-up screen would keep short
// idle limits raised for the rest of the process.
void reset_page_screen_counters(AppState& state);

// The upgrade members' accessors; each goes on through a poisoned lock.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> take_container_upgrade_request(
    AppState& state);
void set_container_upgrade_request(AppState& state, std::vector<std::uint8_t> path);
void store_container_upgrade_notice(AppState& state, std::optional<UpgradeNotice> notice);
[[nodiscard]] std::optional<UpgradeNotice> get_container_upgrade_notice(AppState& state);
void store_container_upgrade_progress(AppState& state,
                                      std::optional<ContainerUpgradeProgress> progress);
[[nodiscard]] std::optional<ContainerUpgradeJob> get_container_upgrade_job(AppState& state);
void set_container_upgrade_job(AppState& state, std::optional<ContainerUpgradeJob> job);
// Ends the running upgrade task: the generation moves on, the cancel flag is set, the job and the
// task handle are dropped.
void stop_container_upgrade_task(AppState& state);

// Releases the mounted container context (skipped when its lock is poisoned).
void close_session_vault(AppState& state);
// Drops every preview, the caches, the mounted container and the derived media stream.
void wipe_hidden_vault_caches(AppState& state);
// What ends a hidden-vault session besides dropping its record: the counters move on, the
// upgrade members are cleared and the hidden-vault caches wiped. The caller holds (and has
// emptied) `hidden_vault_session`.
void end_hidden_vault_session_members(AppState& state);

// Moves `key` to the back (most recently used) of an order list, every earlier occurrence gone.
void touch_lru_key(std::vector<std::string>& order, const std::string& key);
// Removes the cache entry under `key` (its bytes wiped); a poisoned lock changes nothing.
void forget_preview_cache_key(AppState& state, const std::string& key);
// Removes every window read for `owner` (bytes wiped); a poisoned lock changes nothing.
void forget_preview_windows(AppState& state, const std::string& owner);

[[nodiscard]] std::string canonicalize_or_keep_path(const std::string& path);

// ---- Lock-down ---------------------------------------------------------------------------------

// Resets the session members and wipes their secrets. The caller holds
// `login_stego_carrier_operation`, so that a lock-down never cuts into a save. Every member that
// holds secrets is wiped even when its lock is poisoned (the take-over is counted in the poison
// record); members without secrets whose lock is poisoned are skipped. First it closes
// `backup_snapshots`: it waits until no backup (on another thread) still holds a copy of the opened
// entries, and keeps new copies out until the wipe is done. Every lock-down path ends here.
void lock_and_wipe(AppState& state);
// The same while holding `login_stego_carrier_operation` (taken also when it is poisoned), so
// that a lock-down never overlaps a write of the login picture.
void lock_and_wipe_serialized(AppState& state);

// The session record as the page sees it: null, or {startedAt, hardwareKeyUsed}.
[[nodiscard]] nlohmann::ordered_json serialize_session_info(
    const std::optional<LoginSession>& session);

// ---- Shared helpers ----------------------------------------------------------------------------

// Compares without an early exit; different lengths are unequal.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

[[nodiscard]] AppError make_login_stego_not_open_error();
[[nodiscard]] AppError no_login_stego_payload_error();

}  // namespace vk::app
