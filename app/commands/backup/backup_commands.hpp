// The login backup commands: the export bundle, the backup files, their verification and restore,
// the backup status, the proofs of the one-time migration, and the first and refreshed file
// backups. What they seal, write and prove is the backup writing service's
// (services/backup_writing/login_backup.hpp).
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// ---- Commands: bundle, files, verification, restore, status ------------------------------------

void create_login_backup_command(CommandContext& ctx);
void save_login_backup_file_command(CommandContext& ctx);
void read_backup_file_base64_command(CommandContext& ctx);
void verify_login_backup_file_command(CommandContext& ctx);
void restore_login_backup_from_file_command(CommandContext& ctx);
void backup_status_command(CommandContext& ctx);
void complete_migration_140_command(CommandContext& ctx);
void create_initial_file_backup_command(CommandContext& ctx);
void refresh_file_backup_command(CommandContext& ctx);
void prove_backup_targets_command(CommandContext& ctx);

}  // namespace vk::app
