// The automatic backup commands: a full run now (followed, when it came out healthy, by the
// rescue refresh of the open hidden vault), and a check of every location that writes nothing.
#include <exception>

#include "services/container_session/container_session.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "recovery_bundle/recovery_bundle_commands.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/runtime.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::app {

namespace {

std::vector<std::uint8_t> canonical_path_bytes(const std::string& path) {
  const std::string c = canonicalize_or_keep_path(path);
  return {c.begin(), c.end()};
}

// Gives the open hidden vault's container a rescue that the fresh backups carry. The container is
// leased: claimed in `container_exclusive` and its mounted context taken out of `session_vault`,
// so no member lock is held while the store runs (the store takes the carrier lock, which a
// lock-down holds while it closes `session_vault`). The context goes back only when the slot is
// still empty and no lock-down or close ended the session meanwhile. Every failure is dropped.
void refresh_open_vault_rescue(AppState& state) {
  if (!require_not_decoy(state)) return;
  const std::uint64_t epoch = state.hidden_vault_session_epoch.load();
  auto session = refresh_hidden_vault_session(state);
  if (!session) return;
  const std::string path = path_text(session->container_path);
  auto ark = copy_unlocked_ark(state);
  auto lease = lease_session_container(state, path);
  if (!lease) return;

  std::unique_ptr<SessionContainerContext> context = std::move(lease->taken);
  auto* mounted = dynamic_cast<MountedSessionContainer*>(context.get());
  const bool reuse = mounted != nullptr &&
                     canonical_path_bytes(path_text(mounted->container_path)) ==
                         canonical_path_bytes(path) &&
                     mounted->opened_at_secs == session->opened_at_secs &&
                     mounted->opened_at_nanos == session->opened_at_nanos;
  if (!reuse) {
    const auto password = vk::crypto::as_bytes(session->password.view());
    auto opened = ark ? hv::open_container(path, password, ark->bytes())
                      : hv::open_container_with_hw_seed(path, password);
    if (!opened) {
      lease->taken = std::move(context);  // the lease puts an earlier context back
      return;
    }
    ++*state.session_vault_opens.lock_ignoring_poison();
    auto fresh = std::make_unique<MountedSessionContainer>();
    fresh->container = std::move(*opened);
    fresh->container_path = session->container_path;
    fresh->opened_at_secs = session->opened_at_secs;
    fresh->opened_at_nanos = session->opened_at_nanos;
    context.reset();  // an earlier opening's context closes its container first
    mounted = fresh.get();
    context = std::move(fresh);
  }
  ark.reset();

  (void)store_vault_rescue_entry(state, mounted->container, session->password.view());

  {
    auto slot = state.session_vault.lock();
    if (slot && !**slot && state.hidden_vault_session_epoch.load() == epoch) {
      **slot = std::move(context);
    }
  }
  // Not handed back: closed here, while the lease still keeps the file from being opened anew.
  context.reset();
}

}  // namespace

void refresh_automatic_backup_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  auto responder = ctx.responder;
  auto state = ctx.state;
  run_file_backups(std::move(*locale), state, [responder, state](FileBackupRunResult result) {
    if (!result) return responder->reject(app_error_to_json(std::move(result.error())));
    if (!result->healthy) return responder->resolve(automatic_backup_health_json(*result));
    // The rescue store runs its own backup run, which takes `file_backup_lock` again: it starts
    // as a job of its own, so this run's hold on the lock ends first.
    auto health = std::make_shared<AutomaticBackupHealth>(std::move(*result));
    (void)shared_runtime().spawn_blocking([responder, state, health] {
      try {
        refresh_open_vault_rescue(*state);
      } catch (const std::exception&) {
        // Dropped: the answer is the run's summary whatever the rescue refresh does.
      }
      responder->resolve(automatic_backup_health_json(*health));
    });
  });
}

void automatic_backup_health_command(CommandContext& ctx) {
  answer_from_blocking_pool(ctx, [state = ctx.state]() -> BodyResult {
    auto health = check_automatic_backup_health(*state);
    if (!health) return std::unexpected(std::move(health.error()));
    return automatic_backup_health_json(*health);
  });
}

}  // namespace vk::app
