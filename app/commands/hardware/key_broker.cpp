// Security keys through the launcher: the sandbox keeps the program away from every HID device
// node, so the unconfined launcher lists the FIDO devices and opens the chosen one for it.
#include <unistd.h>

#include "hardware/hardware_commands.hpp"
#include "vk/app/launcher.hpp"

namespace vk::app {

std::optional<std::vector<vk::hardware::HidDeviceEntry>> enumerate_hid_through_launcher() {
  auto listed = launcher::list_fido_hid_devices();
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>>
open_security_key_through_launcher() {
  auto listed = launcher::list_fido_hid_devices();
  if (!listed) return std::unexpected("failed to list devices: " + listed.error());
  if (listed->empty()) return std::unexpected("FIDO device not found.");
  if (listed->size() > 1) return std::unexpected("Multiple FIDO devices found.");
  auto fd = launcher::open_fido_hid_device(listed->front().path);
  if (!fd) return std::unexpected("failed to open device: " + fd.error());
  return vk::hardware::open_security_key_on_descriptor(*fd);
}

void use_launcher_for_security_keys() {
  SecurityKeyAccess access = security_key_access();
  access.open = open_security_key_through_launcher;
  access.enumerate = enumerate_hid_through_launcher;
  install_security_key_access(std::move(access));
  vk::hardware::set_process_hid_enumerator(enumerate_hid_through_launcher);
}

}  // namespace vk::app
