// Disk encryption: whether the root file system lies on an encrypted block device, and the
// desktop's disk-encryption settings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/dispatch.hpp"

namespace vk::app {

void get_filevault_status_command(CommandContext& ctx);
void open_filevault_settings_command(CommandContext& ctx);

namespace filevault {

// A mount-table field with its octal escapes ("\040" for a space) turned back into bytes.
[[nodiscard]] std::string decode_mount_escapes(std::string_view field);
// The device fields (escapes decoded) of the mount-table lines whose mount point is "/", in
// order. Lines are split at line feeds (a carriage return before one is dropped) and fields at
// runs of Unicode white space.
[[nodiscard]] std::vector<std::string> root_devices_from_mounts(std::string_view text);
// The device's name: the last component of its path when that is a plain name in valid UTF-8,
// else the whole field.
[[nodiscard]] std::string device_name_of(std::string_view device);
// A device-mapper uuid of an encrypted volume: "CRYPT-" at its start after trimming white space,
// in any letter case.
[[nodiscard]] bool is_crypt_dm_uuid(std::string_view text);
// Whether a line of the encrypted-volume table that is no comment has a field equal to one of
// `names`.
[[nodiscard]] bool crypttab_names_any(std::string_view text, const std::vector<std::string>& names);

// The whole detection below `root` ("/" in the program; tests point it at a fixture tree): the
// mount table, the device-mapper stack of each root device (links of /dev/mapper names, the
// names under /sys/block/*/dm/name, and the volumes below it through slaves/) and the table.
[[nodiscard]] bool detect_root_encryption(const std::filesystem::path& root);

// The settings programs in the order they are tried, with their arguments.
struct SettingsProgram {
  const char* name;
  std::vector<std::string> arguments;
};
[[nodiscard]] const std::vector<SettingsProgram>& settings_programs();

}  // namespace filevault
}  // namespace vk::app
