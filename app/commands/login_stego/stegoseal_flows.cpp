#include "login_stego/stegoseal_flows.hpp"

#include <cstring>
#include <functional>

#include "login_stego/signin_trace.hpp"
#include "vk/app/device_binding.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stegoseal/replies.hpp"
#include "vk/stegoseal/requests.hpp"

namespace vk::app {
namespace {

using vk::memory::secure_zero;

std::string b64(std::span<const std::uint8_t> bytes) {
  return codec::base64_encode(bytes);
}

// The call and its one immediate retry with the same request; the failure texts are not kept.
std::optional<walletnet::StegoSealSignedResponse> call_twice(walletnet::HelperExchange& helper,
                                                             const walletnet::Request& request) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = stegoseal::stegoseal_call(helper, request);
    if (reply) return std::move(*reply);
  }
  return std::nullopt;
}

// Sends through the state's helper client, holding its lock for both calls. Nothing: no client
// or both calls failed; the lock routine's error when the lock is poisoned.
std::expected<std::optional<walletnet::StegoSealSignedResponse>, AppError> exchange(
    AppState& state, const walletnet::Request& request) {
  auto guard = lock_net_helper_client(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!**guard) return std::optional<walletnet::StegoSealSignedResponse>{};
  return call_twice(***guard, request);
}

}  // namespace

std::expected<std::string, AppError> new_client_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  if (crypto::fill_os_random(bytes) != 0) {
    return std::unexpected(AppError::internal(std::string(kRandomFailedText)));
  }
  auto text = b64(bytes);
  secure_zero(bytes.data(), bytes.size());
  return text;
}

std::expected<stegoseal::DeviceBinding, AppError> make_device_binding(
    std::string_view label, std::string_view binding_text) {
  auto binding = stegoseal::make_device_binding(label, binding_text);
  if (!binding) {
    if (binding.error().kind == stegoseal::DeviceBindingFailureKind::Sign) {
      return std::unexpected(device_sign_failure_to_app_error(binding.error().sign_failure));
    }
    return std::unexpected(AppError::requires_online_validation());
  }
  return std::move(*binding);
}

// ---- Attempt report -----------------------------------------------------------------------------

std::expected<void, AppError> sign_stegoseal_attempt_token(
    AppState& state, std::span<const std::uint8_t> typed_hash,
    const vk::auth::LoginStegoPayloadV1& payload) {
  if (typed_hash.size() != 32) return {};
  std::array<std::uint8_t, 32> handle{};
  std::string attempt_id;
  {
    auto session = lock_login_stego_v2_session(state);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!**session) return {};
    handle = (**session)->carrier_handle;
    attempt_id = (**session)->attempt_id;
  }
  if (attempt_id.size() < 3 || !attempt_id.starts_with("v3:")) return {};

  const auto open_key = stegoseal::derive_stegoseal_verify_key(payload.real_hash, handle);
  const auto kill_key = payload.kill_verify_key.value_or(open_key);
  const auto message = stegoseal::attempt_message(handle, attempt_id, open_key, kill_key);
  std::array<std::uint8_t, 64> token{};
  {
    const auto attempt_key = stegoseal::derive_stegoseal_attempt_key(
        std::span<const std::uint8_t, 32>(typed_hash.data(), 32), handle);
    token = stegoseal::sign_with_attempt_key(attempt_key, message);
  }  // the attempt key's seed is wiped here

  stegoseal::StegoSealAttemptRequestV3 request{b64(handle),   "",           attempt_id, b64(token),
                                               b64(open_key), b64(kill_key)};
  const std::string text = stegoseal::attempt_v3_binding_text(request);
  auto binding = make_device_binding(stegoseal::kAttemptV3Label, text);
  trace_signin_stage("chip: attempt report signed");
  if (!binding) return std::unexpected(std::move(binding.error()));
  request.device_binding_proof = std::move(binding->proof);

  auto reply = exchange(state, stegoseal::make_request(std::move(request)));
  trace_signin_stage("server: attempt reported");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!*reply) return std::unexpected(AppError::requires_online_validation());
  // The reply is a placeholder of the server's; the report's outcome is never acted upon.
  return {};
}

// ---- Opener -------------------------------------------------------------------------------------

namespace {

using EnvelopeReader =
    std::function<std::expected<SecretBuffer, vk::auth::AuthError>(std::span<const std::uint8_t>)>;

StegoSealUnlockResult unlock_with_reader(AppState& state, const EnvelopeReader& read_envelope,
                                         SecretBuffer candidate_key,
                                         std::vector<KeyDigest>& tried_keys,
                                         std::optional<std::string>& last_failure);

}  // namespace

StegoSealUnlockResult stegoseal_unlock(AppState& state, CarrierKind kind,
                                       const std::filesystem::path& path,
                                       SecretBuffer candidate_key,
                                       std::vector<KeyDigest>& tried_keys,
                                       std::optional<std::string>& last_failure) {
  const EnvelopeReader read = [kind, &path](std::span<const std::uint8_t> key) {
    return vk::auth::extract_login_envelope_from_png(kind != CarrierKind::Png, path, key, 0);
  };
  return unlock_with_reader(state, read, std::move(candidate_key), tried_keys, last_failure);
}

StegoSealUnlockResult stegoseal_unlock(AppState& state, vk::auth::DecodedLoginPicture& picture,
                                       SecretBuffer candidate_key,
                                       std::vector<KeyDigest>& tried_keys,
                                       std::optional<std::string>& last_failure) {
  const EnvelopeReader read = [&picture](std::span<const std::uint8_t> key) {
    return picture.extract(key, 0);
  };
  return unlock_with_reader(state, read, std::move(candidate_key), tried_keys, last_failure);
}

namespace {

StegoSealUnlockResult unlock_with_reader(AppState& state, const EnvelopeReader& read_envelope,
                                         SecretBuffer candidate_key,
                                         std::vector<KeyDigest>& tried_keys,
                                         std::optional<std::string>& last_failure) {
  const KeyDigest digest = crypto::blake3_hash(candidate_key.bytes());
  for (const auto& seen : tried_keys) {
    if (seen == digest) return {};  // candidate_key is wiped as it goes out of scope
  }
  tried_keys.push_back(digest);

  // Every failure below: the key is wiped with its buffer, local secrets with theirs.
  const auto fail = [&]() {
    if (!last_failure || last_failure->empty()) last_failure = std::string(kExtractionFailedText);
    return StegoSealUnlockResult{};
  };

  auto envelope = read_envelope(candidate_key.bytes());
  trace_signin_stage("extraction: real half");
  if (!envelope) return fail();
  auto parsed = vk::auth::parse_login_seal_envelope(envelope->bytes());
  if (!parsed) return fail();
  auto& header = parsed->header;
  const auto& handle = header.envelope_id;
  const std::uint64_t generation = header.envelope_number;

  {
    // A poisoned member is passed over: the envelope's own capability is then used.
    auto pending = state.pending_adopted_carrier.lock();
    if (pending && **pending && (**pending)->carrier_handle == handle) {
      header.wrapped_capability = (**pending)->wrapped_capability;
    }
  }
  if (header.wrapped_capability.empty() || header.wrapped_capability.size() > 4096) return fail();

  vk::hardware::CapabilitySecrets secrets;
  {
    auto backend = vk::hardware::open_checked_tpm_backend();
    if (!backend || !*backend || !(*backend)->usable()) return fail();
    auto opened = (*backend)->unseal_with_tpm_context(header.wrapped_capability);
    trace_signin_stage("chip: capability unsealed");
    if (!opened) return fail();
    auto verified = vk::hardware::verify_carrier_capability(handle, opened->bytes());
    if (!verified) return fail();
    secrets = std::move(*verified);
  }
  vk::base::ScopeExit wipe_secrets([&s = secrets] {
    secure_zero(s.capability_secret.data(), 32);
    secure_zero(s.x25519_secret.data(), 32);
  });

  auto nonce = new_client_nonce();
  if (!nonce) return fail();
  stegoseal::StegoSealUnlockRequest request{b64(handle), generation, "", *nonce};
  const std::string text = stegoseal::unlock_v3_binding_text(request);
  auto binding = make_device_binding(stegoseal::kUnlockV3Label, text);
  trace_signin_stage("chip: unlock request signed");
  if (!binding) return fail();
  request.device_binding_proof = std::move(binding->proof);

  auto reply = exchange(state, stegoseal::make_unlock_v3_request(std::move(request)));
  trace_signin_stage("server: key share answered");
  if (!reply || !*reply) return fail();
  auto verdict = stegoseal::verify_stegoseal_unlock_v3_reply(**reply, *nonce, binding->fingerprint,
                                                             handle, generation);
  if (!verdict || verdict->kind != stegoseal::StegoSealUnlockVerdict::Kind::Active) return fail();

  auto share = crypto::unwrap_stegoseal_generation_share(secrets.x25519_secret, handle, generation,
                                                         verdict->wrapped_share);
  if (!share) return fail();
  vk::base::ScopeExit wipe_share([&s = *share] { secure_zero(s.data(), s.size()); });

  auto payload =
      vk::auth::decode_login_stego_payload(envelope->bytes(), secrets.capability_secret, *share);
  trace_signin_stage("payload opened");
  if (!payload) return fail();

  LoginStegoV2Session session{std::move(header.wrapped_capability),
                              std::move(header.phrase_capability),
                              handle,
                              generation,
                              memory::copy_secret_from_slice(secrets.capability_secret),
                              memory::copy_secret_from_slice(secrets.x25519_secret),
                              memory::copy_secret_from_slice(*share),
                              verdict->attempt_id,
                              false};
  {
    auto member = lock_login_stego_v2_session(state);
    // A poisoned session member: the key did not open the picture, and no failure text is set.
    if (!member) return {};
    **member = std::move(session);
  }
  return {StegoSealUnlockResult::Kind::Opened, std::move(*payload), std::move(candidate_key)};
}

}  // namespace

// ---- Enrolment ----------------------------------------------------------------------------------

std::expected<SecretBuffer, AppError> stegoseal_enroll(
    AppState& state, std::span<const std::uint8_t, 32> carrier_handle,
    const vk::hardware::CreatedCarrierCapability& capability,
    std::span<const std::uint8_t, 32> real_hash, std::span<const std::uint8_t, 32> kill_secret) {
  auto nonce = new_client_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const std::string handle_b64 = b64(carrier_handle);
  const std::string encryption_key_b64 = b64(capability.secrets.x25519_public);
  auto idempotency_key = new_client_nonce();
  if (!idempotency_key) return std::unexpected(std::move(idempotency_key.error()));
  const auto open_key = stegoseal::derive_stegoseal_verify_key(real_hash, carrier_handle);
  const auto kill_key = stegoseal::derive_stegoseal_verify_key(kill_secret, carrier_handle);

  stegoseal::StegoSealEnrollRequest request{
      handle_b64, encryption_key_b64, "", *nonce, *idempotency_key, b64(open_key), b64(kill_key)};
  const std::string text = stegoseal::enroll_binding_text(request);
  auto binding = make_device_binding(stegoseal::kEnrollLabel, text);
  if (!binding) return std::unexpected(std::move(binding.error()));
  request.device_binding_proof = std::move(binding->proof);

  auto reply = exchange(state, stegoseal::make_request(std::move(request)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!*reply) return std::unexpected(AppError::requires_online_validation());
  auto wrapped = stegoseal::verify_stegoseal_enroll_reply(**reply, *nonce, binding->fingerprint,
                                                          carrier_handle);
  if (!wrapped) return std::unexpected(AppError::requires_online_validation());
  auto share = crypto::unwrap_stegoseal_generation_share(capability.secrets.x25519_secret,
                                                         carrier_handle, 0, *wrapped);
  if (!share) return std::unexpected(AppError::requires_online_validation());
  auto out = memory::copy_secret_from_slice(*share);
  secure_zero(share->data(), share->size());
  return out;
}

}  // namespace vk::app
