// The program keeps no firewall rules of its own; network traffic runs through the separate
// helper process. The status reports the isolation level the start-up sandbox reached.
#include "settings/settings_commands.hpp"
#include "vk/app/sandbox.hpp"

namespace vk::app {

void get_firewall_status_command(CommandContext& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configured"] = false;
  out["supported"] = false;
  out["isolationLevel"] = std::string(isolation_level_name(sandbox_isolation_level()));
  ctx.answer(std::move(out));
}

void setup_firewall_rules_command(CommandContext& ctx) {
  ctx.answer(std::unexpected(AppError::not_available(
      "FIREWALL_NOT_APPLICABLE",
      "Windows Firewall rules are not used on this operating system. Internet traffic runs "
      "through the separate helper process; see the isolation level for what the system "
      "enforces.")));
}

}  // namespace vk::app
