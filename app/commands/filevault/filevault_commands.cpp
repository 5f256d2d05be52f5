// The disk-encryption status and the way to the desktop's disk-encryption settings.
#include "filevault/filevault_commands.hpp"

#include "vk/app/launcher.hpp"
#include "vk/app/user_paths.hpp"

namespace vk::app {

void get_filevault_status_command(CommandContext& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supported"] = true;
  out["enabled"] = filevault::detect_root_encryption("/");
  ctx.answer(std::move(out));
}

// The settings programs are taken only from the trusted system folders (a program of that name
// earlier in PATH is never run) and started through the launcher, outside the sandbox; they are
// not waited for.
void open_filevault_settings_command(CommandContext& ctx) {
  for (const auto& program : filevault::settings_programs()) {
    launcher::SpawnRequest request;
    request.path = find_trusted_program(program.name);
    request.argv = {program.name};
    request.argv.insert(request.argv.end(), program.arguments.begin(), program.arguments.end());
    request.stdin_fd = launcher::kInherit;
    request.stdout_fd = launcher::kInherit;
    request.stderr_fd = launcher::kInherit;
    if (launcher::spawn(request)) {
      ctx.answer(nlohmann::ordered_json(nullptr));
      return;
    }
  }
  ctx.answer(std::unexpected(AppError::not_available(
      "FDE_SETTINGS_UNAVAILABLE",
      "No disk-encryption settings pane is installed. Enable LUKS with your distribution's disks "
      "utility.")));
}

}  // namespace vk::app
