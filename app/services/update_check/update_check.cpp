// The update check: the maker's signed answer to a device-bound challenge, fetched through the
// network helper, verified against the pinned keys, its grants stored and the authorised update
// recorded.
#include "services/update_check/update_check.hpp"

#include <array>
#include <chrono>

#include "vk/app/device_binding.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stegoseal/pinned_keys.hpp"
#include "vk/update/build_config.hpp"
#include "vk/update/versions.hpp"

namespace vk::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kServiceUnavailable = "Update service not available.";
constexpr std::string_view kServerUnreachable = "Server unreachable.";
constexpr std::string_view kVerificationFailed = "Update verification failed.";

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

UpdateCheckResult error_result(std::string_view text) {
  return UpdateCheckError{std::string(text)};
}

}  // namespace

Json update_check_result_json(const UpdateCheckResult& result) {
  if (std::holds_alternative<UpdateUpToDate>(result)) return Json{{"status", "UpToDate"}};
  if (const auto* error = std::get_if<UpdateCheckError>(&result)) {
    return Json{{"status", "Error"}, {"message", error->message}};
  }
  const auto& a = std::get<UpdateAvailable>(result);
  return Json{{"status", "Available"},          {"version", a.version},
              {"releaseDate", ""},              {"sizeBytes", 0},
              {"currentFingerprint", a.current_fingerprint},
              {"newFingerprint", a.new_fingerprint}};
}

std::expected<update::CheckUpdateResponse, std::string> check_update_call(
    walletnet::HelperExchange& helper, const walletnet::Request& request) {
  auto data = helper.helper_request(request);
  if (!data) return std::unexpected(std::move(data.error()));
  auto response = update::read_check_update_response(*data);
  if (!response) return std::unexpected(std::string("failed to parse net-helper response"));
  return std::move(*response);
}

std::expected<UpdateCheckResult, AppError> run_update_check(AppState& state) {
  // The hardware gate comes before any random byte or request.
  auto tpm = hardware::open_tpm_context();
  if (!tpm) return std::unexpected(AppError::hardware_required("HARDWARE_REQUIRED"));

  std::array<std::uint8_t, 32> random{};
  if (crypto::fill_os_random(random) != 0) return error_result(kServiceUnavailable);
  const std::string nonce = stegoseal::lower_hex(random);
  const std::uint64_t counter = hardware::read_hardware_counter().value_or(0);
  const std::string platform(update::platform_text());
  const std::string challenge = update::build_update_challenge_text(
      counter, update::kAppVersion, platform, kUpdateChannel, nonce);
  auto proof = device_binding_proof(stegoseal::tagged_blake3_hex("check_update", challenge));
  if (!proof) return std::unexpected(std::move(proof.error()));

  const walletnet::Request request{
      walletnet::Action::CheckUpdate,
      walletnet::CheckUpdateRequest{counter, std::move(*proof), std::string(update::kAppVersion),
                                    platform, std::string(kUpdateChannel), nonce}};
  std::expected<update::CheckUpdateResponse, std::string> response;
  {
    auto guard = lock_net_helper_client(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!**guard) return error_result(kServiceUnavailable);
    response = check_update_call(***guard, request);
  }
  if (!response) return error_result(kServerUnreachable);

  const auto verified = update::verify_check_update_envelope(*response, nonce);
  if (!verified) return error_result(kVerificationFailed);

  // The grants stand even when a later step fails.
  state.v14_create_allowed.exchange(verified->v14_create, std::memory_order_seq_cst);
  state.v14_migrate_allowed.exchange(verified->v14_migrate, std::memory_order_seq_cst);
  state.v14_flags_received.exchange(true, std::memory_order_seq_cst);

  std::optional<std::string> version;
  if (verified->update_manifest) version = update::read_manifest_version(*verified->update_manifest);

  if (verified->pending_manifest_seal) {
    const auto manifest = update::verify_update_manifest(*verified->pending_manifest_seal, nonce,
                                                         now_seconds(), std::nullopt);
    if (!manifest) return error_result(kVerificationFailed);
    const auto version_view =
        version ? std::optional<std::string_view>(*version) : std::optional<std::string_view>();
    if (!update::meets_minimum_update_version(version_view)) {
      return error_result(kVerificationFailed);
    }
    VK_TRY(state.authorized_update_size.with(
        [&](auto& size) { size = manifest->artifact_size_bytes; }));
    VK_TRY(
        state.authorized_update_info.with([&](auto& info) { info = verified->update_manifest; }));
    VK_TRY(state.authorized_update_artifact_hash.with(
        [&](auto& hash) { hash = manifest->authorized_binary_hash; }));
  }

  if (verified->update_manifest && verified->update_available && version) {
    UpdateAvailable available;
    available.version = *version;
    if (const auto own = hash_own_executable()) {
      available.current_fingerprint = stegoseal::lower_hex(std::span(own->data(), 4));
    }
    available.new_fingerprint = update::manifest_fingerprint(*verified->update_manifest);
    return available;
  }
  return UpdateUpToDate{};
}

}  // namespace vk::app
