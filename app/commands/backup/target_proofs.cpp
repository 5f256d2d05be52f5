// The command behind the one-time backup migration: the proofs of every backup location.
#include <utility>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

void prove_backup_targets_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  answer_from_blocking_pool(ctx, [state = ctx.state, locale = std::move(*locale)]() -> BodyResult {
    return prove_backup_targets(*state, locale);
  });
}

}  // namespace vk::app
