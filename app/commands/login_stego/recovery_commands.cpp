// The command bodies of the recovery phrase and of moving a login picture. The ones that derive
// the move key (Argon2id, 256 MiB) or talk to the server run on the blocking pool.
#include "login_stego/recovery_commands.hpp"

#include "login_stego/carrier_adoption.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/runtime.hpp"

namespace vk::app {

namespace {

std::expected<nlohmann::ordered_json, AppError> as_json(std::expected<bool, AppError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return nlohmann::ordered_json(*result);
}

void verify_phrase(CommandContext& ctx) {
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  ctx.answer(as_json(verify_login_recovery_phrase(*ctx.state, std::move(*phrase))));
}

}  // namespace

void enroll_login_recovery_phrase_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  AppState& state = *ctx.state;
  auto result = shared_runtime()
                    .spawn_blocking([&state, &locale] {
                      return enroll_login_recovery_phrase(state, *locale);
                    })
                    .get();
  if (!result) return ctx.answer(std::move(result));
  ctx.answer_secret(std::move(*result));
}

void rotate_login_recovery_phrase_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  AppState& state = *ctx.state;
  auto result = shared_runtime()
                    .spawn_blocking([&state, &locale] {
                      return rotate_login_recovery_phrase(state, *locale);
                    })
                    .get();
  if (!result) return ctx.answer(std::move(result));
  ctx.answer_secret(std::move(*result));
}

void confirm_login_recovery_setup_command(CommandContext& ctx) {
  ctx.answer(confirm_login_recovery_setup(*ctx.state));
}

void verify_login_recovery_phrase_command(CommandContext& ctx) { verify_phrase(ctx); }

void verify_recovery_hash_command(CommandContext& ctx) { verify_phrase(ctx); }

void unlock_login_with_recovery_phrase_command(CommandContext& ctx) {
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  ctx.answer(as_json(unlock_login_with_recovery_phrase(*ctx.state, std::move(*phrase))));
}

void adopt_login_carrier_here_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("carrierPath");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  auto qr = ctx.args.take_secret_text("qrCode");
  if (!qr) return ctx.answer_args_error(std::move(qr.error()));
  AppState& state = *ctx.state;
  ctx.answer(shared_runtime()
                 .spawn_blocking([&] {
                   return adopt_login_carrier_here(state, *path, std::move(*phrase), qr->view());
                 })
                 .get());
}

void reveal_enrolled_recovery_phrase_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  auto password = ctx.args.take_secret_text("currentPassword");
  if (!password) return ctx.answer_args_error(std::move(password.error()));
  AppState& state = *ctx.state;
  auto result = shared_runtime()
                    .spawn_blocking([&] {
                      return reveal_enrolled_recovery_phrase(state, *locale, password->view());
                    })
                    .get();
  *password = SecretBuffer{};
  if (!result) return ctx.answer(std::move(result));
  ctx.answer_secret(std::move(*result));
}

}  // namespace vk::app
