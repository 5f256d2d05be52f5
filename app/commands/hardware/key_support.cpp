// What every security-key command shares: the error conversion, the touch events, the counter
// check and the installable device access.
#include <mutex>

#include "hardware/hardware_commands.hpp"
#include "vk/hardware/fido_counters.hpp"

namespace vk::app {
namespace {

std::mutex g_access_mutex;
SecurityKeyAccess& access_slot() {
  static SecurityKeyAccess slot;
  return slot;
}

}  // namespace

AppError hardware_key_error_to_app_error(const vk::hardware::HardwareKeyError& error) {
  return AppError::hardware_key(error.code(), error.message());
}

void emit_hardware_touch_required(AppHandle* app) {
  if (app != nullptr) app->emit("hardware-touch-required", nullptr);
}

void emit_hardware_touch_complete(AppHandle* app, bool success) {
  if (app != nullptr) app->emit("hardware-touch-complete", success);
}

std::expected<void, AppError> load_fido_counters(std::span<const std::uint8_t> credential_id,
                                                 std::uint32_t counter) {
  if (vk::hardware::check_and_record_fido_counter(credential_id, counter) ==
      vk::hardware::FidoCounterVerdict::Regressed) {
    return std::unexpected(
        AppError::hardware_key(kCounterRegressedCode, std::string(kCounterRegressedMessage)));
  }
  return {};
}

void install_security_key_access(SecurityKeyAccess access) {
  std::lock_guard lock(g_access_mutex);
  access_slot() = std::move(access);
}

SecurityKeyAccess security_key_access() {
  SecurityKeyAccess access;
  {
    std::lock_guard lock(g_access_mutex);
    access = access_slot();
  }
  if (!access.open) access.open = vk::hardware::open_hid_security_key;
  if (!access.enumerate) access.enumerate = vk::hardware::enumerate_hid_devices;
  if (!access.registry_state) access.registry_state = vk::hardware::read_hardware_key_state;
  return access;
}

}  // namespace vk::app
