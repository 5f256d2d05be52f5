// The root-encryption readers on arbitrary input: the input is cut at the first two NUL bytes
// into a mount table, an encrypted-volume table and a device-mapper uuid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filevault/filevault_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const auto cut = input.find('\0');
    parts[i] = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  parts[2] = input;
  using namespace vk::app::filevault;
  std::vector<std::string> names;
  for (const auto& device : root_devices_from_mounts(parts[0])) {
    names.push_back(device_name_of(device));
    names.push_back(device);
  }
  (void)crypttab_names_any(parts[1], names);
  (void)is_crypt_dm_uuid(parts[2]);
  (void)decode_mount_escapes(parts[2]);
  return 0;
}
