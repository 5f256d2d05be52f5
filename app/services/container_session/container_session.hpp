// The container of the hidden-vault session: opened once for the session's commands, leased by an
// open, and the frame that long work on it (adding, copying, exporting, previews) runs in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/container_work.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

namespace hv = vk::hidden_vault;

// The refusal while another open holds the claim on the container's path.
inline constexpr std::string_view kContainerBusy = "CONTAINER_BUSY";

// Full Unicode lower-casing (root locale); bytes that are not UTF-8 pass through as U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The container of the session, open once for the session's commands.
struct MountedSessionContainer final : SessionContainerContext {
  hv::OpenContainer container;
  std::vector<std::uint8_t> container_path;
  std::uint64_t opened_at_secs = 0;
  std::uint32_t opened_at_nanos = 0;
};

// The monotonic instant as (seconds, nanoseconds).
[[nodiscard]] std::pair<std::uint64_t, std::uint32_t> split_instant(MonotonicInstant instant);
[[nodiscard]] std::string path_text(const std::vector<std::uint8_t>& bytes);
// "outer", "hidden" or "unknown" by the open volume's number.
[[nodiscard]] std::string volume_label(const hv::OpenContainer& container);

using ContainerStep = std::function<std::expected<void, AppError>(hv::OpenContainer&)>;
// Runs `step` on the session's container under `session_vault`, opening it first when the
// mounted one belongs to another file or another opening.
[[nodiscard]] std::expected<void, AppError> with_session_container_context(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const ContainerStep& step);

// Long work on the session's container (adding, copying, moving, exporting): `step` runs under
// the session container context as ContainerWork of the session current at `epoch` (read before
// the session was looked up). The session's password and App Root Key copies are wiped once the
// container is mounted. When the session ends meanwhile, the container is dropped with its
// unsaved changes and keys before the lock is let go, and the answer is `interrupted` unless the
// step had saved and succeeded.
using WorkStep = std::function<std::expected<void, AppError>(hv::OpenContainer&, ContainerWork&)>;
[[nodiscard]] std::expected<void, AppError> with_container_work(
    AppState& state, HiddenVaultAccess& session, std::optional<SecretBuffer>& ark,
    std::uint64_t epoch, const WorkStep& step, const AppError& interrupted);

// An open's claim of a container path; a context of the same container taken out of
// `session_vault` goes back there when the lease ends unused.
class ContainerLease {
 public:
  ContainerLease(AppState& state, std::vector<std::uint8_t> canonical)
      : state_(&state), canonical_(std::move(canonical)) {}
  ContainerLease(ContainerLease&& other) noexcept
      : taken(std::move(other.taken)),
        state_(std::exchange(other.state_, nullptr)),
        canonical_(std::move(other.canonical_)) {}
  ContainerLease(const ContainerLease&) = delete;
  ContainerLease& operator=(const ContainerLease&) = delete;
  ContainerLease& operator=(ContainerLease&&) = delete;
  ~ContainerLease();

  std::unique_ptr<SessionContainerContext> taken;

 private:
  AppState* state_;
  std::vector<std::uint8_t> canonical_;
};
[[nodiscard]] std::expected<ContainerLease, AppError> lease_session_container(
    AppState& state, const std::string& path);
void install_session_container(AppState& state, const std::string& path,
                               std::pair<std::uint64_t, std::uint32_t> opened_at,
                               hv::OpenContainer container, const std::string& label);

}  // namespace vk::app
