// Creating a container: the request rules, the container library's creation, the camouflage
// check and the rescue step, then a session on the new container as if it had been opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "services/update_check/update_check.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

std::expected<hv::Argon2idParams, AppError> check_hardware_attestation() {
  auto handle = vk::hardware::open_tpm_context();
  if (!handle) {
    return std::unexpected(
        AppError::crypto("hardware attestation unavailable: " + handle.error().message()));
  }
  if (!vk::hardware::is_tpm_context_usable(*handle)) {
    return std::unexpected(AppError::crypto(
        "hardware attestation unavailable: " +
        vk::hardware::HardwareError::security_module("TPM context is not usable").message()));
  }
  auto params = vk::hardware::pick_argon2_params();
  params.output_length = 32;
  vk::hardware::drop_tpm_context_handle(*handle);
  return params;
}

std::expected<SecretBuffer, AppError> require_unlocked_ark(AppState& state) {
  auto ark = copy_unlocked_ark(state);
  if (!ark) return std::unexpected(AppError::internal("ARK not unlocked"));
  return std::move(*ark);
}

bool verify_camouflage_head(const std::string& path, hv::CamouflageKind kind) {
  const auto head = hv::camouflage_head(static_cast<std::uint8_t>(kind));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> got(head.size());
  std::size_t done = 0;
  while (done < got.size()) {
    const ssize_t n = ::read(fd, got.data() + done, got.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == got.size() && got == head;
}

std::string volume_debug_name(std::uint8_t volume) {
  switch (volume) {
    case hv::kOuterVolume:
      return "Some(Outer)";
    case hv::kHiddenVolume:
      return "Some(Hidden)";
    default:
      return "None";
  }
}

struct CreateJob {
  CreateContainerRequest request;
  hv::CamouflageKind kind = hv::CamouflageKind::Iso;
  std::string path;
  std::uint64_t size = 0;
  bool v14 = false;
};

BodyResult create_and_open(AppState& state, CreateJob& job) {
  const CreateContainerRequest& r = job.request;
  auto params = check_hardware_attestation();
  if (!params) return std::unexpected(std::move(params.error()));
  hv::ContainerCreateOptions options;
  options.custom_argon2 = *params;
  options.path = job.path;
  options.size = job.size;
  options.camouflage = static_cast<std::uint8_t>(job.kind);
  if (r.enable_decoy) {
    const auto [outer, hidden] = split_decoy_volume_sizes(
        job.size, hv::camouflage_trailer_len(static_cast<std::uint8_t>(job.kind)));
    if (outer == 0) {
      return std::unexpected(
          AppError::internal("Container too small: no space for the outer volume"));
    }
    if (hidden == 0) {
      return std::unexpected(
          AppError::internal("Container too small: no space for the hidden volume"));
    }
    if (!r.decoy_password) {
      return std::unexpected(AppError::validation("Setting up a decoy needs its own password."));
    }
    if (r.decoy_password->view() == r.password.view()) {
      return std::unexpected(
          AppError::validation("The decoy password must differ from your password."));
    }
    options.with_outer_password(r.decoy_password->view());
    options.hidden_password(r.password.view());
    options.outer_region_len = outer;
    options.hidden_region_len = hidden;
    options.hidden_is_primary = true;
    options.explicit_lengths = true;
  } else {
    options.with_outer_password(r.password.view());
  }
  auto ark = require_unlocked_ark(state);
  if (!ark) return std::unexpected(std::move(ark.error()));
  options.with_ark(std::move(*ark));
  options.v14 = job.v14;
  auto created = hv::create_container_v14(std::move(options));
  if (!created) {
    const auto& e = created.error();
    if (job.v14 && e.kind == hv::HiddenVaultErrorKind::Config && e.text == "v14_area_too_small") {
      return std::unexpected(AppError::validation("CONTAINER_TOO_SMALL"));
    }
    return std::unexpected(AppError::internal("Container creation failed: " + e.message()));
  }
  hv::OpenContainer container = std::move(*created);
  const std::uint8_t expected = r.enable_decoy ? hv::kHiddenVolume : hv::kOuterVolume;
  if (container.volume_byte != expected) {
    return std::unexpected(
        AppError::internal(std::string("Container creation returned the wrong volume (expected ") +
                           (r.enable_decoy ? "Hidden" : "Outer") + ", got " +
                           volume_debug_name(container.volume_byte) + ")"));
  }
  const std::string label = r.enable_decoy ? "hidden" : "outer";
  const bool camouflaged = verify_camouflage_head(job.path, job.kind);
  RescueEntryReport rescue;
  if (auto stored = store_vault_rescue_entry(state, container, r.password.view())) {
    rescue = std::move(*stored);
  } else {
    rescue.rescue_proven = false;
    rescue.blocked_reason = "backup_proof_failed|error: " + stored.error().display();
  }
  auto snapshot = build_hidden_vault_snapshot(container, label);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  std::set<std::string> favorites;
  for (const auto& [folder, records] : snapshot->directories) {
    for (const auto& record : records) {
      if (record.is_favorite) favorites.insert(record.path);
    }
  }
  auto secured = vk::memory::copy_secret_from_slice_strict(vk::crypto::as_bytes(r.password.view()));
  if (!secured) return std::unexpected(AppError::internal("Failed to secure password"));
  const auto now = state.clock.monotonic();
  const auto opened_at = split_instant(now);
  {
    auto session = state.hidden_vault_session.lock();
    if (!session) return std::unexpected(std::move(session.error()));
    HiddenVaultSession fresh;
    fresh.container_path.assign(job.path.begin(), job.path.end());
    fresh.password = std::move(*secured);
    fresh.snapshot = std::move(*snapshot);
    fresh.favorite_paths = std::move(favorites);
    fresh.last_used = now;
    fresh.opened_at_secs = opened_at.first;
    fresh.opened_at_nanos = opened_at.second;
    **session = std::move(fresh);
  }
  install_session_container(state, job.path, opened_at, std::move(container), label);

  nlohmann::ordered_json j;
  j["path"] = job.path;
  j["sizeBytes"] = job.size;
  j["camouflageApplied"] = camouflaged;
  j["decoyConfigured"] = r.enable_decoy;
  j["rescueProven"] = rescue.rescue_proven;
  j["rescueBlockedReason"] =
      rescue.blocked_reason ? nlohmann::ordered_json(*rescue.blocked_reason) : nullptr;
  return j;
}

}  // namespace

void default_camouflage_extension_command(CommandContext& ctx) {
  ctx.answer(nlohmann::ordered_json(".iso"));
}

namespace {

// Everything after the session guards and the update check: the request's place, name and size,
// then the creation itself. Runs on the blocking pool.
BodyResult create_after_update_check(AppState& state, CreateContainerRequest request) {
  if (!state.v14_flags_received.load()) return std::unexpected(AppError::requires_online_validation());
  const bool v14 = state.v14_create_allowed.load();
  if (request.enable_decoy && v14) return std::unexpected(AppError::validation("DECOY_UNAVAILABLE"));
  CreateJob job;
  job.kind = parse_camouflage_kind(request.camouflage);
  job.v14 = v14;
  auto folder = check_container_location(request.location);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto name = check_container_filename(request.filename);
  if (!name) return std::unexpected(std::move(name.error()));
  job.path = (*folder == "/" ? std::string() : *folder) + "/" +
             compose_container_file_name(*name, job.kind);
  struct stat st {};
  if (::lstat(job.path.c_str(), &st) == 0) {
    return std::unexpected(AppError::validation("Container file already exists"));
  }
  auto size = container_file_size(parse_container_size(request.size, request.custom_size_bytes),
                                  job.kind);
  if (!size) return std::unexpected(std::move(size.error()));
  job.size = *size;
  job.request = std::move(request);
  return create_and_open(state, job);
}

}  // namespace

void create_container_command(CommandContext& ctx) {
  const nlohmann::json* member = ctx.args.member("request");
  if (member == nullptr) {
    ctx.answer_args_error(ctx.args.required<nlohmann::json>("request").error());
    return;
  }
  auto request = decode_create_container_request(*member);
  ctx.args.wipe_texts();
  if (!request) {
    ctx.answer_args_error(ctx.args.invalid_text("request", request.error()));
    return;
  }
  AppState& state = *ctx.state;
  // The guards come before the update check, so a locked or tampered program sends nothing.
  if (auto ok = require_unlocked(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = ensure_write_allowed(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  {
    auto decoy = lock_bool_member(state.is_decoy_session);
    if (!decoy) return ctx.answer(std::unexpected(std::move(decoy.error())));
    if (**decoy) return ctx.answer(std::unexpected(AppError::validation("Operation unavailable.")));
  }
  auto shared_request = std::make_shared<CreateContainerRequest>(std::move(*request));
  answer_from_blocking_pool(ctx, [state = ctx.state, shared_request]() -> BodyResult {
    // Until a verified update reply granted (or refused) the newer format, ask once; its result
    // only matters for the grants it stores.
    if (!state->v14_flags_received.load()) (void)run_update_check(*state);
    return create_after_update_check(*state, std::move(*shared_request));
  });
}

}  // namespace vk::app
