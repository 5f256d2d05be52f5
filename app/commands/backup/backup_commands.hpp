// Login backups: the sealed bundle of the vault under the backup master seed, the files that hold
// it, their verification and restore, the backup bookkeeping of the login payload, and the pieces
// of the login that travel inside a backup (rescue slots, carrier-move material).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "services/backup_writing/login_backup.hpp"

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
