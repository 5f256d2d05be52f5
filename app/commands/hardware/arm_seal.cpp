// Arming the hardware seal of the open login: a security key is registered, its hmac-secret output
// wraps the login's seal secret, and from then on the login opens its sealed entries only with a
// registered key or the recovery phrase. The first key makes the seal secret and its recovery wrap;
// a further key wraps the secret the session already holds. Every arming proves the recovery phrase
// first, because it is the only way back in once the keys are lost.
#include <algorithm>
#include <array>

#include "hardware/hardware_commands.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app {
namespace {

using vk::crypto::format_crypto_error;

constexpr std::string_view kSealKekInfo = "vornakite.fido2-seal.kek.hmac-secret.v1";
constexpr std::size_t kMaxKeyNameBytes = 256;
constexpr std::size_t kMaxPinBytes = 63;

constexpr std::string_view kEnrolRecoveryFirst =
    "Enrol a recovery phrase before sealing \u2014 it is the only way back in if you lose your "
    "hardware key.";
constexpr std::string_view kReunlockFirst =
    "Re-unlock this login with a hardware key (or your recovery phrase) before adding another "
    "sealing key.";
constexpr std::string_view kPhraseMismatch =
    "Recovery phrase does not match the one enrolled for this login.";
constexpr std::string_view kSealedMeanwhile =
    "This login was sealed by another key meanwhile. Add this key again.";
constexpr std::string_view kNoHmacSecret =
    "This hardware key does not support the hmac-secret extension, which VornaKite needs to seal "
    "your login. Use a FIDO2 key that supports it.";

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<void, AppError> check_key_name(std::string_view name) {
  if (name.size() > kMaxKeyNameBytes) {
    return std::unexpected(AppError::validation("Key name too long (max 256 chars, got " +
                                                std::to_string(name.size()) + ")"));
  }
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        AppError::validation("Key name contains invalid characters (null byte)"));
  }
  if (trim_unicode_space(name).empty()) {
    return std::unexpected(AppError::validation("Key name must not be empty"));
  }
  return {};
}

std::expected<void, AppError> check_pin(std::string_view pin) {
  if (pin.size() > kMaxPinBytes) {
    return std::unexpected(AppError::validation("FIDO2 PIN too long (max 63 chars, got " +
                                                std::to_string(pin.size()) + ")"));
  }
  if (pin.find('\0') != std::string_view::npos) {
    return std::unexpected(
        AppError::validation("FIDO2 PIN contains invalid characters (null byte)"));
  }
  return {};
}

std::string_view text_of(const SecretBuffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

// The phrase's setup flow has no phrase to give yet: while this run's own creation of the picture
// is in progress, its enrolled backup seed stands in. The page raises the creation counter, so the
// open StegoSeal session must also be the one the creation made.
std::expected<bool, AppError> creation_stands_in(AppState& state) {
  if (!is_creation_in_progress(state)) return false;
  auto v2 = lock_login_stego_v2_session(state);
  if (!v2) return std::unexpected(std::move(v2.error()));
  return (*v2)->has_value() && (**v2)->newly_created;
}

// The recovery entropy that passed the gate against the enrolled hash.
std::expected<vk::crypto::BackupMasterSeed, AppError> recovery_gate(
    AppState& state, const std::optional<SecretBuffer>& phrase,
    const std::array<std::uint8_t, 32>& recovery_hash) {
  std::optional<vk::crypto::BackupMasterSeed> seed;
  if (phrase) {
    auto decoded = vk::crypto::decode_recovery_words(text_of(*phrase));
    if (!decoded) return std::unexpected(AppError::validation("Invalid recovery phrase format."));
    seed.emplace();
    seed->language = decoded->language;
    seed->seed = decoded->seed;
    vk::crypto::wipe_16_byte_secret(*decoded);
  } else {
    auto stands_in = creation_stands_in(state);
    if (!stands_in) return std::unexpected(std::move(stands_in.error()));
    if (!*stands_in) return std::unexpected(AppError::validation(std::string(kPhraseMismatch)));
    auto unwrapped = unwrap_login_backup_seed(state, vk::crypto::WordlistLanguage::English);
    if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
    seed.emplace();
    seed->language = unwrapped->language;
    seed->seed = unwrapped->seed;
    vk::crypto::wipe_16_byte_secret(*unwrapped);
  }
  const auto hash = vk::crypto::blake3_hash(seed->seed);
  if (!constant_time_equal(hash, recovery_hash)) {
    vk::crypto::wipe_16_byte_secret(*seed);
    return std::unexpected(AppError::validation(std::string(kPhraseMismatch)));
  }
  return std::move(*seed);
}

struct ArmInput {
  std::string key_name;
  SecretBuffer pin;
  std::optional<SecretBuffer> recovery_phrase;
};

// What the picture says before the key is asked for anything.
struct SealStart {
  std::array<std::uint8_t, 32> recovery_hash{};
  bool first_key = false;
};

std::expected<SealStart, AppError> check_seal_preconditions(AppState& state) {
  std::optional<std::array<std::uint8_t, 32>> recovery_hash;
  bool sealed = false;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    if ((**payload)->recovery_hash) {
      const auto& h = *(**payload)->recovery_hash;
      if (h.size() == 32) {
        recovery_hash.emplace();
        std::copy(h.begin(), h.end(), recovery_hash->begin());
      }
    }
    sealed = (**payload)->login_stego_sealed;
  }
  bool has_secret = false;
  {
    auto secret = state.login_stego_seal_secret.lock();
    if (!secret) return std::unexpected(std::move(secret.error()));
    has_secret = (*secret)->has_value();
  }
  if (!recovery_hash) return std::unexpected(AppError::validation(std::string(kEnrolRecoveryFirst)));
  if (sealed && !has_secret) return std::unexpected(AppError::validation(std::string(kReunlockFirst)));
  return SealStart{*recovery_hash, !sealed};
}

std::expected<SecretBuffer, AppError> seal_secret_for(AppState& state, bool first_key) {
  if (first_key) {
    auto fresh = vk::crypto::generate_random_secret(32);
    if (!fresh) {
      return std::unexpected(
          AppError::crypto("seal secret generation failed: " + format_crypto_error(fresh.error())));
    }
    return std::move(*fresh);
  }
  auto slot = state.login_stego_seal_secret.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!(*slot)->has_value()) return std::unexpected(AppError::validation(std::string(kReunlockFirst)));
  return vk::memory::copy_secret_from_slice((**slot)->bytes());
}

// The key's wrap of S under the hmac-secret output, opened again to prove it.
std::expected<std::vector<std::uint8_t>, AppError> wrap_under_key(const SecretBuffer& hmac_output,
                                                                  const SecretBuffer& seal) {
  auto kek = vk::crypto::hkdf_sha256(hmac_output.bytes(), {}, vk::crypto::as_bytes(kSealKekInfo), 32);
  if (!kek) {
    return std::unexpected(
        AppError::crypto("seal KEK derivation failed: " + format_crypto_error(kek.error())));
  }
  if (seal.size() != 32) {
    return std::unexpected(AppError::crypto(
        "seal secret wrap failed: " +
        format_crypto_error(vk::crypto::CryptoError::invalid_key_length(32, seal.size()))));
  }
  auto wrap = vk::crypto::chacha20poly1305_seal(kek->bytes(), seal.bytes(),
                                                vk::crypto::as_bytes(vk::crypto::kFido2SealWrapAad));
  if (!wrap) {
    return std::unexpected(
        AppError::crypto("seal secret wrap failed: " + format_crypto_error(wrap.error())));
  }
  auto opened = vk::crypto::unwrap_fido2_seal_secret(*wrap, kek->bytes());
  if (!opened) {
    return std::unexpected(
        AppError::crypto("seal wrap self-verify failed: " + format_crypto_error(opened.error())));
  }
  if (!vk::crypto::constant_time_eq(opened->bytes(), seal.bytes())) {
    return std::unexpected(
        AppError::crypto("seal wrap self-verify mismatch (key wrap does not unwrap to S)"));
  }
  return std::move(*wrap);
}

std::expected<nlohmann::ordered_json, AppError> arm_hardware_seal(AppState& state, AppHandle* app,
                                                                  ArmInput input) {
  VK_TRY(require_unlocked(state));
  VK_TRY(ensure_write_allowed(state));
  // A decoy session learns nothing about the key, not even whether its name would pass.
  VK_TRY(require_not_decoy(state));
  VK_TRY(check_key_name(input.key_name));
  VK_TRY(check_pin(text_of(input.pin)));
  const bool pin_given = input.pin.size() != 0;
  const std::optional<std::string_view> pin =
      pin_given ? std::optional<std::string_view>(text_of(input.pin)) : std::nullopt;

  const SecurityKeyAccess access = security_key_access();
  auto probed = shared_runtime()
                    .spawn_blocking([&] { return vk::hardware::fido2_open_and_probe(access.open); })
                    .get();
  if (!probed) return std::unexpected(hardware_key_error_to_app_error(probed.error()));
  if (!*probed) {
    return std::unexpected(
        AppError::hardware_key("HW_HMAC_SECRET_UNSUPPORTED", std::string(kNoHmacSecret)));
  }

  auto start = check_seal_preconditions(state);
  if (!start) return std::unexpected(std::move(start.error()));
  const bool first_key = start->first_key;

  auto seed = recovery_gate(state, input.recovery_phrase, start->recovery_hash);
  if (!seed) return std::unexpected(std::move(seed.error()));
  vk::base::ScopeExit seed_wipe([&record = *seed] { vk::crypto::wipe_16_byte_secret(record); });

  auto seal = seal_secret_for(state, first_key);
  if (!seal) return std::unexpected(std::move(seal.error()));

  // Two touches: the registration, then the assertion that gives the hmac-secret output. Both
  // wait for the user on the blocking pool with no state lock held.
  emit_hardware_touch_required(app);
  const std::array<std::uint8_t, 32> caller_value{};
  auto registration = shared_runtime()
                          .spawn_blocking([&] {
                            return vk::hardware::fido2_register_seal_credential(caller_value, pin,
                                                                                access.open);
                          })
                          .get();
  emit_hardware_touch_complete(app, registration.has_value());
  if (!registration) return std::unexpected(hardware_key_error_to_app_error(registration.error()));

  emit_hardware_touch_required(app);
  auto derived = shared_runtime()
                     .spawn_blocking([&] {
                       return vk::hardware::fido2_derive_seal_secret(
                           registration->credential_id, registration->prf_salt, pin, access.open);
                     })
                     .get();
  emit_hardware_touch_complete(app, derived.has_value());
  if (!derived) return std::unexpected(hardware_key_error_to_app_error(derived.error()));

  VK_TRY(load_fido_counters(registration->credential_id, derived->sign_count));

  auto wrapped = wrap_under_key(derived->secret, *seal);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  std::optional<std::optional<std::vector<std::uint8_t>>> recovery_wrap;
  if (first_key) {
    auto wrap = wrap_recovery_kek(*seed, seal->bytes());
    if (!wrap) return std::unexpected(std::move(wrap.error()));
    recovery_wrap.emplace(std::move(*wrap));
  }

  auto credential = vk::hardware::build_stored_credential(
      *registration, input.key_name, registration->prf_salt, pin_given ? 1 : 0, *wrapped);
  const std::string key_id = to_hex(credential.credential_id);

  // The first key's S enters the session inside the write, under the carrier-operation lock and
  // with the payload still present: a lock-down that ran while the key waited for its touch has
  // emptied the session, and S must not come back into it. A further key's S is the session's
  // own value and stays.
  // An arming that sealed the login while this one waited for its touches made its own S: a
  // first key's S and recovery wrap would replace it and leave that key unable to open the
  // login, so this key is refused instead.
  PayloadChange change = arm_hardware_seal_change(std::move(credential), std::move(recovery_wrap));
  bool installed = false;
  if (first_key) {
    change = [inner = std::move(change), &state, &seal,
              &installed](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
      if (payload.login_stego_sealed) {
        return std::unexpected(AppError::validation(std::string(kSealedMeanwhile)));
      }
      VK_TRY(inner(payload));
      auto copy = vk::memory::copy_secret_from_slice(seal->bytes());
      auto slot = state.login_stego_seal_secret.lock();
      if (!slot) return std::unexpected(std::move(slot.error()));
      (**slot).reset();
      **slot = std::move(copy);
      installed = true;
      return {};
    };
  }
  // The phrase was proven against the recovery hash read before the touches. A phrase changed
  // meanwhile would leave the first key's recovery wrap under words that no longer pass the
  // check, so nothing is written unless the picture still holds that hash.
  change = [inner = std::move(change), proven = start->recovery_hash](
               vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
    if (!payload.recovery_hash || payload.recovery_hash->size() != proven.size() ||
        !constant_time_equal(*payload.recovery_hash, proven)) {
      return std::unexpected(AppError::validation(std::string(kPhraseMismatch)));
    }
    return inner(payload);
  };
  auto saved = save_login_payload(state, change);
  if (!saved) {
    if (installed) {
      // The login stays unsealed, so the session holds no seal secret. Only this call's own S
      // is taken out: a secret another arming or sign-in stored since then stays.
      auto slot = state.login_stego_seal_secret.lock();
      if (slot && (**slot).has_value() &&
          vk::crypto::constant_time_eq((**slot)->bytes(), seal->bytes())) {
        (**slot).reset();
      }
    }
    return std::unexpected(std::move(saved.error()));
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["keyId"] = key_id;
  out["keyName"] = input.key_name;
  out["firstKey"] = first_key;
  return out;
}

}  // namespace

void arm_login_stego_hardware_seal_command(CommandContext& ctx) {
  auto name = ctx.args.required<std::string>("keyName");
  if (!name) return ctx.answer_args_error(std::move(name.error()));
  ArmInput input;
  input.key_name = std::move(*name);
  // The PIN and the phrase move into locked memory; their argument texts are wiped.
  auto pin = ctx.args.take_secret_text("fido2Pin");
  if (!pin) return ctx.answer_args_error(std::move(pin.error()));
  input.pin = std::move(*pin);
  if (const auto* phrase = ctx.args.member("recoveryPhrase"); phrase && !phrase->is_null()) {
    auto taken = ctx.args.take_secret_text("recoveryPhrase");
    if (!taken) return ctx.answer_args_error(std::move(taken.error()));
    input.recovery_phrase = std::move(*taken);
  }
  ctx.answer(arm_hardware_seal(*ctx.state, ctx.app.get(), std::move(input)));
}

}  // namespace vk::app
