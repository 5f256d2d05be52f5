// Moving a login picture to this computer: the picture, the twelve words and the QR factor text
// (or a login backup) give back the carrier's capability, the server rebinds the carrier to this
// computer's device key, and the material is sealed and wrapped for this computer. The next sign-in
// with the picture finishes the move.
#include "login_stego/carrier_adoption.hpp"

#include <algorithm>

#include "login_stego/login_unlock.hpp"
#include "login_stego/stegoseal_flows.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/rescue_slots.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/stegoseal/replies.hpp"
#include "vk/stegoseal/requests.hpp"

namespace vk::app {

namespace {

using vk::crypto::as_bytes;
using vk::crypto::format_crypto_error;
using vk::memory::secure_zero;
using vk::memory::SecretBuffer;

AppError mismatch() { return AppError::validation(std::string(kMoveMismatchText)); }

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<vk::auth::BackupPayloadV1> open_backup(std::span<const std::uint8_t> backup,
                                                     std::span<const std::uint8_t, 16> entropy) {
  auto bundle = unwrap_recovery_bundle(backup);
  if (!bundle) return std::nullopt;
  auto payload = vk::auth::open_backup_payload_with_master_phrase(*bundle, entropy);
  std::fill(bundle->begin(), bundle->end(), std::uint8_t{0});
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// The one exchange of a rebind round trip: REQUIRES_ONLINE without a client or after two failed
// calls; the lock routine's error for a poisoned lock.
std::expected<walletnet::StegoSealSignedResponse, AppError> rebind_exchange(
    AppState& state, const walletnet::Request& request) {
  auto guard = lock_net_helper_client(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!**guard) return std::unexpected(AppError::requires_online_validation());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = stegoseal::stegoseal_call(***guard, request);
    if (reply) return std::move(*reply);
  }
  return std::unexpected(AppError::requires_online_validation());
}

}  // namespace

// ---- Reading a login backup --------------------------------------------------------------------

std::optional<vk::auth::CarrierMoveMaterialV1> read_carrier_move_from_backup(
    std::span<const std::uint8_t> backup, std::span<const std::uint8_t, 16> entropy) {
  auto payload = open_backup(backup, entropy);
  if (!payload) return std::nullopt;
  std::optional<vk::auth::CarrierMoveMaterialV1> material = payload->carrier_move;
  vk::auth::zeroize_carrier_move_material(payload->carrier_move);
  vk::auth::zeroize_vault_rescue_slots(payload->vault_rescues);
  return material;
}

std::optional<vk::auth::VaultRescueSlotsV1> read_vault_rescue_slots_from_backup(
    std::span<const std::uint8_t> backup, std::span<const std::uint8_t, 16> entropy) {
  auto payload = open_backup(backup, entropy);
  if (!payload) return std::nullopt;
  std::optional<vk::auth::VaultRescueSlotsV1> slots;
  if (payload->vault_rescues &&
      payload->vault_rescues->slots.size() == vk::auth::kVaultRescueSlotsBytes) {
    slots = payload->vault_rescues;
  }
  vk::auth::zeroize_carrier_move_material(payload->carrier_move);
  vk::auth::zeroize_vault_rescue_slots(payload->vault_rescues);
  return slots;
}

// ---- Wrapping for this computer ----------------------------------------------------------------

std::expected<AdoptionWraps, AppError> wrap_adoption_material(
    std::span<const std::uint8_t, 16> entropy, std::span<const std::uint8_t, 32> qr_factor,
    const std::optional<vk::auth::VaultRescueSlotsV1>& rescue_slots) {
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(make_device_anchor_error(seed.error()));
  auto kek = vk::crypto::hkdf_sha256(seed->bytes(), {}, as_bytes(kBackupSeedKekInfo), 32);
  if (!kek) {
    return std::unexpected(
        AppError::crypto("Seed wrap key derivation failed: " + format_crypto_error(kek.error())));
  }
  AdoptionWraps out;
  auto seed_wrap =
      vk::crypto::chacha20poly1305_seal(kek->bytes(), entropy, as_bytes(kBackupSeedWrapAad));
  if (!seed_wrap) {
    return std::unexpected(
        AppError::crypto("Seed wrap failed: " + format_crypto_error(seed_wrap.error())));
  }
  out.login_backup_seed_wrapped = std::move(*seed_wrap);
  auto qr_wrap =
      vk::crypto::chacha20poly1305_seal(kek->bytes(), qr_factor, as_bytes(kMoveQrFactorWrapAad));
  if (!qr_wrap) return std::unexpected(make_qr_factor_wrap_error(qr_wrap.error()));
  out.login_move_qr_factor_wrapped = std::move(*qr_wrap);
  if (rescue_slots) {
    auto parsed = vk::crypto::parse_vault_rescue_slots(
        std::span<const std::uint8_t>(rescue_slots->slots.data(), rescue_slots->slots.size()));
    if (!parsed) {
      return std::unexpected(AppError::crypto("Vault rescue slots wrap failed: " +
                                              format_crypto_error(parsed.error())));
    }
    auto encoded = vk::crypto::encode_vault_rescue_slots(*parsed);
    vk::crypto::wipe_vault_rescue_slots(*parsed);
    auto wrapped = vk::crypto::wrap_vault_rescue_slots(encoded, kek->bytes());
    secure_zero(encoded.data(), encoded.size());
    if (!wrapped) {
      return std::unexpected(AppError::crypto("Vault rescue slots wrap failed: " +
                                              format_crypto_error(wrapped.error())));
    }
    out.vault_rescue_slots_wrapped = std::move(*wrapped);
  }
  return out;
}

// ---- Rebind ------------------------------------------------------------------------------------

std::expected<void, AppError> stegoseal_rebind(AppState& state,
                                               std::span<const std::uint8_t, 32> carrier_handle,
                                               std::span<const std::uint8_t, 32> x25519_secret) {
  const std::string handle_b64 = vk::codec::base64_encode(carrier_handle);
  auto nonce = new_client_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));

  // Challenge round trip.
  stegoseal::StegoSealRebindChallengeRequest challenge{handle_b64, {}, *nonce};
  std::string text = "[";
  stegoseal::append_binding_text_string(text, "rebind-challenge");
  stegoseal::append_binding_text_string(text, challenge.carrier_handle_b64);
  stegoseal::append_binding_text_string(text, challenge.client_nonce);
  text += "]";
  auto first = make_device_binding(stegoseal::kRebindChallengeLabel, text);
  if (!first) return std::unexpected(std::move(first.error()));
  challenge.device_binding_proof = std::move(first->proof);
  const std::string fingerprint = std::move(first->fingerprint);

  auto reply = rebind_exchange(state, stegoseal::make_request(std::move(challenge)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto verdict =
      stegoseal::verify_stegoseal_rebind_reply(*reply, *nonce, fingerprint, carrier_handle);
  if (!verdict) return std::unexpected(AppError::requires_online_validation());
  if (verdict->kind == stegoseal::StegoSealRebindVerdict::Kind::Refused) {
    return std::unexpected(AppError::validation(std::string(kRebindRefusedText)));
  }
  if (verdict->kind != stegoseal::StegoSealRebindVerdict::Kind::Challenge) {
    return std::unexpected(AppError::requires_online_validation());
  }

  auto secret = vk::crypto::unwrap_stegoseal_generation_share(
      x25519_secret, carrier_handle, vk::crypto::kRebindGeneration, verdict->wrapped_challenge);
  if (!secret) return std::unexpected(AppError::requires_online_validation());
  auto proof = vk::crypto::compute_stegoseal_rebind_proof(*secret, carrier_handle,
                                                          as_bytes(*nonce), as_bytes(fingerprint));
  secure_zero(secret->data(), secret->size());

  // Completion round trip, bound to the same device key.
  stegoseal::StegoSealRebindCompleteRequest complete{handle_b64, {}, *nonce,
                                                     vk::codec::base64_encode(proof)};
  secure_zero(proof.data(), proof.size());
  const std::string complete_text = stegoseal::rebind_complete_binding_text(complete);
  if (complete_text.empty()) {
    return std::unexpected(AppError::internal("StegoSeal rebind encoding failed."));
  }
  auto second = make_device_binding(stegoseal::kRebindCompleteLabel, complete_text);
  if (!second) return std::unexpected(std::move(second.error()));
  if (second->fingerprint.size() != fingerprint.size() ||
      !vk::crypto::constant_time_eq(as_bytes(second->fingerprint), as_bytes(fingerprint))) {
    return std::unexpected(AppError::requires_online_validation());
  }
  complete.device_binding_proof = std::move(second->proof);
  auto final_reply = rebind_exchange(state, stegoseal::make_request(std::move(complete)));
  if (!final_reply) return std::unexpected(std::move(final_reply.error()));
  auto final_verdict =
      stegoseal::verify_stegoseal_rebind_reply(*final_reply, *nonce, fingerprint, carrier_handle);
  if (!final_verdict) return std::unexpected(AppError::requires_online_validation());
  switch (final_verdict->kind) {
    case stegoseal::StegoSealRebindVerdict::Kind::Rebound:
      return {};
    case stegoseal::StegoSealRebindVerdict::Kind::Refused:
      return std::unexpected(AppError::validation(std::string(kRebindRefusedText)));
    case stegoseal::StegoSealRebindVerdict::Kind::Challenge:
      break;
  }
  return std::unexpected(AppError::requires_online_validation());
}

// ---- Adoption ----------------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, AppError> adopt_login_carrier_here(
    AppState& state, std::string_view carrier_path, SecretBuffer phrase_text,
    std::string_view qr_code) {
  auto canonical = check_user_file_path_text(carrier_path, "carrier_path", UserPathMode::Read);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto kind = require_png_carrier_path(*canonical);
  if (!kind) return std::unexpected(std::move(kind.error()));

  auto decoded = vk::crypto::decode_recovery_words(phrase_text.view());
  { SecretBuffer wiped = std::move(phrase_text); }
  if (!decoded) return std::unexpected(mismatch());
  vk::crypto::BackupMasterSeed seed = std::move(*decoded);
  vk::crypto::wipe_16_byte_secret(*decoded);
  const std::span<const std::uint8_t, 16> entropy(seed.seed);

  // The carrier-move material: a QR factor text, else a login backup that opens with the words.
  vk::auth::CarrierMoveMaterialV1 material;
  std::optional<std::vector<std::uint8_t>> backup;
  {
    const std::string_view text = trim(qr_code);
    auto bytes = vk::codec::base64_decode_strict(text);
    if (bytes && bytes->size() == kQrFactorBytes && (*bytes)[0] == kQrFactorFormat) {
      std::copy(bytes->begin() + 1, bytes->begin() + 33, material.position_key.begin());
      std::copy(bytes->begin() + 33, bytes->end(), material.qr_factor.begin());
      secure_zero(bytes->data(), bytes->size());
    } else {
      if (!bytes) return std::unexpected(mismatch());
      auto read = read_carrier_move_from_backup(*bytes, entropy);
      if (!read) {
        secure_zero(bytes->data(), bytes->size());
        return std::unexpected(mismatch());
      }
      material = std::move(*read);
      backup = std::move(*bytes);
    }
  }
  vk::base::ScopeExit backup_wipe([&bytes = backup] {
    if (bytes) secure_zero(bytes->data(), bytes->size());
  });

  const auto codec = carrier_services().codec;
  auto envelope = codec->extract_login_envelope(*kind, *canonical, material.position_key, 0);
  if (!envelope) return std::unexpected(mismatch());
  auto parsed = codec->parse_login_seal_envelope(envelope->bytes());
  if (!parsed) return std::unexpected(mismatch());
  const vk::auth::StegoSealHeaderV2 header = std::move(parsed->first);
  if (!header.phrase_capability) {
    return std::unexpected(AppError::validation(std::string(kSetUpBeforeMovingText)));
  }
  const std::array<std::uint8_t, 32> handle = header.envelope_id;

  auto move_key = derive_move_key(entropy, material.qr_factor, handle);
  if (!move_key) return std::unexpected(mismatch());
  auto secrets = vk::hardware::cascade_open(handle, *header.phrase_capability, move_key->bytes());
  { SecretBuffer wiped = std::move(*move_key); }
  if (!secrets) return std::unexpected(mismatch());

  std::optional<vk::auth::VaultRescueSlotsV1> rescue;
  if (backup) rescue = read_vault_rescue_slots_from_backup(*backup, entropy);
  auto wraps = wrap_adoption_material(entropy, material.qr_factor, rescue);
  vk::auth::zeroize_vault_rescue_slots(rescue);
  if (!wraps) return std::unexpected(std::move(wraps.error()));

  if (auto rebound = stegoseal_rebind(state, handle, secrets->x25519_secret); !rebound) {
    if (rebound.error().kind() == AppError::Kind::RequiresOnlineValidation) {
      return std::unexpected(std::move(rebound.error()));
    }
    return std::unexpected(mismatch());
  }
  auto sealed = vk::hardware::seal_carrier_capability(handle, *secrets);
  if (!sealed) return std::unexpected(make_hardware_trust_root_error(sealed.error()));
  if (auto stored = vk::hardware::store_carrier_position_key(material.position_key); !stored) {
    return std::unexpected(make_hardware_trust_root_error(stored.error()));
  }
  // The key goes into the cache only while no login payload is held: an open vault saves with
  // the cached key, and the next sign-in finds the picture among the stored keys anyway.
  {
    bool payload_held = true;
    {
      auto payload = state.login_stego_payload.lock();
      if (!payload) return std::unexpected(std::move(payload.error()));
      payload_held = (*payload)->has_value();
    }
    if (!payload_held) {
      VK_TRY(cache_login_stego_key(state, material.position_key));
    }
  }

  PendingAdoptedCarrier record;
  record.wrapped_capability = std::move(*sealed);
  record.phrase_wrapped_capability = *header.phrase_capability;
  record.carrier_handle = handle;
  record.generation = header.envelope_number;
  record.login_backup_seed_wrapped = std::move(wraps->login_backup_seed_wrapped);
  record.login_move_qr_factor_wrapped = std::move(wraps->login_move_qr_factor_wrapped);
  record.vault_rescue_slots_wrapped = std::move(wraps->vault_rescue_slots_wrapped);
  {
    auto pending = lock_pending_adopted_carrier(state);
    if (!pending) return std::unexpected(std::move(pending.error()));
    **pending = std::move(record);
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vk::app
