// The command of the light refresh of the automatic backup: only the plain backup files.
#include <exception>
#include <string>
#include <utility>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

void refresh_file_backup_command(CommandContext& ctx) {
  auto locale = ctx.args.optional<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  auto responder = ctx.responder;
  run_holding_file_backup_lock(
      ctx.state, [responder, locale = std::move(*locale)](AppState& state) {
        std::expected<bool, AppError> written = [&]() -> std::expected<bool, AppError> {
          try {
            return refresh_file_backup_locked(locale, state);
          } catch (const std::exception& e) {
            return std::unexpected(
                AppError::internal(std::string("backup task failed: ") + e.what()));
          }
        }();
        if (written) {
          responder->resolve(nlohmann::ordered_json(*written));
        } else {
          responder->reject(app_error_to_json(std::move(written.error())));
        }
      });
}

}  // namespace vk::app
