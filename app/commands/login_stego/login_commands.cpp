// The bodies of the two sign-in commands.
#include "login_stego/login_stego_commands.hpp"
#include "login_stego/login_unlock.hpp"

namespace vk::app {

void prepare_login_stego_auth_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("carrierPath");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  auto password = ctx.args.take_secret_text("password");
  if (!password) return ctx.answer_args_error(std::move(password.error()));
  ctx.answer(prepare_login_stego_auth(*ctx.state, *path, std::move(*password)));
}

void finalize_login_stego_auth_command(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("authAttemptId");
  if (!id) return ctx.answer_args_error(std::move(id.error()));
  ctx.answer(finalize_login_stego_auth(*ctx.state, ctx.app.get(), *id));
}

}  // namespace vk::app
