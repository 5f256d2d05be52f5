// Opening a hidden vault: the pipeline behind `open_hidden_vault` (lease, open, rescue attempt,
// conversion gate, install), the open with a login backup file, and the install of the session.
#include "hidden_vault/container_upgrade.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::app {

namespace {

AppError hidden_vault_error_to_app_error(const hv::HiddenVaultError& error) {
  using K = hv::HiddenVaultErrorKind;
  const std::string failure = "Failed to open container: " + error.diagnostic();
  switch (error.kind) {
    case K::AuthenticationFailed:
      return AppError::invalid_password();
    case K::HardwareBindingFailed:
      return AppError::internal(
          "Hardware binding failed - container was created on different machine");
    case K::HardwareBindingFailedRecoveryAvailable:
      return AppError::internal("Hardware binding failed - use recovery key");
    case K::UpgradeNeedsNewerApp:
      return AppError::validation("CONTAINER_NEEDS_NEWER_APP");
    case K::Corrupted:
      // A file table that is no tree is damage in the container, not a fault of the program: the
      // page is told which damage, where an internal error would hide it behind a fixed text.
      if (error.text.starts_with("file_table_")) return AppError::validation(failure);
      break;
    default:
      break;
  }
  return AppError::internal(failure);
}

hv::HvResult<hv::OpenContainer> open_with_key_material(const std::string& path,
                                                       std::string_view password,
                                                       const std::optional<SecretBuffer>& ark) {
  const auto bytes = vk::crypto::as_bytes(password);
  return ark ? hv::open_container(path, bytes, ark->bytes())
             : hv::open_container_with_hw_seed(path, bytes);
}

nlohmann::ordered_json hidden_vault_info_json(const HiddenVaultSnapshot& snapshot,
                                              const RescueEntryReport& report, bool rebound,
                                              const std::vector<VaultFileRecord>& root) {
  nlohmann::ordered_json j;
  j["volumeType"] = snapshot.volume_type;
  j["entryCount"] = snapshot.entry_count;
  j["capacityBytes"] = snapshot.capacity_bytes;
  j["usedBytes"] = snapshot.used_bytes;
  j["hardwareVerified"] = snapshot.hardware_verified;
  j["recoveryProven"] = snapshot.recovery_proven;
  j["rescueProven"] = report.rescue_proven;
  j["rescueBlockedReason"] =
      report.blocked_reason ? nlohmann::ordered_json(*report.blocked_reason) : nullptr;
  j["rebound"] = rebound;
  j["migratedFromPassword"] = report.migrated_from_password;
  j["rootFiles"] = vault_file_records_json(root);
  return j;
}

BodyResult install_hidden_vault_session(const std::shared_ptr<AppState>& owner,
                                        const std::string& path,
                                        std::string_view password, ConversionGateOutcome outcome,
                                        bool rebound, ContainerLease& lease) {
  AppState& state = *owner;
  RescueEntryReport report;
  if (!outcome.writes_blocked) {
    auto stored = store_vault_rescue_entry(state, outcome.container, password);
    if (!stored) return std::unexpected(std::move(stored.error()));
    report = std::move(*stored);
  }
  const std::string label = volume_label(outcome.container);
  auto snapshot = build_hidden_vault_snapshot(outcome.container, label);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto root =
      root_entries_without_playlists(*snapshot, "/").value_or(std::vector<VaultFileRecord>{});
  auto secured = vk::memory::copy_secret_from_slice_strict(vk::crypto::as_bytes(password));
  if (!secured) return std::unexpected(AppError::internal("Failed to secure password"));
  lease.taken.reset();
  const auto now = state.clock.monotonic();
  const auto opened_at = split_instant(now);
  nlohmann::ordered_json info = hidden_vault_info_json(*snapshot, report, rebound, root);
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return std::unexpected(std::move(session.error()));
    state.container_writes_blocked.store(outcome.writes_blocked);
    state.container_upgrade_held.store(outcome.held);
    store_container_upgrade_notice(state, outcome.notice);
    HiddenVaultSession fresh;
    fresh.container_path.assign(path.begin(), path.end());
    fresh.password = std::move(*secured);
    fresh.snapshot = std::move(*snapshot);
    fresh.last_used = now;
    fresh.opened_at_secs = opened_at.first;
    fresh.opened_at_nanos = opened_at.second;
    **session = std::move(fresh);
  }
  wipe_hidden_vault_caches(state);
  install_session_container(state, path, opened_at, std::move(outcome.container), label);
  refresh_container_upgrade_worker(owner);
  return info;
}

// The path checks every open makes before it claims the container.
std::expected<void, AppError> check_container_path(const std::string& path) {
  VK_TRY(validate_path_argument(path));
  VK_TRY(check_user_file_path(path, "File", false));
  return {};
}

}  // namespace

// The whole pipeline, on one blocking thread: lease, open, rescue attempt, gate, install.
BodyResult open_hidden_vault_session(const std::shared_ptr<AppState>& owner,
                                     const std::string& path,
                                     const vk::memory::SecretString& password) {
  AppState& state = *owner;
  VK_TRY(check_container_path(path));
  auto lease = lease_session_container(state, path);
  if (!lease) return std::unexpected(std::move(lease.error()));
  std::optional<hv::OpenContainer> container;
  bool rebound = false;
  {
    const auto ark = copy_unlocked_ark(state);
    auto opened = open_with_key_material(path, password.view(), ark);
    if (opened) {
      container = std::move(*opened);
    } else if (opened.error().kind != hv::HiddenVaultErrorKind::AuthenticationFailed) {
      return std::unexpected(hidden_vault_error_to_app_error(opened.error()));
    }
  }
  if (!container) {
    const auto ark = copy_unlocked_ark(state);
    if (!ark) return std::unexpected(AppError::invalid_password());
    auto slots = load_vault_rescue_slots(state);
    if (!slots) return std::unexpected(AppError::invalid_password());
    auto rescued = rescue_open_container(path, password.view(), *ark, *slots);
    vk::crypto::wipe_vault_rescue_slots(*slots);
    if (!rescued) return std::unexpected(AppError::invalid_password());
    container = std::move(rescued->container);
    rebound = true;
  }
  auto gate = run_conversion_gate(state, std::move(*container), path, password, *lease);
  if (!gate) return std::unexpected(std::move(gate.error()));
  return install_hidden_vault_session(owner, path, password.view(), std::move(*gate), rebound,
                                      *lease);
}

void open_hidden_vault_command(CommandContext& ctx) {
  const nlohmann::json* member = ctx.args.member("request");
  if (member == nullptr) {
    ctx.answer_args_error(ctx.args.required<nlohmann::json>("request").error());
    return;
  }
  auto request = decode_open_hidden_vault_request(*member);
  ctx.args.wipe_texts();
  if (!request) {
    ctx.answer_args_error(ctx.args.invalid_text("request", request.error()));
    return;
  }
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  answer_from_blocking_pool(
      ctx,
      [state = ctx.state,
       request = std::make_shared<OpenHiddenVaultRequest>(std::move(*request))]() -> BodyResult {
        return open_hidden_vault_session(state, request->path, request->password);
      });
}

void open_hidden_vault_with_backup_file_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(path.error());
  auto password = ctx.args.take_secret_text("password");
  if (!password) return ctx.answer_args_error(password.error());
  auto backup = ctx.args.required<std::string>("backupBytesBase64");
  if (!backup) return ctx.answer_args_error(backup.error());
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(phrase.error());
  ctx.args.wipe_texts();
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = ensure_write_allowed(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = check_container_path(*path); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto seed = vk::crypto::decode_recovery_words(
      std::string_view(reinterpret_cast<const char*>(phrase->bytes().data()), phrase->size()));
  { SecretBuffer dropped = std::move(*phrase); }
  if (!seed) return ctx.answer(std::unexpected(AppError::validation("Invalid recovery phrase.")));
  auto bytes = decode_backup_bundle_base64(*backup);
  if (!bytes) return ctx.answer(std::unexpected(std::move(bytes.error())));

  struct Job {
    std::string path;
    SecretBuffer password;
    std::vector<std::uint8_t> bundle;
    vk::crypto::BackupMasterSeed seed;
  };
  auto job = std::make_shared<Job>();
  job->path = std::move(*path);
  job->password = std::move(*password);
  job->bundle = std::move(*bytes);
  job->seed = *seed;
  vk::crypto::wipe_16_byte_secret(*seed);
  answer_from_blocking_pool(ctx, [state = ctx.state, job]() -> BodyResult {
    AppState& st = *state;
    auto slots = read_vault_rescue_slots_from_backup(job->bundle, job->seed.seed);
    vk::crypto::wipe_16_byte_secret(job->seed);
    if (!slots) return std::unexpected(AppError::invalid_password());
    const std::string_view password(reinterpret_cast<const char*>(job->password.bytes().data()),
                                    job->password.size());
    auto ark = copy_unlocked_ark(st);
    if (!ark) {
      vk::crypto::wipe_vault_rescue_slots(*slots);
      return std::unexpected(AppError::invalid_password());
    }
    auto lease = lease_session_container(st, job->path);
    if (!lease) {
      vk::crypto::wipe_vault_rescue_slots(*slots);
      return std::unexpected(std::move(lease.error()));
    }
    auto rescued = rescue_open_container(job->path, password, *ark, *slots);
    vk::crypto::wipe_vault_rescue_slots(*slots);
    if (!rescued) return std::unexpected(AppError::invalid_password());

    // Copy the entry that worked into this login's slots, unless it is there already.
    auto entry_key = derive_vault_rescue_entry_key(password);
    if (!entry_key) return std::unexpected(std::move(entry_key.error()));
    VK_TRY(copy_rescue_entry_into_login_slots(st, entry_key->bytes(), rescued->entry,
                                              rescued->container.content_key.bytes()));
    const vk::memory::SecretString password_copy(password);
    auto gate =
        run_conversion_gate(st, std::move(rescued->container), job->path, password_copy, *lease);
    if (!gate) return std::unexpected(std::move(gate.error()));
    return install_hidden_vault_session(state, job->path, password, std::move(*gate), true,
                                        *lease);
  });
}

}  // namespace vk::app
