// The user-driven export: the open vault sealed into a login backup bundle under the backup master
// seed, after the user proved the twelve recovery words.
#include <exception>
#include <string>

#include "backup/backup_commands.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "vk/codec/base64.hpp"

namespace vk::app {

void create_login_backup_command(CommandContext& ctx) {
  auto phrase = ctx.args.take_secret_text("phrase");
  if (!phrase) return ctx.answer_args_error(std::move(phrase.error()));
  AppState& state = *ctx.state;
  std::expected<LoginBackupBundle, AppError> sealed = [&]() -> std::expected<LoginBackupBundle, AppError> {
    try {
      return seal_backup(state, *phrase);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::internal(std::string("backup task failed: ") + e.what()));
    }
  }();
  phrase = vk::memory::SecretBuffer{};  // wiped on release
  if (!sealed) return ctx.answer(std::unexpected(std::move(sealed.error())));
  // A poisoned lock leaves the count as it was; the export itself succeeded.
  (void)state.pending_backup_export_changes.with(
      [&](std::uint32_t& pending) { pending = sealed->covered_changes; });
  const auto& bundle = sealed->bundle;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bundleBase64"] = vk::codec::base64_encode(bundle);
  out["sizeBytes"] = bundle.size();
  out["hasHardwareEnvelope"] = bundle.size() >= 2 && (bundle[1] & 1u) != 0;
  out["entryCount"] = sealed->entry_count;
  ctx.answer(std::move(out));
}

}  // namespace vk::app
