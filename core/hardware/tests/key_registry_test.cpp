/*
 * Tests the registry of plugged-in FIDO keys, which turns HID enumerations into a device list and
 * a generation number that rises when that list changes. Most tests feed it a scripted enumerator,
 * change the scripted devices, trigger a scan directly or through the monitor thread, and compare
 * generation and snapshot. The last two use the real enumeration of the machine, so they can only
 * compare results with each other or count successful calls.
 */
#include "vk/hardware/key_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vk::hardware {
namespace {

using namespace std::chrono_literals;

// HID devices as the test sets them; nothing models a failed enumeration until `fail` is set.
struct FakeHid {
  // Guards the device list, which the monitor thread copies while a test replaces it.
  std::mutex mutex;
  std::vector<HidDeviceEntry> devices;
  // The tests set this without taking the lock, which is allowed only while no monitor is running.
  bool fail = false;
  // Raised before the failure check, so failed enumerations count too. It is atomic because the
  // monitor raises it while the test reads it.
  std::atomic<int> scans{0};

  HidEnumerator enumerator() {
    // The lambda keeps a pointer to this object, so the object must outlive the registry that
    // calls it. The tests declare it first, and it is therefore destroyed last.
    return [this]() -> std::optional<std::vector<HidDeviceEntry>> {
      ++scans;
      std::lock_guard lock(mutex);
      if (fail) return std::nullopt;
      return devices;
    };
  }
  void set(std::vector<HidDeviceEntry> d) {
    std::lock_guard lock(mutex);
    devices = std::move(d);
  }
};

HidDeviceEntry fido_key(std::string path, std::optional<std::string> product = "Key",
                        std::uint16_t vid = 0x1050, std::uint16_t pid = 0x0407) {
  // The usage page is what makes the registry list an entry; the keyboard entries in the tests
  // differ in it and are left out.
  return {std::move(path), kFidoUsagePage, std::move(product), vid, pid};
}

TEST(Fnv1a64, KnownValues) {
  // With no bytes to mix in, FNV-1a returns its starting value unchanged.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(HardwareKeyRegistry, GenerationCountsChangesOnly) {
  FakeHid hid;
  HardwareKeyRegistry registry(hid.enumerator());
  auto before = registry.state();
  EXPECT_EQ(before.generation, 0u);
  EXPECT_TRUE(before.devices.empty());
  EXPECT_FALSE(before.initial_scan_done);

  hid.fail = true;  // an enumeration that fails is no scan: the state stays as before
  registry.rescan();
  EXPECT_EQ(registry.generation(), 0u);
  EXPECT_FALSE(registry.state().initial_scan_done);
  hid.fail = false;

  registry.rescan();  // no key: the first scan still counts
  auto first = registry.state();
  EXPECT_EQ(first.generation, 1u);
  EXPECT_TRUE(first.devices.empty());
  EXPECT_TRUE(first.initial_scan_done);
  registry.rescan();
  registry.rescan();
  EXPECT_EQ(registry.generation(), 1u);

  // The steps share one registry and build on generation 1 from above, so their order matters. A
  // keyboard does not raise the number because it never enters the list. A new product string on
  // the same path does (2 to 3), and so does the same key on another path (3 to 4).
  const struct {
    const char* name;
    std::vector<HidDeviceEntry> devices;
    std::uint64_t generation;
  } steps[] = {
      {"key plugged in", {fido_key("/dev/hidraw3")}, 2},
      {"same again", {fido_key("/dev/hidraw3")}, 2},
      {"keyboard added", {fido_key("/dev/hidraw3"), {"/dev/hidraw0", 0x0001, "Kbd", 1, 2}}, 2},
      {"other product string", {fido_key("/dev/hidraw3", "Key 2")}, 3},
      {"other port", {fido_key("/dev/hidraw5", "Key 2")}, 4},
      {"pulled out", {}, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    hid.set(s.devices);
    registry.rescan();
    EXPECT_EQ(registry.generation(), s.generation);
  }

  // A key is present while enumeration fails, so a scan applied by mistake would show as
  // generation 6 and a filled snapshot.
  hid.set({fido_key("/dev/hidraw9")});
  hid.fail = true;  // a failed enumeration changes nothing
  registry.rescan();
  EXPECT_EQ(registry.generation(), 5u);
  EXPECT_TRUE(registry.snapshot().empty());
}

TEST(HardwareKeyRegistry, DevicesAsListed) {
  FakeHid hid;
  hid.set({
      fido_key("/dev/hidraw1", "YubiKey FIDO", 0x1050, 0x0407),
      fido_key("/dev/hidraw2", "   \t"),                     // blank product: no name
      fido_key("/dev/hidraw3", std::nullopt),                // none reported
      fido_key("", "pathless"),                              // never listed
      {"/dev/hidraw0", 0x0001, "Keyboard", 0x046d, 0xc31c},  // another usage page
  });
  HardwareKeyRegistry registry(hid.enumerator());
  registry.rescan();
  auto devices = registry.snapshot();
  ASSERT_EQ(devices.size(), 3u);
  // Indexed by id, which is the hash of the device path, so the checks do not depend on the order
  // of the snapshot.
  std::map<std::uint64_t, HardwareKeyDevice> by_id;
  for (const auto& d : devices) by_id[d.registry_id] = d;
  const auto& yubi = by_id.at(fnv1a_64("/dev/hidraw1"));
  EXPECT_EQ(yubi.product_name, "YubiKey FIDO");
  EXPECT_EQ(yubi.vendor_id, 0x1050);
  EXPECT_EQ(yubi.product_id, 0x0407);
  EXPECT_FALSE(by_id.at(fnv1a_64("/dev/hidraw2")).product_name.has_value());
  EXPECT_FALSE(by_id.at(fnv1a_64("/dev/hidraw3")).product_name.has_value());
}

TEST(HardwareKeyRegistry, MonitorPicksUpChangesAtItsInterval) {
  FakeHid hid;
  HardwareKeyRegistry registry(hid.enumerator());
  ASSERT_TRUE(registry.start_monitor(5ms));
  EXPECT_FALSE(registry.start_monitor(5ms));  // one monitor per registry
  const auto wait_for_generation = [&](std::uint64_t g) {
    // The limit keeps a stalled monitor from hanging the test: the last generation seen is
    // returned and the caller's comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (registry.generation() < g && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return registry.generation();
  };
  // Nobody calls rescan here, so generation 1 comes from the monitor's own first scan. Each change
  // is awaited before the next is made, since two changes between scans could be seen as one or
  // not at all.
  EXPECT_EQ(wait_for_generation(1), 1u);
  hid.set({fido_key("/dev/hidraw4")});
  EXPECT_EQ(wait_for_generation(2), 2u);
  EXPECT_EQ(registry.snapshot().size(), 1u);
  hid.set({});
  EXPECT_EQ(wait_for_generation(3), 3u);
  // With nothing changing, further scans leave the generation where it is.
  const int scans = hid.scans;
  while (hid.scans < scans + 3) std::this_thread::sleep_for(1ms);
  // The loop above waits for scans to be counted instead of sleeping for a fixed time, so the
  // monitor has really enumerated again.
  EXPECT_EQ(registry.generation(), 3u);
}

#if defined(VORNAKITE_TEST_HOOKS)
// An exception thrown while the lock is held poisons the registry. From then on scans are ignored
// and the state reports generation 0 with no initial scan, yet the old device list can still be
// read.
TEST(HardwareKeyRegistry, PoisonedLockFreezesTheRegistry) {
  FakeHid hid;
  hid.set({fido_key("/dev/hidraw1")});
  HardwareKeyRegistry registry(hid.enumerator());
  registry.rescan();
  ASSERT_EQ(registry.generation(), 1u);
  EXPECT_THROW(registry.with_lock_for_testing([] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // With the key gone, a scan that was applied would empty the list; the one remaining device
  // shows that it was not.
  hid.set({});
  registry.rescan();  // not applied
  const auto state = registry.state();
  EXPECT_EQ(state.generation, 0u);
  EXPECT_FALSE(state.initial_scan_done);
  EXPECT_EQ(state.devices.size(), 1u);  // the last list is still there
}
#endif

TEST(ProcessKeyRegistry, RescanOnThisMachine) {
  // The real devices are unknown, so nothing is assumed about their number. Generation is at least
  // 1 because the first successful scan counts even when it finds no key.
  init_hardware_key_registry();
  rescan_hardware_keys();
  const auto state = read_hardware_key_state();
  EXPECT_TRUE(state.initial_scan_done);
  EXPECT_GE(state.generation, 1u);
  const auto generation = read_hardware_key_generation();
  rescan_hardware_keys();
  rescan_hardware_keys();
  // Nothing is plugged in or out during the test.
  EXPECT_EQ(read_hardware_key_generation(), generation);
  EXPECT_EQ(snapshot_hardware_keys().size(), state.devices.size());
}

// The registry's monitor and a key probe enumerate from their own threads; hidapi's global error
// string must not be freed twice when they do so at the same moment.
TEST(HidEnumeration, CallersOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread reports in and then spins until all eight have done so, which makes the first
      // enumerations overlap as closely as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        if (enumerate_hid_devices()) ++answered;
      }
    });
  }
  // The threads use the counters above by reference, so they must finish before those are read or
  // go out of scope.
  for (auto& thread : threads) thread.join();
  // Every call has to succeed: 8 threads times 200 rounds is 1600, and one failed enumeration
  // leaves the total short.
  EXPECT_EQ(answered.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace vk::hardware
