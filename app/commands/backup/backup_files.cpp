// The two commands that move a backup bundle between the disk and the interface.
#include <string>
#include <string_view>
#include <utility>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app {

namespace {

AppError code(std::string_view text) { return AppError::validation(std::string(text)); }

}  // namespace

void save_login_backup_file_command(CommandContext& ctx) {
  auto text = ctx.args.required<std::string>("bundleBase64");
  if (!text) return ctx.answer_args_error(std::move(text.error()));
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  AppState& state = *ctx.state;
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_writable_primary_session(state));
    auto bundle = decode_backup_bundle_base64(*text);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    if (bundle->size() < kMinBackupBundleBytes || (*bundle)[0] != 1) {
      return std::unexpected(code("BACKUP_BUNDLE_INVALID"));
    }
    auto target = check_backup_output_path(*path);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!write_backup_file_atomically(*target, *bundle)) {
      return std::unexpected(AppError::io("backup write failed"));
    }
    record_saved_backup_location(state, *target, *bundle);
    std::uint32_t covered = 0;
    (void)state.pending_backup_export_changes.with(
        [&](std::uint32_t& pending) { covered = std::exchange(pending, 0); });
    mark_backup_exported(state, covered);
    return nlohmann::ordered_json(nullptr);
  }());
}

void read_backup_file_base64_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    if (!is_backup_file_path(*path)) return std::unexpected(code("BACKUP_FILE_NOT_FOUND"));
    auto canonical = real_path(*path);
    // A link named like a backup file that points at another kind of file is refused.
    if (!canonical || !vk::codec::is_valid_utf8(*canonical) || !is_backup_file_path(*canonical)) {
      return std::unexpected(code("BACKUP_FILE_NOT_FOUND"));
    }
    auto bytes = read_backup_file(*canonical);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return nlohmann::ordered_json(vk::codec::base64_encode(*bytes));
  }());
}

}  // namespace vk::app
