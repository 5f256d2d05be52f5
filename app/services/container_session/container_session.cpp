// The session's open container (mounted once per session and reused by every command), the frame
// long work on it runs in, and the claim an open takes on a container path.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "services/container_session/container_session.hpp"
#include "vk/app/container_work.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::app {

namespace {

std::vector<std::uint8_t> canonical_bytes(const std::string& path) {
  const std::string c = canonicalize_or_keep_path(path);
  return {c.begin(), c.end()};
}

void count_context_open(AppState& state) {
  auto guard = state.session_vault_opens.lock_ignoring_poison();
  ++*guard;
}

}  // namespace

std::pair<std::uint64_t, std::uint32_t> split_instant(MonotonicInstant instant) {
  const auto since = instant.time_since_epoch();
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t clamped = total < 0 ? 0 : total;
  return {static_cast<std::uint64_t>(clamped / 1000000000),
          static_cast<std::uint32_t>(clamped % 1000000000)};
}

std::string path_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string volume_label(const hv::OpenContainer& container) {
  switch (container.volume_byte) {
    case hv::kOuterVolume:
      return "outer";
    case hv::kNoVolume:
      return "unknown";
    default:
      return "hidden";
  }
}

// ---- The context step --------------------------------------------------------------------------

namespace {

// The context step; with `epoch`, a container that must be opened anew is not opened once the
// session current at `epoch` has ended (`ended` is then set and nothing runs).
std::expected<void, AppError> run_in_session_container(AppState& state,
                                                       const HiddenVaultAccess& session,
                                                       const std::optional<SecretBuffer>& ark,
                                                       const std::uint64_t* epoch, bool& ended,
                                                       const ContainerStep& step) {
  auto slot = state.session_vault.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::string session_path = path_text(session.container_path);
  const auto canonical = canonical_bytes(session_path);
  auto* mounted = dynamic_cast<MountedSessionContainer*>((*slot)->get());
  // A container dropped by stopped work (no volume left) is never used again.
  const bool reuse = mounted != nullptr && mounted->container.volume.has_value() &&
                     canonical_bytes(path_text(mounted->container_path)) == canonical &&
                     mounted->opened_at_secs == session.opened_at_secs &&
                     mounted->opened_at_nanos == session.opened_at_nanos;
  if (!reuse) {
    // Read under the context lock, which the end of a session takes to close the context, or
    // which long work of the ended session held until it dropped the container.
    if (epoch == nullptr && session.epoch) epoch = &*session.epoch;
    if (epoch != nullptr && state.hidden_vault_session_epoch.load() != *epoch) {
      ended = true;
      return {};
    }
    {
      auto claims = state.container_exclusive.lock();
      if (!claims) return std::unexpected(std::move(claims.error()));
      if ((*claims)->contains(canonical)) {
        return std::unexpected(AppError::validation(std::string(kContainerBusy)));
      }
    }
    const auto password = vk::crypto::as_bytes(session.password.view());
    auto opened = ark ? hv::open_container(session_path, password, ark->bytes())
                      : hv::open_container_with_hw_seed(session_path, password);
    if (!opened) {
      return std::unexpected(AppError::internal("Failed to open session container context: " +
                                                opened.error().diagnostic()));
    }
    count_context_open(state);
    auto fresh = std::make_unique<MountedSessionContainer>();
    fresh->container = std::move(*opened);
    fresh->container_path = session.container_path;
    fresh->opened_at_secs = session.opened_at_secs;
    fresh->opened_at_nanos = session.opened_at_nanos;
    (*slot)->reset();  // the old context closes its container first
    mounted = fresh.get();
    **slot = std::move(fresh);
  }
  return step(mounted->container);
}

}  // namespace

std::expected<void, AppError> with_session_container_context(AppState& state,
                                                             const HiddenVaultAccess& session,
                                                             const std::optional<SecretBuffer>& ark,
                                                             const ContainerStep& step) {
  bool ended = false;
  auto result = run_in_session_container(state, session, ark, nullptr, ended, step);
  if (ended) return std::unexpected(AppError::vault_locked());
  return result;
}

std::expected<void, AppError> with_container_work(AppState& state, HiddenVaultAccess& session,
                                                  std::optional<SecretBuffer>& ark,
                                                  std::uint64_t epoch, const WorkStep& step,
                                                  const AppError& interrupted) {
  bool ended = false;
  auto result = run_in_session_container(
      state, session, ark, &epoch, ended,
      [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
        ContainerWork work(state, epoch);
        // The copies that opened the container are needed no more: a lock that comes while the
        // work runs finds no secret here that it cannot reach.
        session.password = vk::memory::SecretString();
        ark.reset();
        if (work.stop_requested()) {
          hv::abandon_container(c);
          return std::unexpected(interrupted);
        }
        auto done = step(c, work);
        if (done) work.saved();
        if (!work.stop_requested()) return done;
        // The session ended while the work ran: the container goes with its unsaved changes
        // (what was saved stays saved) and its keys, before the work lets go of it.
        hv::abandon_container(c);
        if (done) return done;
        return std::unexpected(interrupted);
      });
  // Whatever happened, the copies go now, not when the command's record is released.
  session.password = vk::memory::SecretString();
  ark.reset();
  if (ended) return std::unexpected(interrupted);
  return result;
}

// ---- Lease and install -------------------------------------------------------------------------

ContainerLease::~ContainerLease() {
  if (state_ == nullptr) return;
  if (taken) {
    auto slot = state_->session_vault.lock_ignoring_poison();
    if (!state_->session_vault.poisoned() && !*slot) {
      *slot = std::move(taken);
    }
    taken.reset();
  }
  auto claims = state_->container_exclusive.lock_ignoring_poison();
  claims->erase(canonical_);
}

std::expected<ContainerLease, AppError> lease_session_container(AppState& state,
                                                                const std::string& path) {
  auto canonical = canonical_bytes(path);
  {
    auto claims = state.container_exclusive.lock();
    if (!claims) return std::unexpected(std::move(claims.error()));
    if (!(*claims)->insert(canonical).second) {
      return std::unexpected(AppError::validation(std::string(kContainerBusy)));
    }
  }
  ContainerLease lease(state, canonical);
  {
    auto slot = state.session_vault.lock();
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto* mounted = dynamic_cast<MountedSessionContainer*>((*slot)->get());
    if (mounted != nullptr && canonical_bytes(path_text(mounted->container_path)) == canonical) {
      if (auto flushed = hv::flush_container(mounted->container); !flushed) {
        // The context stays where it is; the lease's end releases the claim.
        return std::unexpected(
            AppError::internal("Failed to save the open session container before replacing it: " +
                               flushed.error().diagnostic()));
      }
      lease.taken = std::move(**slot);
    }
  }
  return lease;
}

void install_session_container(AppState& state, const std::string& path,
                               std::pair<std::uint64_t, std::uint32_t> opened_at,
                               hv::OpenContainer container, const std::string& label) {
  if (label != volume_label(container)) {
    close_session_vault(state);
    return;  // the container is dropped (closed) here
  }
  auto context = std::make_unique<MountedSessionContainer>();
  context->container = std::move(container);
  context->container_path.assign(path.begin(), path.end());
  context->opened_at_secs = opened_at.first;
  context->opened_at_nanos = opened_at.second;
  auto slot = state.session_vault.lock();
  if (!slot) return;
  (*slot)->reset();
  **slot = std::move(context);
  count_context_open(state);
}

// ---- Text helpers ------------------------------------------------------------------------------

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace vk::app
