// The primary trust root of a login picture and the completion of a carrier adoption at login.
#include <limits>

#include "login_stego/login_unlock.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using vk::auth::LoginStegoPayloadV1;

constexpr std::string_view kPlatformHsm = "platform_hsm";
constexpr std::string_view kExternalUsbKey = "external_usb_key";

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::uint8_t ascii_lower(std::uint8_t c) noexcept {
  // Without a branch on the byte: adds 0x20 exactly to 'A'..'Z'.
  const unsigned upper = static_cast<unsigned>((static_cast<unsigned>(c) - 'A') <= 25u);
  return static_cast<std::uint8_t>(c | (upper << 5));
}

// Step 4 of the adoption: an enforced platform trust root moves to this machine (new binding
// id, the chip's counter, no lockout, no failures); an id of this machine already stays.
std::expected<void, AppError> rebind_platform_trust_root(LoginStegoPayloadV1& payload) {
  if (!payload.primary_trust_root_enforced || !payload.primary_trust_root_kind ||
      payload.primary_trust_root_kind->view() != kPlatformHsm) {
    return {};
  }
  auto id = platform_trust_root_binding_id();
  if (!id) return std::unexpected(std::move(id.error()));
  if (payload.primary_trust_root_binding_id &&
      trust_root_ids_equal(payload.primary_trust_root_binding_id->view(), *id)) {
    return {};
  }
  payload.primary_trust_root_binding_id = vk::auth::SecretText(*id);
  auto counter = read_hardware_counter_ensured();
  if (!counter) {
    return std::unexpected(AppError::hardware_required("Hardware counter unavailable."));
  }
  payload.hardware_counter_at_success = *counter;
  payload.lockout_until.reset();
  payload.total_failed_attempts = 0;
  return {};
}

}  // namespace

std::expected<StateMember<std::optional<PendingAdoptedCarrier>>::Guard, AppError>
lock_pending_adopted_carrier(AppState& state) {
  return state.pending_adopted_carrier.lock();
}

void apply_adopted_carrier_material(LoginStegoPayloadV1& payload,
                                    const PendingAdoptedCarrier& material) {
  payload.login_backup_seed_wrapped = material.login_backup_seed_wrapped;
  payload.login_move_qr_factor_wrapped = material.login_move_qr_factor_wrapped;
  payload.vault_rescue_slots_wrapped = material.vault_rescue_slots_wrapped;
}

namespace {

// The pending adoption's material when it belongs to the picture just opened.
std::expected<std::optional<PendingAdoptedCarrier>, AppError> pending_adoption_of_session(
    AppState& state) {
  auto pending = lock_pending_adopted_carrier(state);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto session = lock_login_stego_v2_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  if (**pending && **session && (**pending)->carrier_handle == (**session)->carrier_handle) {
    return std::optional<PendingAdoptedCarrier>(***pending);
  }
  return std::optional<PendingAdoptedCarrier>{};
}

std::expected<LoginStegoPayloadV1, AppError> adopted_copy(const LoginStegoPayloadV1& payload,
                                                          const PendingAdoptedCarrier& material) {
  LoginStegoPayloadV1 changed = clone_login_stego_payload(payload);
  apply_adopted_carrier_material(changed, material);
  // The rebind applies with a duress verifier too: without it the moved picture would fail the
  // trust-root check on this machine for ever, since the adoption never completes then.
  VK_TRY(rebind_platform_trust_root(changed));
  if (changed.state_generation != std::numeric_limits<std::uint64_t>::max()) {
    ++changed.state_generation;
  }
  return changed;
}

}  // namespace

std::expected<LoginStegoPayloadV1, AppError> payload_as_adopted(AppState& state,
                                                                const LoginStegoPayloadV1& payload) {
  auto material = pending_adoption_of_session(state);
  if (!material) return std::unexpected(std::move(material.error()));
  if (!*material) return clone_login_stego_payload(payload);
  return adopted_copy(payload, **material);
}

std::expected<LoginStegoPayloadV1, AppError> complete_carrier_adoption_at_login(
    AppState& state, CarrierKind kind, const fs::path& path, ByteView key,
    LoginStegoPayloadV1 payload) {
  auto material = pending_adoption_of_session(state);
  if (!material) return std::unexpected(std::move(material.error()));
  if (!*material) return payload;
  auto changed = adopted_copy(payload, **material);
  if (!changed) return changed;
  // A duress verifier: the changed payload serves the session, the picture is not rewritten here
  // and the adoption stays pending.
  if (changed->duress) return changed;
  return rewrite_carrier_after_adoption(state, kind, path, key, std::move(*changed));
}

std::expected<LoginStegoPayloadV1, AppError> rewrite_carrier_after_adoption(
    AppState& state, CarrierKind kind, const fs::path& path, ByteView key,
    LoginStegoPayloadV1 payload) {
  auto encoded = vk::auth::encode_login_stego_payload(payload);
  if (!encoded) return std::unexpected(AppError::internal("Trust-root rebind serialize failed"));
  auto written = write_login_carrier(state, path, kind, key, std::move(*encoded));
  if (!written) return std::unexpected(std::move(written.error()));

  SecretBuffer capability;
  SecretBuffer share;
  {
    auto session = lock_login_stego_v2_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!**session) return std::unexpected(AppError::internal("StegoSeal v2 session unavailable"));
    if ((**session)->capability_secret.size() != 32) {
      return std::unexpected(AppError::internal("StegoSeal capability invalid"));
    }
    if ((**session)->server_share.size() != 32) {
      return std::unexpected(AppError::internal("StegoSeal share invalid"));
    }
    capability = vk::memory::copy_secret_from_slice((**session)->capability_secret.bytes());
    share = vk::memory::copy_secret_from_slice((**session)->server_share.bytes());
  }
  auto envelope = vk::auth::extract_login_envelope_from_png(kind != CarrierKind::Png, path, key, 0);
  if (!envelope) {
    return std::unexpected(
        AppError::internal("Trust-root rebind verify failed: " + envelope.error().diagnostic()));
  }
  auto read_back = vk::auth::decode_login_stego_payload(
      envelope->bytes(), std::span<const std::uint8_t, 32>(capability.data(), 32),
      std::span<const std::uint8_t, 32>(share.data(), 32));
  if (!read_back) {
    return std::unexpected(
        AppError::internal("Trust-root rebind verify failed: " + read_back.error().diagnostic()));
  }
  if (!(*read_back == payload)) {
    return std::unexpected(AppError::internal("Trust-root rebind round-trip mismatch"));
  }
  {
    auto pending = lock_pending_adopted_carrier(state);
    if (!pending) return std::unexpected(std::move(pending.error()));
    pending->get().reset();
  }
  return payload;
}

std::expected<void, AppError> check_primary_trust_root_kind(std::string_view kind) {
  if (kind == kExternalUsbKey) {
    return std::unexpected(AppError::validation(
        "A USB key is an additional login-protection factor, not a primary trust root. Please "
        "choose TPM/Secure Enclave as the trust anchor."));
  }
  if (kind != kPlatformHsm)
    return std::unexpected(AppError::validation("Unknown primary trust root."));
  auto context = vk::hardware::open_tpm_context();
  if (!context) {
    return std::unexpected(
        AppError::validation("Selected TPM/Secure Enclave trust root is not available."));
  }
  return {};  // the handle is released here
}

std::expected<std::string, AppError> platform_trust_root_binding_id() {
  auto seed = carrier_services().hardware_seed();
  if (!seed) {
    return std::unexpected(
        AppError::internal("Platform trust-root key derivation failed: " + seed.error()));
  }
  auto derived = vk::crypto::blake3_derive_key(seed->bytes(), kTrustRootBindingContext);
  if (!derived) {
    return std::unexpected(
        AppError::internal("Platform trust-root key derivation failed: key derivation failed"));
  }
  return lower_hex(derived->bytes());
}

std::expected<std::string, AppError> derive_trust_root_binding_id(std::string_view kind) {
  if (kind == kPlatformHsm) return platform_trust_root_binding_id();
  return std::unexpected(AppError::validation("Unknown primary trust root."));
}

bool trust_root_ids_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned>(ascii_lower(static_cast<std::uint8_t>(a[i])) ^
                                  ascii_lower(static_cast<std::uint8_t>(b[i])));
  }
  const std::array<std::uint8_t, 1> x{static_cast<std::uint8_t>(diff != 0)};
  const std::array<std::uint8_t, 1> zero{0};
  return constant_time_equal(x, zero);
}

std::expected<void, AppError> verify_primary_trust_root(const LoginStegoPayloadV1& payload) {
  if (!payload.primary_trust_root_kind) return {};
  const std::string kind(payload.primary_trust_root_kind->view());
  VK_TRY(check_primary_trust_root_kind(kind));
  if (!payload.primary_trust_root_enforced) return {};
  if (!payload.primary_trust_root_binding_id) {
    return std::unexpected(
        AppError::validation("Primary trust root is enforced but stored without a binding ID."));
  }
  auto id = derive_trust_root_binding_id(kind);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!trust_root_ids_equal(payload.primary_trust_root_binding_id->view(), *id)) {
    return std::unexpected(
        AppError::validation("Primary trust-root binding does not match this device/key."));
  }
  return {};
}

}  // namespace vk::app
