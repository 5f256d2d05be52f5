#include "vk/hardware/key_registry.hpp"

#include <hidapi/hidapi.h>
#include <pthread.h>

#include <cwctype>
#include <mutex>

#include "vk/codec/utf8.hpp"

namespace vk::hardware {
namespace {

// hidapi reports wide strings (UTF-32 on Linux); the registry keeps UTF-8.
std::string utf8_of(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    vk::codec::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

bool has_visible_character(const std::string& text) {
  for (const unsigned char c : text) {
    if (c >= 0x80 || !std::iswspace(c)) return true;
  }
  return false;
}

bool same_set(const std::map<std::uint64_t, HardwareKeyDevice>& current,
              const std::map<std::uint64_t, HardwareKeyDevice>& next) {
  if (current.size() != next.size()) return false;
  for (const auto& [id, device] : current) {
    auto it = next.find(id);
    if (it == next.end() || !(it->second == device)) return false;
  }
  return true;
}

std::mutex g_process_enumerator_mutex;
HidEnumerator& process_enumerator() {
  static HidEnumerator enumerate = enumerate_hid_devices;
  return enumerate;
}

HardwareKeyRegistry& process_registry() {
  // Created once, never destroyed: its monitor runs until the process ends.
  static HardwareKeyRegistry* registry = [] {
    HidEnumerator enumerate;
    {
      std::lock_guard lock(g_process_enumerator_mutex);
      enumerate = process_enumerator();
    }
    auto* r = new HardwareKeyRegistry(std::move(enumerate));
    (void)r->start_monitor(kHardwareKeyRescanInterval);
    return r;
  }();
  return *registry;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::vector<HidDeviceEntry>> enumerate_hid_devices() {
  // hidapi keeps its last error in one process-wide string that hid_init frees and hid_enumerate
  // replaces, so two callers at once (the registry's monitor and a key probe) free it twice.
  // Every call into it goes through this lock.
  static std::mutex hidapi_mutex;
  std::lock_guard lock(hidapi_mutex);
  if (hid_init() != 0) return std::nullopt;
  hid_device_info* list = hid_enumerate(0, 0);
  // hidapi answers both "no devices" and a failure with an empty list; only its error text tells
  // them apart. A failure must not read as "every key was pulled out".
  if (list == nullptr) {
    const std::string error = utf8_of(hid_error(nullptr));
    if (!error.empty() && error != "Success" && error.rfind("No HID devices", 0) != 0) {
      return std::nullopt;
    }
  }
  std::vector<HidDeviceEntry> out;
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    HidDeviceEntry entry;
    entry.path = d->path != nullptr ? d->path : "";
    entry.usage_page = d->usage_page;
    if (d->product_string != nullptr) entry.product = utf8_of(d->product_string);
    entry.vendor_id = d->vendor_id;
    entry.product_id = d->product_id;
    out.push_back(std::move(entry));
  }
  hid_free_enumeration(list);
  return out;
}

HardwareKeyRegistry::HardwareKeyRegistry(HidEnumerator enumerate)
    : enumerate_(std::move(enumerate)) {}

HardwareKeyRegistry::~HardwareKeyRegistry() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

std::optional<HardwareKeyRegistry::DeviceMap> HardwareKeyRegistry::scan() {
  std::optional<std::vector<HidDeviceEntry>> entries;
  {
    std::lock_guard lock(scan_mutex_);
    entries = enumerate_();
  }
  if (!entries) return std::nullopt;
  DeviceMap devices;
  for (const auto& e : *entries) {
    if (e.usage_page != kFidoUsagePage || e.path.empty()) continue;
    HardwareKeyDevice device;
    device.registry_id = fnv1a_64(e.path);
    if (e.product && has_visible_character(*e.product)) device.product_name = e.product;
    device.vendor_id = e.vendor_id;
    device.product_id = e.product_id;
    devices[device.registry_id] = std::move(device);  // a later duplicate id replaces the earlier
  }
  return devices;
}

void HardwareKeyRegistry::apply(DeviceMap next) {
  auto guard = state_.lock();
  if (state_.poisoned()) return;  // the data may be half-changed: leave it alone
  const bool was_done = guard->initial_scan_done;
  guard->initial_scan_done = true;
  if (was_done && same_set(guard->devices, next)) return;
  guard->devices = std::move(next);
  ++guard->generation;
}

void HardwareKeyRegistry::rescan() {
  if (auto devices = scan()) apply(std::move(*devices));
}

std::vector<HardwareKeyDevice> HardwareKeyRegistry::snapshot() const {
  auto guard = state_.lock();
  std::vector<HardwareKeyDevice> out;
  for (const auto& [id, device] : guard->devices) out.push_back(device);
  return out;
}

std::uint64_t HardwareKeyRegistry::generation() const {
  auto guard = state_.lock();
  return state_.poisoned() ? 0 : guard->generation;
}

HardwareKeyState HardwareKeyRegistry::state() const {
  HardwareKeyState out;
  out.devices = snapshot();
  out.generation = generation();
  auto guard = state_.lock();
  out.initial_scan_done = !state_.poisoned() && guard->initial_scan_done;
  return out;
}

bool HardwareKeyRegistry::start_monitor(std::chrono::milliseconds interval) {
  if (monitor_.joinable()) return false;
  try {
    monitor_ = std::thread([this, interval] { monitor_loop(interval); });
  } catch (const std::system_error&) {
    return false;  // the registry still works through rescan()
  }
  // Thread names are limited to 15 characters.
  pthread_setname_np(monitor_.native_handle(), "vk-fido-monitor");
  return true;
}

void HardwareKeyRegistry::monitor_loop(std::chrono::milliseconds interval) {
  std::unique_lock lock(stop_mutex_);
  while (!stop_) {
    lock.unlock();
    rescan();
    lock.lock();
    // A steady-clock wait: a signal or a spurious wake-up only resumes the rest of it.
    stop_cv_.wait_for(lock, interval, [this] { return stop_; });
  }
}

#if defined(VORNAKITE_TEST_HOOKS)
void HardwareKeyRegistry::with_lock_for_testing(const std::function<void()>& fn) {
  auto guard = state_.lock();
  fn();
}
#endif

void init_hardware_key_registry() {
  (void)process_registry();
}

std::vector<HardwareKeyDevice> snapshot_hardware_keys() {
  return process_registry().snapshot();
}

std::uint64_t read_hardware_key_generation() {
  return process_registry().generation();
}

void set_process_hid_enumerator(HidEnumerator enumerate) {
  std::lock_guard lock(g_process_enumerator_mutex);
  process_enumerator() = enumerate ? std::move(enumerate) : HidEnumerator(enumerate_hid_devices);
}

HardwareKeyState read_hardware_key_state() {
  return process_registry().state();
}

void rescan_hardware_keys() {
  process_registry().rescan();
}

}  // namespace vk::hardware
