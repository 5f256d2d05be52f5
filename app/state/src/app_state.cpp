#include "vk/app/app_state.hpp"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "vk/app/container_work.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {
namespace {

// How long the lock-down waits for long container work to reach its next chunk and let go.
constexpr std::chrono::milliseconds kContainerWorkStopWait{500};

// The process-wide poison record: a count and the last member's name behind a lock of its own.
std::atomic<std::uint32_t> g_recoveries{0};
vk::PoisonableMutex<std::string>& last_recovered() {
  static vk::PoisonableMutex<std::string> slot;
  return slot;
}

}  // namespace

std::uint32_t state_recoveries() {
  return g_recoveries.load();
}

std::string last_recovered_slot() {
  auto guard = last_recovered().lock();
  // A record whose own lock was poisoned names nothing reliable.
  if (last_recovered().poisoned()) return {};
  return *guard;
}

void record_poison_recovery(std::string_view member) {
  g_recoveries.fetch_add(1);
  auto guard = last_recovered().lock();
  if (last_recovered().poisoned()) return;
  guard->assign(member);
}

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

AppState::AppState() : AppState(nullptr) {}

AppState::AppState(std::unique_ptr<vk::hardware::ArkBackend> ark_backend, StateClock state_clock)
    : clock(std::move(state_clock)) {
  ark_manager.with_even_if_poisoned(
      [&](std::unique_ptr<vk::hardware::ArkBackend>& slot) { slot = std::move(ark_backend); });
  last_activity.with_even_if_poisoned([&](MonotonicInstant& t) { t = clock.monotonic(); });
}

// ---- Member operations -------------------------------------------------------------------------

void set_pin_verified(AppState& state, bool value) {
  auto guard = state.pin_verified.lock_ignoring_poison();
  if (state.pin_verified.poisoned()) return;
  *guard = value;
}

void increment_counter(StateMember<std::uint32_t>& counter) {
  auto guard = counter.lock_ignoring_poison();
  if (counter.poisoned()) return;
  if (*guard != std::numeric_limits<std::uint32_t>::max()) ++*guard;
}

void decrement_counter(StateMember<std::uint32_t>& counter) {
  auto guard = counter.lock_ignoring_poison();
  if (counter.poisoned()) return;
  if (*guard != 0) --*guard;
}

void clear_creation_in_progress(AppState& state) {
  auto guard = state.creation_in_progress.lock_ignoring_poison();
  if (state.creation_in_progress.poisoned()) return;
  *guard = 0;
}

void reset_page_screen_counters(AppState& state) {
  clear_creation_in_progress(state);
  auto guard = state.setup_screen_open.lock_ignoring_poison();
  if (!state.setup_screen_open.poisoned()) *guard = 0;
}

bool is_creation_in_progress(AppState& state) {
  auto guard = state.creation_in_progress.lock_ignoring_poison();
  if (state.creation_in_progress.poisoned()) return false;
  return *guard != 0;
}

std::optional<std::vector<std::uint8_t>> take_container_upgrade_request(AppState& state) {
  auto guard = state.container_upgrade_request.lock_ignoring_poison();
  return std::exchange(*guard, std::nullopt);
}

void set_container_upgrade_request(AppState& state, std::vector<std::uint8_t> path) {
  auto guard = state.container_upgrade_request.lock_ignoring_poison();
  *guard = std::move(path);
}

void store_container_upgrade_notice(AppState& state, std::optional<UpgradeNotice> notice) {
  auto guard = state.container_upgrade_notice.lock_ignoring_poison();
  *guard = std::move(notice);
}

std::optional<UpgradeNotice> get_container_upgrade_notice(AppState& state) {
  auto guard = state.container_upgrade_notice.lock_ignoring_poison();
  return *guard;
}

void store_container_upgrade_progress(AppState& state,
                                      std::optional<ContainerUpgradeProgress> progress) {
  auto guard = state.container_upgrade_progress.lock_ignoring_poison();
  *guard = std::move(progress);
}

std::optional<ContainerUpgradeJob> get_container_upgrade_job(AppState& state) {
  auto guard = state.container_upgrade_job.lock_ignoring_poison();
  return *guard;
}

void set_container_upgrade_job(AppState& state, std::optional<ContainerUpgradeJob> job) {
  auto guard = state.container_upgrade_job.lock_ignoring_poison();
  *guard = std::move(job);
}

void stop_container_upgrade_task(AppState& state) {
  state.container_upgrade_generation.fetch_add(1);
  state.container_upgrade_cancel.store(true);
  std::unique_ptr<ContainerUpgradeTask> task;
  {
    auto guard = state.container_upgrade_task.lock_ignoring_poison();
    task = std::move(*guard);
  }
  set_container_upgrade_job(state, std::nullopt);
  store_container_upgrade_progress(state, std::nullopt);
  // The task handle is dropped outside the lock: its owner may wait for the task there.
  task.reset();
}

void close_session_vault(AppState& state) {
  // The context is closed while the lock is held: nobody may open the container anew before the
  // old context has closed it.
  auto guard = state.session_vault.lock_ignoring_poison();
  if (state.session_vault.poisoned()) return;
  guard->reset();
}

namespace {

// Every preview and both caches, and the derived media stream: all but the mounted container.
void wipe_preview_members(AppState& state) {
  state.preview_generation.fetch_add(1);
  // These members hold decrypted vault content: they are emptied even when their lock is
  // poisoned (the buffers wipe themselves when released), as the lock-down does with secrets.
  state.preview_sessions.with_even_if_poisoned([](PreviewSessions& s) { s.tokens.clear(); });
  state.preview_cache.with_even_if_poisoned([](PreviewCache& c) {
    c.entries.clear();
    c.order.clear();
    c.total = 0;
  });
  state.preview_window_cache.with_even_if_poisoned([](PreviewWindowCache& c) {
    c.windows.clear();
    c.order.clear();
    c.total = 0;
  });
  state.derived_media_preview.with_even_if_poisoned(
      [](std::optional<DerivedMediaPreview>& d) { d.reset(); });
}

}  // namespace

void wipe_hidden_vault_caches(AppState& state) {
  wipe_preview_members(state);
  close_session_vault(state);
}

namespace {

// The first step of every session end: work on the container reads the epoch between chunks and
// stops at the next one (waiters on it are woken).
void signal_hidden_vault_session_end(AppState& state) {
  state.hidden_vault_generation.fetch_add(1);
  state.hidden_vault_session_epoch.fetch_add(1);
  state.hidden_vault_session_epoch.notify_all();
}

// The rest of the end. Without `close_container` the mounted container is left to the long work
// that still holds it, which drops it, keys and all, as it lets go.
void finish_hidden_vault_session_end(AppState& state, bool close_container) {
  state.container_writes_blocked.store(false);
  state.container_upgrade_held.store(false);
  state.container_upgrade_cancel.store(true);
  (void)take_container_upgrade_request(state);
  store_container_upgrade_progress(state, std::nullopt);
  store_container_upgrade_notice(state, std::nullopt);
  if (close_container) {
    wipe_hidden_vault_caches(state);
  } else {
    wipe_preview_members(state);
  }
}

}  // namespace

void end_hidden_vault_session_members(AppState& state) {
  signal_hidden_vault_session_end(state);
  finish_hidden_vault_session_end(state, /*close_container=*/true);
}

void touch_lru_key(std::vector<std::string>& order, const std::string& key) {
  std::erase(order, key);
  order.push_back(key);
}

void forget_preview_cache_key(AppState& state, const std::string& key) {
  auto guard = state.preview_cache.lock_ignoring_poison();
  if (state.preview_cache.poisoned()) return;
  if (auto it = guard->entries.find(key); it != guard->entries.end()) {
    guard->total = guard->total > it->second.length ? guard->total - it->second.length : 0;
    guard->entries.erase(it);
  }
  std::erase(guard->order, key);
}

void forget_preview_windows(AppState& state, const std::string& owner) {
  auto guard = state.preview_window_cache.lock_ignoring_poison();
  if (state.preview_window_cache.poisoned()) return;
  auto& cache = *guard;
  for (auto it = cache.windows.begin(); it != cache.windows.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    cache.total = cache.total > it->second.length ? cache.total - it->second.length : 0;
    std::erase(cache.order, it->first);
    it = cache.windows.erase(it);
  }
}

std::string canonicalize_or_keep_path(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical.string();
}

// ---- Lock-down ---------------------------------------------------------------------------------

namespace {

// A member without secrets: reset unless its lock is poisoned.
template <typename T, typename F>
void reset_unless_poisoned(StateMember<T>& member, F&& reset) {
  auto guard = member.lock_ignoring_poison();
  if (member.poisoned()) return;
  std::forward<F>(reset)(*guard);
}

// A member that holds secrets: wiped whatever the lock's state; a poisoned lock is recorded.
template <typename T, typename F>
void wipe_through_poison(StateMember<T>& member, F&& reset) {
  auto guard = member.lock_recovering_poison();
  std::forward<F>(reset)(*guard);
}

}  // namespace

void lock_and_wipe(AppState& state) {
  // A backup in flight holds the opened entries copied for its bundle until that is sealed: the
  // wipe waits until the copy is wiped too, and no backup takes a new one before it is done.
  const auto snapshots_closed = state.backup_snapshots.close();
  reset_unless_poisoned(state.creation_in_progress, [](std::uint32_t& v) { v = 0; });
  reset_unless_poisoned(state.pin_verified, [](bool& v) { v = false; });
  wipe_through_poison(state.ark_manager, [](std::unique_ptr<vk::hardware::ArkBackend>& backend) {
    if (backend) backend->lock();
  });
  wipe_through_poison(state.unlocked_ark, [](std::optional<SecretBuffer>& v) { v.reset(); });
  wipe_through_poison(state.crypto, [](SessionKeyMaterial& v) { v = SessionKeyMaterial{}; });
  wipe_through_poison(state.is_unlocked, [](bool& v) { v = false; });
  reset_unless_poisoned(state.session, [](std::optional<LoginSession>& v) { v.reset(); });
  wipe_through_poison(state.carrier_pin, [](std::optional<CarrierPin>& v) { v.reset(); });
  wipe_through_poison(state.stego_vault,
                      [](std::optional<vk::vault::StegoVaultSession>& v) { v.reset(); });
  wipe_through_poison(state.login_stego_payload,
                      [](std::optional<vk::auth::LoginStegoPayloadV1>& v) { v.reset(); });
  wipe_through_poison(state.session_entry_store,
                      [](std::optional<SessionEntryStore>& v) { v.reset(); });
  reset_unless_poisoned(state.hardware_login_confirmed, [](bool& v) { v = false; });
  {
    // Holds the hidden vault's password: wiped even through a poisoned lock.
    auto guard = state.hidden_vault_session.lock_recovering_poison();
    guard->reset();
  }
  // No other member lock is held from here: long work on the container is asked to stop and
  // waited for (each drops the container's keys itself as it lets go at its next chunk), but never
  // past the bound, so that the lock answers at once whatever runs. Work that has not let go by
  // then (a system call that stalls on its device) keeps the container until that call returns,
  // and drops it then; no command reaches it meanwhile, as the session is gone.
  signal_hidden_vault_session_end(state);
  const bool let_go = wait_for_container_work(state, kContainerWorkStopWait);
  finish_hidden_vault_session_end(state, /*close_container=*/let_go);
  wipe_through_poison(state.totp_code_cache, [](TotpCodeCache& cache) {
    cache.entries.clear();  // each buffer is wiped as it is released
    ++cache.generation;
  });
  wipe_through_poison(state.pending_pin, [](std::optional<SecretBuffer>& v) { v.reset(); });
  reset_unless_poisoned(state.pending_pin_stored_at,
                        [](std::optional<MonotonicInstant>& v) { v.reset(); });
  wipe_through_poison(state.login_stego_key_cache,
                      [](std::optional<SecretBuffer>& v) { v.reset(); });
  wipe_through_poison(state.login_stego_v2_session,
                      [](std::optional<LoginStegoV2Session>& v) { v.reset(); });
  wipe_through_poison(state.pending_login_auth_attempt_id,
                      [](std::optional<std::string>& v) { v.reset(); });
  wipe_through_poison(state.login_stego_seal_secret,
                      [](std::optional<SecretBuffer>& v) { v.reset(); });
  reset_unless_poisoned(state.is_decoy_session, [](bool& v) { v = false; });
  wipe_through_poison(state.decoy_entries,
                      [](std::optional<vk::auth::StegoEntryList>& v) { v.reset(); });
  reset_unless_poisoned(state.decoy_settings, [](DecoySettings& v) { v = DecoySettings{}; });
  reset_unless_poisoned(state.decoy_unseal_padding_done, [](bool& v) { v = false; });
  reset_unless_poisoned(state.walletlink_scan,
                        [](std::optional<vk::walletlink::UrDecoder>& v) { v.reset(); });
  reset_unless_poisoned(state.pending_backup_export_changes, [](std::uint32_t& v) { v = 0; });
  reset_unless_poisoned(state.migration_proof, [](std::optional<MigrationProof>& v) { v.reset(); });
  reset_unless_poisoned(
      state.walletlink_pending_import,
      [](std::optional<PendingImport>& v) { v.reset(); });
}

void lock_and_wipe_serialized(AppState& state) {
  // Taken even when poisoned: a failed save must never keep the session from being wiped.
  auto operation = state.login_stego_carrier_operation.lock_ignoring_poison();
  lock_and_wipe(state);
}

nlohmann::ordered_json serialize_session_info(const std::optional<LoginSession>& session) {
  if (!session) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["startedAt"] = session->started_at;
  out["hardwareKeyUsed"] = session->hardware_key_used;
  return out;
}

// ---- Shared helpers ----------------------------------------------------------------------------

namespace {

// An opaque step: the compiler cannot see what comes out, so it cannot turn the loop below into
// an early exit.
bool launder_bool(bool value) noexcept {
  std::uint8_t byte = value ? 1 : 0;
  __asm__ __volatile__("" : "+r"(byte) : : "memory");
  return byte != 0;
}

}  // namespace

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  bool all = true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    all = launder_bool(launder_bool(a[i] == b[i]) & all);
  }
  return launder_bool(all);
}

AppError make_login_stego_not_open_error() {
  return AppError::validation("Open your Login-Stego file first.");
}

AppError no_login_stego_payload_error() {
  return AppError::internal("No login-stego payload in session");
}

}  // namespace vk::app
