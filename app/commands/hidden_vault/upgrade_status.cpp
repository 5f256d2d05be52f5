// The upgrade facts of the session's container, the status the page polls and the two actions
// that clear a container's strikes and start its upgrade again.
#include <algorithm>

#include "hidden_vault/container_upgrade.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace {

const char* format_text(const UpgradeFacts& facts) {
  return facts.v14_layout ? "v14" : "v13";
}

nlohmann::ordered_json neutral_status() {
  nlohmann::ordered_json j;
  j["format"] = nullptr;
  j["notice"] = nullptr;
  j["progress"] = nullptr;
  j["writesBlocked"] = false;
  j["strikes"] = 0;
  j["retryAvailable"] = false;
  j["upgradeNowAvailable"] = false;
  j["stopped"] = nullptr;
  return j;
}

// The stop of the session's container's wipe, as {"reason"}, or null.
nlohmann::ordered_json stopped_json(AppState& state, const std::vector<std::uint8_t>& container) {
  auto guard = state.container_upgrade_stop.lock_ignoring_poison();
  const auto& stop = *guard;
  if (!stop || stop->container_path != container) return nullptr;
  nlohmann::ordered_json j;
  j["reason"] = stop->reason;
  return j;
}

std::optional<ContainerUpgradeProgress> copy_progress(AppState& state) {
  auto guard = state.container_upgrade_progress.lock_ignoring_poison();
  return *guard;
}

BodyResult status_body(AppState& state) {
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  auto facts = read_container_upgrade_facts(state, *session, copy_unlocked_ark(state));
  if (!facts) return std::unexpected(std::move(facts.error()));
  const auto notice = get_container_upgrade_notice(state);
  const bool retry = notice && notice->code == kUpgradePaused &&
                     (!facts->v14_layout || facts->reseal_pending || facts->wipe_pending);
  const bool upgrade_now = !facts->v14_layout && notice &&
                           (notice->code == kContainerBusy || notice->code == "CLOUD_SYNCED_FOLDER");
  const auto progress = copy_progress(state);
  const bool blocked = state.container_writes_blocked.load();
  std::uint32_t strikes = 0;
  if (const auto dir = upgrade_data_dir()) {
    auto read = read_upgrade_strikes(*dir, path_text(session->container_path));
    if (!read) return std::unexpected(upgrade_refusal_error(read.error()));
    strikes = *read;
  }
  nlohmann::ordered_json j;
  j["format"] = format_text(*facts);
  j["notice"] = upgrade_notice_json(notice);
  if (progress) {
    nlohmann::ordered_json p;
    p["phase"] = progress->phase;
    p["doneBytes"] = progress->done;
    p["totalBytes"] = progress->total;
    j["progress"] = std::move(p);
  } else {
    j["progress"] = nullptr;
  }
  j["writesBlocked"] = blocked;
  j["strikes"] = strikes;
  j["retryAvailable"] = retry;
  j["upgradeNowAvailable"] = upgrade_now;
  j["stopped"] = stopped_json(state, session->container_path);
  return j;
}

// The guards both actions pass before anything happens.
std::expected<void, AppError> action_guards(AppState& state) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  VK_TRY(require_not_decoy(state));
  return {};
}

void run_action(CommandContext& ctx, bool request) {
  ctx.args.wipe_texts();
  if (auto ok = action_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  answer_from_blocking_pool(ctx, [state = ctx.state, request]() -> BodyResult {
    return start_container_upgrade(state, request);
  });
}

}  // namespace

// ---- Facts -------------------------------------------------------------------------------------

UpgradeFacts upgrade_facts_of(const hv::OpenContainer& container) {
  UpgradeFacts facts;
  facts.v14_layout = container.v14.has_value();
  if (!facts.v14_layout || !container.volume || !container.volume->upgrade) return facts;
  const hv::UpgradeState& upgrade = *container.volume->upgrade;
  const bool background_open = upgrade.headers_wiped && !upgrade.cleanup.has_value();
  if (!background_open) return facts;
  facts.reseal_pending = upgrade.legacy_storage_key.has_value();
  facts.wipe_pending = !facts.reseal_pending && upgrade.wipe_cursor.has_value();
  return facts;
}

std::pair<std::uint64_t, std::uint64_t> upgrade_progress_figures(
    const hv::OpenContainer& container) {
  std::uint64_t total = container.file_len;
  std::uint64_t done = 0;
  const bool region_known = container.v14.has_value() && container.placement.has_value();
  if (region_known) total = container.placement->length;
  if (container.volume && container.volume->upgrade && container.volume->upgrade->wipe_cursor) {
    const std::uint64_t cursor = *container.volume->upgrade->wipe_cursor;
    const std::uint64_t start = region_known ? container.placement->base_offset : 0;
    done = std::min(total, cursor > start ? cursor - start : 0);
  }
  return {done, total};
}

std::expected<UpgradeFacts, AppError> read_container_upgrade_facts(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark) {
  UpgradeFacts facts;
  VK_TRY(with_session_container_context(state, session, ark,
                                        [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
                                          facts = upgrade_facts_of(c);
                                          return {};
                                        }));
  return facts;
}

std::optional<HiddenVaultAccess> peek_hidden_vault_session(AppState& state) {
  auto guard = state.hidden_vault_session.lock_ignoring_poison();
  auto& slot = *guard;
  if (!slot) return std::nullopt;
  const auto now = state.clock.monotonic();
  const auto idle =
      now > slot->last_used ? now - slot->last_used : std::chrono::steady_clock::duration::zero();
  if (idle > kHiddenVaultIdleLimit) return std::nullopt;
  const auto password = slot->password.view();
  if (!vk::codec::is_valid_utf8(password)) return std::nullopt;
  HiddenVaultAccess access;
  access.container_path = slot->container_path;
  access.password = vk::memory::SecretString(password);
  access.opened_at_secs = slot->opened_at_secs;
  access.opened_at_nanos = slot->opened_at_nanos;
  access.epoch = state.hidden_vault_session_epoch.load();
  return access;
}

// ---- Status and actions ------------------------------------------------------------------------

BodyResult describe_upgrade_start(AppState& state, bool started_hint) {
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  auto facts = read_container_upgrade_facts(state, *session, copy_unlocked_ark(state));
  if (!facts) return std::unexpected(std::move(facts.error()));
  nlohmann::ordered_json j;
  j["started"] = started_hint ? facts->v14_layout : get_container_upgrade_job(state).has_value();
  j["format"] = format_text(*facts);
  j["notice"] = upgrade_notice_json(get_container_upgrade_notice(state));
  return j;
}

BodyResult start_container_upgrade(const std::shared_ptr<AppState>& owner, bool request) {
  AppState& state = *owner;
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string path = path_text(session->container_path);
  if (const auto dir = upgrade_data_dir()) {
    if (auto cleared = clear_upgrade_strikes(*dir, path); !cleared) {
      return std::unexpected(upgrade_refusal_error(cleared.error()));
    }
  }
  // Asked for explicitly: a remembered stop does not hold the work back.
  (void)state.container_upgrade_stop.with([](std::optional<ContainerUpgradeStop>& stop) {
    stop.reset();
  });
  auto facts = read_container_upgrade_facts(state, *session, copy_unlocked_ark(state));
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (facts->v14_layout) {
    refresh_container_upgrade_worker(owner);
    return describe_upgrade_start(state, false);
  }
  if (request) set_container_upgrade_request(state, session->container_path);
  auto reopened = open_hidden_vault_session(owner, path, session->password);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  return describe_upgrade_start(state, true);
}

void get_container_upgrade_status_command(CommandContext& ctx) {
  ctx.args.wipe_texts();
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  {
    auto decoy = lock_bool_member(state.is_decoy_session);
    if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
    if (**decoy) return ctx.answer(neutral_status());
  }
  answer_from_blocking_pool(ctx, [state = ctx.state]() -> BodyResult {
    return status_body(*state);
  });
}

void retry_container_upgrade_command(CommandContext& ctx) {
  run_action(ctx, false);
}

void upgrade_container_now_command(CommandContext& ctx) {
  run_action(ctx, true);
}

}  // namespace vk::app
