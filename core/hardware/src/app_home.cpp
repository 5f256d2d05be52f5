#include "vk/hardware/app_home.hpp"

#include <cstdlib>
#include <optional>

namespace vk::hardware {
namespace {

// A HOME that is empty or relative would put machine-bound files wherever the program happens
// to have been started; it counts as not set.
std::optional<std::filesystem::path> absolute_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

HwResult<std::filesystem::path> data_dir_path() {
  const auto home = absolute_home();
  if (!home) return std::unexpected(HardwareError::security_module("No writable home directory"));
  return *home / ".vornakite";
}

HwResult<std::filesystem::path> hardware_binding_dir_path() {
  const auto home = absolute_home();
  if (!home) {
    return std::unexpected(
        HardwareError::security_module("No writable home directory for hardware binding"));
  }
  return *home / ".vornakite";
}

}  // namespace vk::hardware
