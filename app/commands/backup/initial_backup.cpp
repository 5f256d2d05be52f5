// The command that writes the first backup file of a new login.
#include <utility>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

void create_initial_file_backup_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  answer_from_blocking_pool(
      ctx, [state = ctx.state, path = std::move(*path), locale = std::move(*locale)]() -> BodyResult {
        auto count = create_initial_file_backup(*state, path, locale);
        if (!count) return std::unexpected(std::move(count.error()));
        return nlohmann::ordered_json(*count);
      });
}

}  // namespace vk::app
