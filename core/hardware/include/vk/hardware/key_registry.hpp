// Which FIDO2 security keys are plugged in: a registry of the connected FIDO HID devices with a
// generation number that moves whenever the set changes, kept current by a monitor thread that
// rescans the HID devices. It only sees devices; it knows nothing of credentials.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vk/sync/poisonable_mutex.hpp"

namespace vk::hardware {

struct HardwareKeyDevice {
  std::uint64_t registry_id = 0;            // FNV-1a 64 of the HID path
  std::optional<std::string> product_name;  // absent when blank
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  bool operator==(const HardwareKeyDevice&) const = default;
};

struct HardwareKeyState {
  std::vector<HardwareKeyDevice> devices;
  std::uint64_t generation = 0;
  bool initial_scan_done = false;
};

// One HID device as the enumeration reports it (product string already UTF-8).
struct HidDeviceEntry {
  std::string path;
  std::uint16_t usage_page = 0;
  std::optional<std::string> product;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// All HID devices, or nothing when the enumeration failed.
using HidEnumerator = std::function<std::optional<std::vector<HidDeviceEntry>>()>;
// The shipped enumeration through hidapi (hidraw).
[[nodiscard]] std::optional<std::vector<HidDeviceEntry>> enumerate_hid_devices();

inline constexpr std::uint16_t kFidoUsagePage = 0xF1D0;
inline constexpr std::chrono::milliseconds kHardwareKeyRescanInterval{500};

[[nodiscard]] std::uint64_t fnv1a_64(std::string_view bytes);

class HardwareKeyRegistry {
 public:
  explicit HardwareKeyRegistry(HidEnumerator enumerate = enumerate_hid_devices);
  // Stops and joins the monitor, if one was started.
  ~HardwareKeyRegistry();
  HardwareKeyRegistry(const HardwareKeyRegistry&) = delete;
  HardwareKeyRegistry& operator=(const HardwareKeyRegistry&) = delete;

  // Scans now and applies the result (a failed enumeration changes nothing).
  void rescan();
  // A copy of the current devices; still the last list when the lock is poisoned.
  [[nodiscard]] std::vector<HardwareKeyDevice> snapshot() const;
  // 0 when the lock is poisoned.
  [[nodiscard]] std::uint64_t generation() const;
  // List, generation and flag, each read under the lock on its own.
  [[nodiscard]] HardwareKeyState state() const;
  // Rescans every `interval` on a thread of its own until the registry goes away. False when the
  // thread could not be started (or runs already).
  bool start_monitor(std::chrono::milliseconds interval = kHardwareKeyRescanInterval);

#if defined(VORNAKITE_TEST_HOOKS)
  // Runs fn while holding the registry lock; an exception from fn poisons it and is passed on.
  void with_lock_for_testing(const std::function<void()>& fn);
#endif

 private:
  using DeviceMap = std::map<std::uint64_t, HardwareKeyDevice>;
  struct Guarded {
    DeviceMap devices;
    std::uint64_t generation = 0;
    bool initial_scan_done = false;
  };
  [[nodiscard]] std::optional<DeviceMap> scan();
  void apply(DeviceMap next);
  void monitor_loop(std::chrono::milliseconds interval);

  HidEnumerator enumerate_;
  std::mutex scan_mutex_;  // hidapi enumerations never run side by side
  mutable PoisonableMutex<Guarded> state_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread monitor_;
};

// The process's registry: created, with its monitor, on first use; lives until the process ends.
void init_hardware_key_registry();
[[nodiscard]] std::vector<HardwareKeyDevice> snapshot_hardware_keys();
[[nodiscard]] std::uint64_t read_hardware_key_generation();
[[nodiscard]] HardwareKeyState read_hardware_key_state();
// The enumeration the process registry scans with (the shipped hidapi one unless set). Takes
// effect only when set before the registry is first used.
void set_process_hid_enumerator(HidEnumerator enumerate);
void rescan_hardware_keys();

}  // namespace vk::hardware
