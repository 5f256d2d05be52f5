// The first step of signing in with the login picture: open the picture with a key this machine
// holds and the server's key share, check the typed text against the payload's verifiers and
// leave a pending attempt for the second step.
#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include "services/sign_in/login_steps.hpp"
#include "login_stego/login_creation.hpp"
#include "login_stego/login_unlock.hpp"
#include "services/sign_in/login_attempt.hpp"
#include "login_stego/signin_trace.hpp"
#include "login_stego/stegoseal_flows.hpp"
#include "vk/app/kill_code.hpp"
#include "vk/app/login_throttle.hpp"
#include "vk/app/pin_lockout.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/argon2id_memory.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/position_keys.hpp"

namespace vk::app {
namespace {

// The costs of the login picture last opened here: the next attempt's derivation memory is made
// ready for them; before the first, for the costs this computer gives its pictures.
std::mutex g_expected_costs_mutex;
std::optional<vk::crypto::Argon2idParams> g_expected_costs;

vk::crypto::Argon2idParams expected_derivation_costs() {
  std::lock_guard lock(g_expected_costs_mutex);
  return g_expected_costs.value_or(login_picture_argon2_params());
}

void remember_derivation_costs(const vk::crypto::Argon2idParams& params) {
  std::lock_guard lock(g_expected_costs_mutex);
  g_expected_costs = params;
}

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vk::auth::LoginStegoPayloadV1;

constexpr std::string_view kCarrierPathLabel = "carrier_path";
constexpr std::string_view kTamperText = "Security alert: tampering detected. Recovery required.";

// Heavy work (Argon2id, the picture, server round trips, the throttle's wait) runs on the
// blocking pool; the command's worker waits for it.
template <typename F>
auto run_blocking(F&& fn) {
  return shared_runtime().spawn_blocking(std::forward<F>(fn)).get();
}

// Work started on the blocking pool beside the command's own: waited for when it is taken, and
// in any case before the command's locals it refers to go away.
template <typename T>
class BesideWork {
 public:
  template <typename F>
  explicit BesideWork(F&& fn) : future_(shared_runtime().spawn_blocking(std::forward<F>(fn))) {}
  BesideWork(const BesideWork&) = delete;
  BesideWork& operator=(const BesideWork&) = delete;
  ~BesideWork() {
    if (future_.valid()) future_.wait();
  }
  T take() { return future_.get(); }

 private:
  std::future<T> future_;
};

std::string crypto_error_debug(const vk::crypto::CryptoError& error) {
  static constexpr std::string_view kNames[] = {
      "EncryptionFailed",  "DecryptionFailed",    "InvalidKeyLength", "InvalidNonceLength",
      "InvalidCiphertext", "KeyDerivationFailed", "MemoryError",      "RandomFailed",
      "SignatureInvalid",  "InvalidSignature",    "PostQuantumError", "UnsupportedAlgorithm",
      "InvalidMnemonic",   "InvalidRecoveryKey",  "InvalidData",      "UnsupportedVersion",
      "WeakPassword",      "RecoveryModeMismatch"};
  const auto index = static_cast<std::size_t>(error.kind);
  std::string out(index < std::size(kNames) ? kNames[index] : "Unknown");
  using vk::crypto::CryptoErrorKind;
  if (error.kind == CryptoErrorKind::InvalidKeyLength ||
      error.kind == CryptoErrorKind::InvalidNonceLength) {
    out += " { expected: " + std::to_string(error.expected) +
           ", got: " + std::to_string(error.got) + " }";
  } else if (!error.detail.empty()) {
    out += "(\"" + error.detail + "\")";
  }
  return out;
}

// The canonical path of an existing picture as text.
std::expected<std::string, AppError> canonical_carrier_path(std::string_view path) {
  return check_user_file_path_text(path, kCarrierPathLabel, UserPathMode::Read);
}

std::expected<void, AppError> store_session_record(AppState& state, const std::string& path) {
  LoginSession record;
  record.path = vk::memory::SecretString(path);
  record.started_at = state_unix_seconds(state);
  record.hardware_key_used = false;
  auto session = lock_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  **session = std::move(record);
  return {};
}

template <typename T>
std::expected<void, AppError> set_member(StateMember<T>& member, T value) {
  auto guard = member.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  **guard = std::move(value);
  return {};
}

// Rollback guard of the sign-in: a picture whose counter at success lies above the chip's
// (`current`, as read during this attempt) is an older copy put back. An unreadable counter skips
// the check.
std::expected<void, AppError> check_picture_counter(
    AppState& state, const LoginStegoPayloadV1& payload,
    const vk::hardware::HwResult<std::uint64_t>& current) {
  if (current) {
    const std::uint64_t stored = payload.hardware_counter_at_success.value_or(0);
    if (stored > *current) {
      VK_TRY(set_member(state.manipulation_permanent, true));
      {
        auto audit = state.security_audit.lock();
        if (!audit) return std::unexpected(std::move(audit.error()));
        **audit = SecurityAuditRecord{*current, stored, 0, true};
      }
      lock_and_wipe(state);
      return std::unexpected(AppError::internal(std::string(kTamperText)));
    }
  }
  if (payload.lockout_until) {
    const std::uint64_t now = state_unix_seconds(state);
    if (*payload.lockout_until > now) {
      return std::unexpected(AppError::validation(
          "Locked for " + std::to_string(*payload.lockout_until - now) + " more seconds."));
    }
  }
  return {};
}

}  // namespace

// ---- Shared steps ------------------------------------------------------------------------------

std::expected<std::string, AppError> new_login_attempt_id() {
  std::array<std::uint8_t, 32> bytes{};
  if (const int err = vk::crypto::fill_os_random(bytes); err != 0) {
    return std::unexpected(
        AppError::internal("RNG for auth attempt failed: " + std::string(std::strerror(err))));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(64);
  for (auto b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0xF]);
  }
  vk::memory::secure_zero(bytes.data(), bytes.size());
  return id;
}

bool verifier_matches(std::span<const std::uint8_t> derived,
                      std::span<const std::uint8_t, 32> stored) noexcept {
  if (derived.size() != 32) return false;
  return constant_time_equal(derived, stored);
}

void reset_hardware_login_state(AppState& state, bool clear_seal_secret) {
  {
    auto confirmed = state.hardware_login_confirmed.lock_ignoring_poison();
    if (!state.hardware_login_confirmed.poisoned()) *confirmed = false;
  }
  if (clear_seal_secret) {
    // A secret is wiped even through a poisoned lock.
    auto secret = state.login_stego_seal_secret.lock_recovering_poison();
    secret->reset();
  }
}

LoginStegoPayloadV1 decoy_session_payload(const LoginStegoPayloadV1& real) {
  LoginStegoPayloadV1 copy;
  copy.fido2_credentials = real.fido2_credentials;
  copy.login_stego_sealed = real.login_stego_sealed;
  copy.sealed_entries = real.sealed_entries;
  copy.primary_trust_root_kind = real.primary_trust_root_kind;
  copy.strict_host_matching = real.strict_host_matching;
  copy.argon2 = real.argon2;
  copy.real_salt = real.real_salt;
  copy.duress = real.duress;
  return copy;
}

// ---- Opening the picture -----------------------------------------------------------------------

std::expected<OpenedLoginCarrier, AppError> open_login_carrier_with_known_keys(
    AppState& state, CarrierKind kind, const fs::path& path) {
  std::vector<KeyDigest> tried;
  std::optional<std::string> last_failure;
  auto cached = get_cached_login_stego_key(state);
  // A list that cannot be read only means fewer candidates.
  auto positions = vk::hardware::load_carrier_position_keys();
  trace_signin_stage("chip: position keys read");
  // The picture is decoded once; every candidate is then tried on the decoded pixels. Traced
  // while it decodes: the real half's order under the first candidate, and the decoy half's
  // under this machine's first position key (the key a picture made here opens with, whose decoy
  // half the sign-in reads next), or under the first candidate when there is none. A picture
  // that does not decode goes the file's way, which fails for every key with the same texts.
  std::shared_ptr<vk::auth::DecodedLoginPicture> picture;
  if (cached && kind == CarrierKind::Png) {
    std::span<const std::uint8_t> decoy_key = *cached;
    if (positions && !positions->empty() &&
        positions->front().size() == vk::hardware::kPositionKeySize) {
      decoy_key = positions->front().bytes();
    }
    if (auto decoded = vk::auth::DecodedLoginPicture::open(path, *cached, decoy_key,
                                                           vk::auth::kLoginEnvelopeMinLength + 8)) {
      picture = std::make_shared<vk::auth::DecodedLoginPicture>(std::move(*decoded));
    }
    trace_signin_stage("extraction: picture decoded");
  }
  const auto attempt = [&](std::span<const std::uint8_t> key) -> std::optional<OpenedLoginCarrier> {
    auto candidate = vk::memory::copy_secret_from_slice(key);
    auto result =
        picture ? stegoseal_unlock(state, *picture, std::move(candidate), tried, last_failure)
                : stegoseal_unlock(state, kind, path, std::move(candidate), tried, last_failure);
    if (result.kind != StegoSealUnlockResult::Kind::Opened || !result.payload) return std::nullopt;
    return OpenedLoginCarrier{std::move(*result.payload), std::move(result.key), picture};
  };

  if (cached) {
    if (auto opened = attempt(*cached)) return std::move(*opened);
  }
  if (positions) {
    for (const auto& key : *positions) {
      if (key.size() != vk::hardware::kPositionKeySize) continue;
      if (auto opened = attempt(key.bytes())) return std::move(*opened);
    }
  }
  auto seed = load_login_stego_hw_seed();
  trace_signin_stage("chip: seed read");
  if (!seed) return std::unexpected(std::move(seed.error()));
  if (auto opened = attempt(*seed)) return std::move(*opened);
  return std::unexpected(AppError::internal(
      "Extract failed: " +
      (last_failure && !last_failure->empty() ? *last_failure : std::string("unknown"))));
}

std::optional<vk::auth::StegoEntryList> load_decoy_entries(AppState& state, CarrierKind kind,
                                                           const fs::path& path) {
  return load_decoy_entries(state, kind, path, nullptr);
}

std::optional<vk::auth::StegoEntryList> load_decoy_entries(AppState& state, CarrierKind kind,
                                                           const fs::path& path,
                                                           vk::auth::DecodedLoginPicture* picture) {
  auto key = get_cached_login_stego_key(state);
  if (!key) return std::nullopt;
  auto envelope = picture != nullptr ? picture->extract(*key, 1)
                                     : vk::auth::extract_login_envelope_from_png(
                                           kind != CarrierKind::Png, path, *key, 1);
  if (!envelope) return std::nullopt;  // the envelope's buffer wipes itself
  SecretBuffer capability;
  SecretBuffer share;
  {
    auto session = lock_login_stego_v2_session(state);
    if (!session || !**session) return std::nullopt;
    if ((**session)->capability_secret.size() != 32 || (**session)->server_share.size() != 32) {
      return std::nullopt;
    }
    capability = vk::memory::copy_secret_from_slice((**session)->capability_secret.bytes());
    share = vk::memory::copy_secret_from_slice((**session)->server_share.bytes());
  }
  auto decoy = vk::auth::decode_decoy_payload(
      envelope->bytes(), std::span<const std::uint8_t, 32>(capability.data(), 32),
      std::span<const std::uint8_t, 32>(share.data(), 32));
  if (!decoy) return std::nullopt;
  return std::move(decoy->entries);
}

// ---- The step ----------------------------------------------------------------------------------

std::expected<json, AppError> prepare_login_stego_auth(AppState& state,
                                                       std::string_view carrier_path,
                                                       SecretBuffer password) {
  trace_signin_stage("prepare started");
  VK_TRY(ensure_ark_unlocked(state));
  VK_TRY(run_blocking([&state] { return wait_for_login_throttle(state); }));
  auto operation = lock_login_stego_carrier_operation(state);
  if (!operation) return std::unexpected(std::move(operation.error()));
  VK_TRY(set_member(state.pending_login_auth_attempt_id, std::optional<std::string>{}));

  auto canonical = canonical_carrier_path(carrier_path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto kind = require_png_carrier_path(*canonical);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const fs::path path(*canonical);
  // The derivation's memory is mapped and faulted in while the picture is opened: a fresh region
  // of gigabytes in huge pages can take the kernel seconds to find, which the derivation would
  // otherwise wait for. A picture of other costs than expected gets a region of its own; the
  // derivation wipes and unmaps it either way, and a failed attempt unmaps it unused.
  vk::crypto::argon2::Memory memory =
      vk::crypto::prepare_argon2id_memory(expected_derivation_costs());
  {
    auto seed = load_login_stego_hw_seed();
    trace_signin_stage("chip: seed read");
    if (!seed) return std::unexpected(std::move(seed.error()));
    VK_TRY(cache_login_stego_key(state, *seed));
  }

  // The chip's counter, which the rollback check below compares with the picture's, is read while
  // the picture is opened: the read needs nothing the opening gives, and nothing can move the
  // counter meanwhile (a wrong PIN is recorded under the carrier lock this attempt holds).
  BesideWork<vk::hardware::HwResult<std::uint64_t>> counter_reading([] {
    auto counter = read_hardware_counter_ensured();
    trace_signin_stage("chip: counter read");
    return counter;
  });
  auto opened = run_blocking(
      [&state, &kind, &path] { return open_login_carrier_with_known_keys(state, *kind, path); });
  const auto counter = counter_reading.take();
  if (!opened) return std::unexpected(std::move(opened.error()));
  VK_TRY(cache_login_stego_key(state, opened->key.bytes()));
  LoginStegoPayloadV1 payload = std::move(opened->payload);

  // A running lockout, a picture put back from an older copy and a picture bound to another
  // device's trust root refuse before the typed text is looked at: the same answer, and no key
  // derivation, for the real, the duress and a wrong password, so that neither the answer nor its
  // time tells which password opens the decoy, and the decoy never opens where the vault would
  // not. The checks read the payload as a pending adoption of this picture will leave it (a moved
  // picture carries the other computer's counter and binding until then).
  {
    auto guarded = payload_as_adopted(state, payload);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    VK_TRY(check_picture_counter(state, *guarded, counter));
    VK_TRY(verify_primary_trust_root(*guarded));
    trace_signin_stage("trust root checked");
  }

  // Every check below runs on every attempt, whatever the ones before gave.
  auto kill = kill_code_matches(state, password.bytes());
  if (!kill) return std::unexpected(std::move(kill.error()));
  // The decoy half is read while the password is derived: both branches of a match need it, it
  // depends on nothing the derivation gives, and it is read for every attempt, so that neither
  // the answer nor its time depends on which password was typed. A wrong password drops it.
  BesideWork<std::optional<vk::auth::StegoEntryList>> decoy_reading(
      [&state, &kind, &path, &opened] {
        return load_decoy_entries(state, *kind, path, opened->picture.get());
      });
  const vk::crypto::Argon2idParams params{32, payload.argon2.memory_kib, payload.argon2.iterations,
                                          payload.argon2.parallelism};
  remember_derivation_costs(params);
  trace_signin_stage("derivation: password started");
  auto derived = run_blocking([&password, &payload, &params, &memory] {
    return vk::crypto::argon2id_derive(password.bytes(), payload.real_salt, params,
                                       std::move(memory));
  });
  trace_signin_stage("derivation: password done");
  { SecretBuffer wiped = std::move(password); }
  std::optional<vk::auth::StegoEntryList> decoy_entries = decoy_reading.take();
  trace_signin_stage("extraction: decoy half");
  opened->picture.reset();
  if (!derived) {
    return std::unexpected(
        AppError::crypto("Argon2 failed: " + crypto_error_debug(derived.error())));
  }
  const bool duress_match =
      payload.duress.has_value() && verifier_matches(derived->bytes(), payload.duress->hash);
  const bool real_match = constant_time_equal(derived->bytes(), payload.real_hash);

  // The server counts every attempt that reached the password check; its answer changes nothing.
  (void)run_blocking([&state, &derived, &payload] {
    return sign_stegoseal_attempt_token(state, derived->bytes(), payload);
  });
  { SecretBuffer wiped = std::move(*derived); }

  if (*kill || (!duress_match && !real_match)) {
    return std::unexpected(record_failed_login_attempt(state));
  }
  (void)reset_login_throttle(state);

  const bool hardware_required = is_hardware_sealed(payload);
  json out = json::object();
  if (duress_match) {
    VK_TRY(set_member(state.login_stego_payload,
                      std::optional<LoginStegoPayloadV1>(decoy_session_payload(payload))));
    { LoginStegoPayloadV1 dropped = std::move(payload); }
    VK_TRY(set_member(state.session_entry_store, std::optional<SessionEntryStore>{}));
    VK_TRY(set_member(state.is_decoy_session, true));
    // A decoy half that cannot be read shows as an empty decoy vault; a decoy session never
    // writes the picture, so nothing is lost by it.
    if (!decoy_entries) decoy_entries.emplace();
    VK_TRY(set_member(state.decoy_entries, std::move(decoy_entries)));
    VK_TRY(set_member(state.decoy_unseal_padding_done, false));
    reset_hardware_login_state(state, true);
    VK_TRY(store_session_record(state, *canonical));
    release_carrier_pin(state);
    VK_TRY(set_member(state.is_unlocked, false));
    auto id = new_login_attempt_id();
    if (!id) return std::unexpected(std::move(id.error()));
    VK_TRY(set_member(state.pending_login_auth_attempt_id, std::optional<std::string>(*id)));
    out["authAttemptId"] = *id;
    out["mobileRequired"] = false;
    out["hardwareRequired"] = hardware_required;
    out["primaryTrustRootKind"] = nullptr;
    out["hasRecovery"] = false;
    out["vaultCount"] = 0;
    out["isDecoyMode"] = true;
    return out;
  }

  // The decoy vault's entries stay in memory through a real session too, so that every save
  // re-seals them into the picture's decoy envelope instead of an empty list. A decoy half that
  // cannot be read leaves none here: the saves then keep that half of the picture as it is.
  VK_TRY(set_member(state.decoy_entries, std::move(decoy_entries)));
  auto adopted = run_blocking([&state, &kind, &path, &opened, &payload] {
    return complete_carrier_adoption_at_login(state, *kind, path, opened->key.bytes(),
                                              std::move(payload));
  });
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  VK_TRY(verify_primary_trust_root(*adopted));
  trace_signin_stage("adoption and trust root checked");

  out["authAttemptId"] = nullptr;  // filled below, first in the answer
  out["mobileRequired"] = false;
  out["hardwareRequired"] = is_hardware_sealed(*adopted);
  out["primaryTrustRootKind"] = adopted->primary_trust_root_kind
                                    ? json(std::string(adopted->primary_trust_root_kind->view()))
                                    : json(nullptr);
  out["hasRecovery"] = adopted->recovery_hash.has_value();
  out["vaultCount"] = adopted->registry.size();
  out["isDecoyMode"] = false;

  VK_TRY(set_member(state.login_stego_payload,
                    std::optional<LoginStegoPayloadV1>(std::move(*adopted))));
  VK_TRY(set_member(state.session_entry_store, std::optional<SessionEntryStore>{}));
  VK_TRY(set_member(state.is_decoy_session, false));
  reset_hardware_login_state(state, true);
  VK_TRY(store_session_record(state, *canonical));
  release_carrier_pin(state);
  VK_TRY(set_member(state.is_unlocked, false));
  auto id = new_login_attempt_id();
  if (!id) return std::unexpected(std::move(id.error()));
  VK_TRY(set_member(state.pending_login_auth_attempt_id, std::optional<std::string>(*id)));
  out["authAttemptId"] = *id;
  trace_signin_stage("prepare answered");
  return out;
}

}  // namespace vk::app
