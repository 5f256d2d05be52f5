// Which security keys are attached, as the registry sees them: two commands and the watcher that
// tells the page whenever the set changes.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "hardware/hardware_commands.hpp"

namespace vk::app {
namespace {

std::atomic_flag g_watcher_started = ATOMIC_FLAG_INIT;

// A monotonic sleep that a signal does not cut short.
void sleep_monotonic(std::chrono::nanoseconds period) {
  timespec left{static_cast<time_t>(period.count() / 1'000'000'000),
                static_cast<long>(period.count() % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

void emit_state(AppHandle& app, const vk::hardware::HardwareKeyState& state) {
  try {
    app.emit(kHardwareKeyStateEvent, nlohmann::json(hardware_key_state_json(state)));
  } catch (...) {
    // A failed emission is dropped; the next change is sent again.
  }
}

}  // namespace

nlohmann::ordered_json hardware_key_state_json(const vk::hardware::HardwareKeyState& state) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : state.devices) {
    nlohmann::ordered_json device;
    device["registryId"] = d.registry_id;
    device["productName"] =
        d.product_name ? nlohmann::ordered_json(*d.product_name) : nlohmann::ordered_json(nullptr);
    device["vendorId"] =
        d.vendor_id ? nlohmann::ordered_json(*d.vendor_id) : nlohmann::ordered_json(nullptr);
    device["productId"] =
        d.product_id ? nlohmann::ordered_json(*d.product_id) : nlohmann::ordered_json(nullptr);
    devices.push_back(std::move(device));
  }
  nlohmann::ordered_json out;
  out["generation"] = state.generation;
  out["initialScanDone"] = state.initial_scan_done;
  out["devices"] = std::move(devices);
  return out;
}

HardwareKeyWatcherHooks default_hardware_key_watcher_hooks() {
  HardwareKeyWatcherHooks hooks;
  hooks.init_registry = vk::hardware::init_hardware_key_registry;
  hooks.read_generation = vk::hardware::read_hardware_key_generation;
  hooks.read_state = vk::hardware::read_hardware_key_state;
  hooks.sleep = sleep_monotonic;
  return hooks;
}

void hw_key_watcher(AppHandle& app, const HardwareKeyWatcherHooks& hooks) {
  hooks.init_registry();
  std::uint64_t seen = hooks.read_generation();
  emit_state(app, hooks.read_state());
  while (!hooks.running || hooks.running()) {
    hooks.sleep(kHardwareKeyWatchPeriod);
    const std::uint64_t now = hooks.read_generation();
    if (now == seen) continue;
    emit_state(app, hooks.read_state());
    seen = now;
  }
}

bool start_hw_key_watcher_thread(std::shared_ptr<AppHandle> app) {
  if (!app) return false;
  if (g_watcher_started.test_and_set()) return false;
  try {
    std::thread watcher([app] {
      // The kernel keeps 15 bytes of a thread's name: "vornakite-hw-st".
      pthread_setname_np(pthread_self(), "vornakite-hw-st");
      hw_key_watcher(*app, default_hardware_key_watcher_hooks());
    });
    watcher.detach();
  } catch (const std::system_error&) {
    return false;  // start-up goes on without the watcher
  }
  return true;
}

void get_hardware_key_state_command(CommandContext& ctx) {
  ctx.answer(hardware_key_state_json(security_key_access().registry_state()));
}

void is_hardware_key_connected_command(CommandContext& ctx) {
  // Reading the registry creates it on first use.
  ctx.answer(nlohmann::ordered_json(!security_key_access().registry_state().devices.empty()));
}

}  // namespace vk::app
