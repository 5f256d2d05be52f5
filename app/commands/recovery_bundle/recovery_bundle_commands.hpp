// The automatic backup commands: a file-backup run on request and the health check of the backups.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

void refresh_automatic_backup_command(CommandContext& ctx);
void automatic_backup_health_command(CommandContext& ctx);

}  // namespace vk::app
