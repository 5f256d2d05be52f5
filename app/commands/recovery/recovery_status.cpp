// The recovery paths of the open login, readable before the write guard would allow anything,
// and the generation of a recovery passphrase (no state at all).
#include "recovery/recovery_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;

json recovery_status(bool phrase, bool mobile) {
  json out = json::object();
  out["phraseConfigured"] = phrase;
  out["mobileDevicePaired"] = mobile;
  out["mobileConfirmationRequired"] = true;
  out["canVerifyPhrase"] = phrase;
  out["canStartRecovery"] = phrase && mobile;
  return out;
}

}  // namespace

void get_recovery_status_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(ensure_ark_unlocked(state));
    {
      // A decoy session answers as a login without any recovery set up.
      auto decoy = state.is_decoy_session.lock();
      if (!decoy) return std::unexpected(std::move(decoy.error()));
      if (**decoy) return recovery_status(false, false);
    }
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return recovery_status(false, false);
    const auto& p = ***payload;
    return recovery_status(p.recovery_hash.has_value(),
                           p.recovery_mobile_pubkey.has_value() &&
                               p.recovery_mobile_hmac_key.has_value());
  }());
}

void generate_recovery_passphrase_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  const auto language =
      *locale ? vk::crypto::recovery_passphrase_language_for_locale(std::string_view(**locale))
              : vk::crypto::WordlistLanguage::German;
  auto record = vk::crypto::generate_recovery_passphrase_record(language);
  if (!record) {
    // Only a failing random source gets here.
    return ctx.answer(std::unexpected(AppError::crypto(
        "recovery passphrase generation failed: " + vk::crypto::format_crypto_error(record.error()))));
  }
  vk::memory::SecureString text;
  vk::crypto::format_recovery_passphrase(*record, text);
  ctx.answer_secret(json(std::string(text.data(), text.size())));
}

}  // namespace vk::app
