// The security-key commands through their bodies: the list of registered keys merged with the
// plugged-in key (the software authenticator through the real libfido2 client, a registry on a
// scripted enumeration), the removal through the real login-picture write path, the presence
// commands and the watcher.
#include <gtest/gtest.h>
#include <fido.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/rigs/command_rig.hpp"
#include "hardware/hardware_commands.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/soft_authenticator.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;
using vk::auth::StoredCredential;
using vk::hardware::HardwareKeyDevice;
using vk::hardware::HardwareKeyState;
using vk::hardware::HidDeviceEntry;
using Aaguid = std::array<std::uint8_t, 16>;

// Runs the security-key commands by name through run_command and compares the answers, error texts
// and JSON with exact expected values. In the fixture's tests the data takes one path: set_payload
// puts credentials into the session's memory, install replaces the device access the commands
// call, the command runs, and memory or the picture on disk is read back. The installed access and
// carrier services live outside AppState, so TearDown has to put them back. The presence tests use
// no login session; they read a registry fed by a scripted device list, run the watcher on the
// test's own thread through hooks, and finally start the real watcher thread.
constexpr Aaguid kModelA = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr Aaguid kModelB = {0xb2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A sealed credential gets a salt and a wrapped secret along with its flag, so the three agree.
// The bytes are filler, since no test here unwraps them.
StoredCredential credential(std::vector<std::uint8_t> id, std::string name, const Aaguid& model,
                            bool sealed) {
  StoredCredential c;
  c.credential_id = std::move(id);
  c.display_name = std::move(name);
  c.aaguid = model;
  c.sealed = sealed;
  if (sealed) {
    c.prf_salt.emplace();
    c.prf_salt->fill(3);
    c.wrapped_seal_secret = std::vector<std::uint8_t>(60, 9);
  }
  return c;
}

// Vendor and product ids are the same for each entry, so tests tell devices apart by path, usage
// page and product text. The wire shows the ids in decimal: 0x1050 is 4176 and 0x0407 is 1031.
HidDeviceEntry hid(std::string path, std::uint16_t page, std::optional<std::string> product) {
  return {std::move(path), page, std::move(product), 0x1050, 0x0407};
}

// What the commands reach: the soft key (or no key), the HID list and the registry's devices.
struct Devices {
  std::shared_ptr<vk::test::SoftAuthenticator> key;  // none: nothing answers
  // An empty list means the enumeration ran and found nothing; nullopt means it could not start.
  // The default is the empty list, but writing {} for this member in a braced Devices gives
  // nullopt.
  std::optional<std::vector<HidDeviceEntry>> hid = std::vector<HidDeviceEntry>{};
  std::size_t registry_devices = 0;
};

// The callbacks capture copies of the fields, so a temporary such as Devices{} may be passed. The
// copied shared_ptr keeps the soft key alive for as long as this access stays installed.
void install(const Devices& d) {
  SecurityKeyAccess access;
  access.open = [key = d.key]() -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
    if (!key) return std::unexpected(std::string("FIDO device not found."));
    fido_dev* dev = key->open_device();
    // A failed open is turned into an error here, so the command sees a probe that failed and not
    // a null device.
    if (dev == nullptr) return std::unexpected(std::string("failed to open device: soft"));
    return vk::hardware::adopt_libfido2_device(dev);
  };
  access.enumerate = [hid = d.hid] { return hid; };
  access.registry_state = [n = d.registry_devices] {
    HardwareKeyState s;
    // Two devices get ids 1 and 2 and carry no product name, so a case can vary only how many
    // devices the registry reports, not what they are called.
    for (std::size_t i = 0; i < n; ++i) s.devices.push_back({i + 1, std::nullopt, 1, 2});
    s.generation = n;
    s.initial_scan_done = true;
    return s;
  };
  install_security_key_access(std::move(access));
}

// The model has to be set before the key is handed out, because the list command matches a
// plugged-in key to stored credentials by this value.
std::shared_ptr<vk::test::SoftAuthenticator> soft_key(const Aaguid& model) {
  auto key = std::make_shared<vk::test::SoftAuthenticator>();
  key->set_aaguid(model);
  return key;
}

// Gives each test its own picture file and an AppState with an open session on it, so that a
// removal goes through a real file write. Credentials placed by set_payload exist in memory only;
// the file learns of them when a command writes it.
class HardwareKeyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_.path() / "login.png";
    vk::test::create_login_picture(picture_, {}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {}, {});
  }
  // One test installs a rename that fails and others install scripted devices. Both are replaced
  // here so that they do not reach the next test.
  void TearDown() override {
    install_security_key_access({});
    install_carrier_services(vk::test::test_carrier_services());
  }
  // Replaces the credentials and the sealed flag in memory and leaves the rest of the payload
  // alone. The payload is dereferenced, so the session must be open.
  void set_payload(std::vector<StoredCredential> credentials, bool sealed) {
    (void)state_->login_stego_payload.with([&](auto& p) {
      p->fido2_credentials = std::move(credentials);
      p->login_stego_sealed = sealed;
    });
    // The secret is set only for a sealed login. A later call with sealed false does not clear a
    // secret set earlier in the same test.
    if (sealed) {
      (void)state_->login_stego_seal_secret.with([](auto& s) {
        s = vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, 0x77));
      });
    }
  }
  // Returns display names in stored order, not credential ids. It reads the session's memory, so a
  // test that cares about the file has to read the disk itself.
  std::vector<std::string> memory_ids() {
    std::vector<std::string> ids;
    (void)state_->login_stego_payload.with([&](auto& p) {
      for (const auto& c : p->fido2_credentials) ids.push_back(c.display_name);
    });
    return ids;
  }
  json list() {
    const Answer a = run_command(state_, "list_hardware_keys", json::object());
    EXPECT_TRUE(a.ok) << a.wire;
    return json::parse(a.wire);
  }

  vk::test::TempDir dir_;
  std::filesystem::path picture_;
  std::shared_ptr<AppState> state_;
};

// Builds one expected list entry; the three flags follow the order registered, connected, sealed.
// JSON objects compare by content, so the order of members is not checked here, while the order of
// entries in the surrounding array is.
json item(std::string id, std::string name, bool registered, bool connected, bool sealed) {
  return {{"id", id}, {"name", name},           {"keyType", "FIDO2"},
          {"registered", registered}, {"connected", connected}, {"sealed", sealed}};
}

// The plugged-in key comes first when the probe can read it, under its product text, and takes the
// id and sealed flag of the credential it matches. The other stored keys follow in stored order.
// When the probe fails, the stored keys alone are listed, and the registry's device count decides
// whether they show as connected.
TEST_F(HardwareKeyCommandsTest, ListMergesThePluggedInKeyWithTheRegisteredOnes) {
  // The id on the wire is the credential id in lower-case hex with leading zeros kept: bytes 0a bc
  // become "0abc".
  const auto two = std::vector<StoredCredential>{credential({0x0a, 0xbc}, "Desk", kModelA, true),
                                                 credential({0x0d}, "Travel", kModelB, false)};
  // One and Two share a model, so the model alone cannot tell which of them is plugged in. The
  // same three keys also serve the case with fewer devices than keys.
  const auto three = std::vector<StoredCredential>{
      credential({1}, "One", kModelA, true), credential({2}, "Two", kModelA, true),
      credential({3}, "Three", kModelB, true)};
  const auto zero_model = std::vector<StoredCredential>{credential({5}, "Zero", Aaguid{}, true)};
  // The mouse stands first on purpose: the product name must come from the entry with the FIDO
  // usage page, not from the first entry.
  const std::vector<HidDeviceEntry> mouse_then_key = {
      hid("/dev/hidraw0", 0x0001, "USB Optical Mouse"),
      hid("/dev/hidraw1", vk::hardware::kFidoUsagePage, "Soft Key 5")};
  struct Case {
    const char* what;
    std::vector<StoredCredential> registered;
    Devices devices;
    bool decoy;
    json expected;
  };
  // The failed-probe cases pin the counting rule. One device for one key and two for two mark them
  // all connected, since each key can be accounted for. Two devices for three keys mark none,
  // because nothing says which one is absent.
  const std::vector<Case> cases = {
      {"no key, nothing attached", two, {}, false,
       json::array({item("0abc", "Desk", true, false, true),
                    item("0d", "Travel", true, false, false)})},
      {"probe fails, the registry reports one device: the only registered key", {two[0]},
       {nullptr, std::vector<HidDeviceEntry>{}, 1}, false,
       json::array({item("0abc", "Desk", true, true, true)})},
      {"probe fails, two devices for three keys: none", three, {nullptr, {}, 2}, false,
       json::array({item("01", "One", true, false, true), item("02", "Two", true, false, true),
                    item("03", "Three", true, false, true)})},
      {"probe fails, two devices for two keys: both", two, {nullptr, {}, 2}, false,
       json::array({item("0abc", "Desk", true, true, true),
                    item("0d", "Travel", true, true, false)})},
      {"a key of another model", {two[0]}, {soft_key(kModelB), mouse_then_key, 1}, false,
       json::array({item("", "Soft Key 5", false, true, false),
                    item("0abc", "Desk", true, false, true)})},
      {"a key matching the second credential", two, {soft_key(kModelB), mouse_then_key, 1}, false,
       json::array({item("0d", "Soft Key 5", true, true, false),
                    item("0abc", "Desk", true, false, true)})},
      {"one model twice: the first stored is shown", three, {soft_key(kModelA), mouse_then_key, 1},
       false,
       json::array({item("01", "Soft Key 5", true, true, true), item("02", "Two", true, false, true),
                    item("03", "Three", true, false, true)})},
      {"an all-zero model matches nothing", zero_model, {soft_key(Aaguid{}), mouse_then_key, 1},
       false,
       json::array({item("", "Soft Key 5", false, true, false),
                    item("05", "Zero", true, false, true)})},
      {"a key without product text", {}, {soft_key(kModelA), std::vector{hid("/dev/hidraw3",
                                           vk::hardware::kFidoUsagePage, std::nullopt)}, 1},
       false, json::array({item("", "FIDO2 Security Key", false, true, false)})},
      {"enumeration cannot start: no connected key", {two[0]}, {soft_key(kModelA), std::nullopt, 0},
       false, json::array({item("0abc", "Desk", true, false, true)})},
      {"decoy session: only the plugged-in key", two, {soft_key(kModelA), mouse_then_key, 1}, true,
       json::array({item("", "Soft Key 5", false, true, false)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The login itself is unsealed in each case, yet entries still report sealed true: the field
    // follows the credential's own flag. Payload, decoy flag and devices are all set again per
    // case, so no case depends on the one before.
    set_payload(c.registered, false);
    (void)state_->is_decoy_session.with([&](bool& d) { d = c.decoy; });
    install(c.devices);
    EXPECT_EQ(list(), c.expected);
  }
}

// Only the unlocked flag is cleared while the payload stays in memory, so the refusal must come
// from the flag and not from missing data.
TEST_F(HardwareKeyCommandsTest, ListNeedsAnOpenVault) {
  (void)state_->is_unlocked.with([](bool& v) { v = false; });
  const Answer a = run_command(state_, "list_hardware_keys", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "Validation error: Not authenticated. Please log in first.");
}

TEST_F(HardwareKeyCommandsTest, RemoveChecksTheKeyIdFirst) {
  set_payload({credential({0xab, 0xcd}, "Desk", kModelA, false)}, false);
  // The inputs fix the order of the checks. 513 times 'z' is reported as too long although it is
  // not hex either, so length comes first. The null byte has its own message ahead of the hex
  // check, and its string needs the explicit length 5 because a plain literal would end at "ab".
  // "abc" is valid hex with an odd digit count, and "abce" decodes but differs from the stored
  // abcd.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(513, 'a'), "Validation error: Key-ID too long (max 512 chars, got 513)"},
      {std::string(513, 'z'), "Validation error: Key-ID too long (max 512 chars, got 513)"},
      {std::string("ab\0cd", 5), "Validation error: Key-ID contains invalid characters (null byte)"},
      {"xyz0", "Validation error: Key-ID must be hexadecimal"},
      {"ab cd", "Validation error: Key-ID must be hexadecimal"},
      {"abc", "Validation error: Invalid key ID format"},
      {"", "Validation error: Hardware key not found"},
      {"abce", "Validation error: Hardware key not found"},
  };
  for (const auto& [id, message] : cases) {
    const Answer a = run_command(state_, "remove_hardware_key", {{"keyId", id}});
    EXPECT_FALSE(a.ok) << id;
    EXPECT_EQ(error_message(a), message) << id.size();
  }
  // None of the refused ids may have changed the stored list.
  EXPECT_EQ(memory_ids(), std::vector<std::string>{"Desk"});
  // Upper- and lower-case digits name the same key.
  const Answer removed = run_command(state_, "remove_hardware_key", {{"keyId", "ABCD"}});
  ASSERT_TRUE(removed.ok) << removed.wire;
  EXPECT_EQ(removed.wire, "null");
  EXPECT_TRUE(memory_ids().empty());
}

// A plain credential cannot open a sealed login, so it does not count as a replacement: with one
// sealing and one plain key, the sealing one must stay.
TEST_F(HardwareKeyCommandsTest, TheLastSealingKeyOfASealedLoginStays) {
  set_payload({credential({1}, "Sealed", kModelA, true), credential({2}, "Plain", kModelA, false)},
              true);
  const Answer refused = run_command(state_, "remove_hardware_key", {{"keyId", "01"}});
  EXPECT_EQ(error_message(refused),
            "Validation error: This is the only hardware key that can open this sealed login. "
            "Activate a replacement key first, then remove this one.");
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"Sealed", "Plain"}));

  // With a second sealing key one may go; the picture on disk is rewritten and stays sealed.
  set_payload({credential({1}, "First", kModelA, true), credential({2}, "Second", kModelB, true)},
              true);
  const Answer removed = run_command(state_, "remove_hardware_key", {{"keyId", "01"}});
  ASSERT_TRUE(removed.ok) << removed.wire;
  EXPECT_EQ(memory_ids(), std::vector<std::string>{"Second"});
  // Memory alone would not show that the removal was saved, so the picture is read back from disk
  // and checked for the remaining key, the sealed flag and the generation, which is 1 after one
  // refusal and one completed removal.
  auto disk = vk::test::read_login_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  ASSERT_EQ(disk->payload.fido2_credentials.size(), 1u);
  EXPECT_EQ(disk->payload.fido2_credentials[0].display_name, "Second");
  EXPECT_TRUE(disk->payload.login_stego_sealed);
  EXPECT_EQ(disk->payload.state_generation, 1u);
  // The last one now refuses.
  EXPECT_FALSE(run_command(state_, "remove_hardware_key", {{"keyId", "02"}}).ok);

  // A login that is not sealed lets a sealed credential go.
  set_payload({credential({7}, "Only", kModelA, true)}, false);
  ASSERT_TRUE(run_command(state_, "remove_hardware_key", {{"keyId", "07"}}).ok);
  EXPECT_TRUE(memory_ids().empty());
}

// The removal must not leave memory ahead of the file. When the write fails, the key is still in
// memory and still listed, which matches what the picture holds.
TEST_F(HardwareKeyCommandsTest, AFailedWriteKeepsTheKeyListed) {
  set_payload({credential({1}, "Desk", kModelA, false)}, false);
  auto services = vk::test::test_carrier_services();
  // The hook reports failure by returning an error number, so the new file never takes the
  // picture's place.
  services.rename_file = [](const auto&, const auto&) { return EIO; };
  install_carrier_services(services);
  const Answer failed = run_command(state_, "remove_hardware_key", {{"keyId", "01"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(memory_ids(), std::vector<std::string>{"Desk"});
  // With neither a key nor a registry device, the list shows only stored data, which is why the
  // entry has connected false.
  install(Devices{});
  EXPECT_EQ(list(), json::array({item("01", "Desk", true, false, false)}));
}

// The refusal leaves the stored keys alone, and its text does not mention a decoy.
TEST_F(HardwareKeyCommandsTest, ADecoySessionRemovesNothing) {
  set_payload({credential({1}, "Desk", kModelA, false)}, false);
  (void)state_->is_decoy_session.with([](bool& d) { d = true; });
  const Answer a = run_command(state_, "remove_hardware_key", {{"keyId", "01"}});
  EXPECT_EQ(error_message(a), "Validation error: Operation unavailable.");
  EXPECT_EQ(memory_ids(), std::vector<std::string>{"Desk"});
}

// ---- Presence -----------------------------------------------------------------------------------

class ScriptedHid {
 public:
  // A new list has no effect on a registry by itself; it is picked up at the next rescan.
  void set(std::vector<HidDeviceEntry> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  // The returned function holds a pointer to this object, so the object must outlive the registry
  // that uses it; the tests declare it first. It copies the list under the lock and returns a
  // value each time, so a failed enumeration cannot be played here.
  vk::hardware::HidEnumerator enumerator() {
    return [this] {
      std::lock_guard lock(mutex_);
      return std::optional(devices_);
    };
  }

 private:
  std::mutex mutex_;
  std::vector<HidDeviceEntry> devices_;
};

// Stores events in the order they arrive. The watcher thread emits while the test reads, so both
// sides take the mutex, which is public for that reason. restart may not return, hence the abort.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

TEST(HardwareKeyPresence, StateCommandsAnswerTheRegistry) {
  ScriptedHid hid_list;
  vk::hardware::HardwareKeyRegistry registry(hid_list.enumerator());
  SecurityKeyAccess access;
  access.registry_state = [&registry] { return registry.state(); };
  // Only the registry callback is filled in: the two commands tested here answer from the
  // registry's state without opening a key.
  install_security_key_access(access);
  auto state = std::make_shared<AppState>();

  // Compared as text, so the member order counts too. Building a registry does not scan: until the
  // first rescan the generation is 0 and the scan flag is false.
  EXPECT_EQ(run_command(state, "get_hardware_key_state", json::object()).wire,
            R"({"generation":0,"initialScanDone":false,"devices":[]})");
  EXPECT_EQ(run_command(state, "is_hardware_key_connected", json::object()).wire, "false");
  // Three entries, of which the keyboard must be dropped by its usage page, leaving two devices.
  hid_list.set({hid("/dev/hidraw4", vk::hardware::kFidoUsagePage, std::nullopt),
                hid("/dev/hidraw5", 0x0001, "Keyboard"),
                hid("/dev/hidraw6", vk::hardware::kFidoUsagePage, "Key Two")});
  registry.rescan();
  const Answer two = run_command(state, "get_hardware_key_state", json::object());
  const json parsed = json::parse(two.wire);
  EXPECT_EQ(parsed["generation"], 1);
  EXPECT_EQ(parsed["initialScanDone"], true);
  ASSERT_EQ(parsed["devices"].size(), 2u);
  // A set makes the check independent of the order in which the registry reports its devices. The
  // key without product text appears as JSON null.
  std::set<json> names;
  for (const auto& d : parsed["devices"]) {
    EXPECT_EQ(d["vendorId"], 0x1050);
    EXPECT_EQ(d["productId"], 0x0407);
    names.insert(d["productName"]);
  }
  EXPECT_EQ(names, (std::set<json>{nullptr, "Key Two"}));
  // Members in the documented order.
  const std::string unnamed = std::to_string(vk::hardware::fnv1a_64("/dev/hidraw4"));
  EXPECT_NE(two.wire.find(R"({"registryId":)" + unnamed +
                          R"(,"productName":null,"vendorId":4176,"productId":1031})"),
            std::string::npos)
      << two.wire;
  EXPECT_EQ(run_command(state, "is_hardware_key_connected", json::object()).wire, "true");
  // The installed callback refers to the local registry, so it is replaced before that object goes
  // away.
  install_security_key_access({});
}

// The watcher against a registry on a scripted enumeration: each tick of its sleep is one step
// of the script, which may change the attached devices and rescan.
TEST(HardwareKeyPresence, WatcherEmitsOnceAtStartAndOncePerGenerationItSees) {
  ScriptedHid hid_list;
  vk::hardware::HardwareKeyRegistry registry(hid_list.enumerator());
  const auto key = hid("/dev/hidraw7", vk::hardware::kFidoUsagePage, "Key");
  const auto other = hid("/dev/hidraw8", vk::hardware::kFidoUsagePage, "Other");
  // The generation goes from 0 to 1 at the first scan even though it finds nothing, to 2 with the
  // first key, to 3 and 4 within the fourth step, and stays at 4 in the last step. The watcher
  // should therefore send generations 0, 1, 2 and 4.
  std::vector<std::function<void()>> script = {
      [&] { registry.rescan(); },  // first scan: empty, generation 1
      [] {},                       // nothing changed
      [&] { hid_list.set({key}); registry.rescan(); },
      [&] {  // two changes within one period: one event with the latest set
        hid_list.set({key, other});
        registry.rescan();
        hid_list.set({other});
        registry.rescan();
      },
      [&] { registry.rescan(); },  // same set: no new generation
  };
  std::size_t tick = 0;
  std::vector<std::chrono::nanoseconds> slept;
  HardwareKeyWatcherHooks hooks;
  hooks.init_registry = [] {};
  hooks.read_generation = [&] { return registry.generation(); };
  hooks.read_state = [&] { return registry.state(); };
  // Sleeping takes no time here: the hook notes the requested duration and runs the next step, so
  // device changes fall between two looks of the watcher.
  hooks.sleep = [&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    script[tick++]();
  };
  // Turns false after the fifth step, which ends the watcher and keeps the script index in range.
  hooks.running = [&] { return tick < script.size(); };
  RecordingApp app;
  hw_key_watcher(app, hooks);

  // Five steps give four events: one at the start and one each for steps one, three and four.
  // Steps two and five change nothing and must stay silent.
  ASSERT_EQ(app.events.size(), 4u);
  for (const auto& [name, _] : app.events) EXPECT_EQ(name, "hw:key-state");
  EXPECT_EQ(app.events[0].second,
            json::parse(R"({"generation":0,"initialScanDone":false,"devices":[]})"));
  EXPECT_EQ(app.events[1].second,
            json::parse(R"({"generation":1,"initialScanDone":true,"devices":[]})"));
  EXPECT_EQ(app.events[2].second["generation"], 2);
  EXPECT_EQ(app.events[2].second["devices"][0]["productName"], "Key");
  // Generation 3 was never seen by the watcher, so the event jumps from 2 to 4 and carries only
  // the device left at the end.
  EXPECT_EQ(app.events[3].second["generation"], 4);
  ASSERT_EQ(app.events[3].second["devices"].size(), 1u);
  EXPECT_EQ(app.events[3].second["devices"][0]["productName"], "Other");
  for (const auto d : slept) EXPECT_EQ(d, std::chrono::milliseconds(250));
}

// Linux keeps one directory per thread under /proc/self/task, with the thread's name in comm. A
// thread that ends between the listing and the read just adds an empty name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The second start must report false and add no thread. The new thread may take a moment to set
// its name, so the test polls up to 200 times with 10 ms between tries, about two seconds.
TEST(HardwareKeyPresence, TheWatcherThreadStartsOnceUnderItsName) {
  auto app = std::make_shared<RecordingApp>();
  EXPECT_TRUE(start_hw_key_watcher_thread(app));
  EXPECT_FALSE(start_hw_key_watcher_thread(app));
  bool named = false;
  for (int i = 0; i < 200 && !named; ++i) {
    const auto names = thread_names();
    // Linux cuts thread names to 15 characters, and this one has exactly 15. A count of exactly
    // one also rules out a second watcher.
    named = std::count(names.begin(), names.end(), "vornakite-hw-st") == 1;
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(named);
  // Its first event comes at once.
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is released before the sleep; holding it through the wait would block the very
      // emit the test is waiting for.
      std::lock_guard lock(app->mutex);
      if (!app->events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This test does not stop the watcher, so the events are read under the lock even after the
  // wait.
  std::lock_guard lock(app->mutex);
  ASSERT_FALSE(app->events.empty());
  EXPECT_EQ(app->events[0].first, "hw:key-state");
}

}  // namespace
}  // namespace vk::app
