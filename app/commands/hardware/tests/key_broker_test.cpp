// Security keys for the confined program: the sandbox refuses every HID device node, the launcher
// lists the FIDO devices and opens one listed path, and libfido2 runs on the passed descriptor
// against the software authenticator speaking 64-byte HID reports.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hardware/hardware_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/hardware/fido2.hpp"
#include "vk/test/soft_authenticator.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

using vk::hardware::HidDeviceEntry;

constexpr const char* kKeyPath = "/dev/hidraw-test-key";
constexpr const char* kMousePath = "/dev/hidraw-test-mouse";

// Runs `body` in a forked child and returns its exit status; the child reports the first failed
// step by its status, so the test process itself is never confined. `meanwhile` runs here while
// the child runs (threads start after the fork).
template <typename F, typename G>
int in_child(F body, G meanwhile) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  meanwhile();
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Device nodes directly in /dev (and every hidraw node) that the sandbox does not grant.
std::vector<std::string> refused_device_nodes() {
  const std::vector<std::string> granted = {"/dev/null", "/dev/urandom", "/dev/tpm0",
                                            "/dev/tpmrm0"};
  std::vector<std::string> nodes;
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return nodes;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // A watchdog starts counting when opened: never risk it, whatever the outcome.
    if (name.starts_with("watchdog")) continue;
    const std::string path = "/dev/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISCHR(info.st_mode) && !S_ISBLK(info.st_mode)) continue;
    if (std::find(granted.begin(), granted.end(), path) != granted.end()) continue;
    nodes.push_back(path);
  }
  closedir(dir);
  return nodes;
}

// The launcher's scripted devices: the test key and a mouse while no marker file exists, a
// second, nameless key as well once "second" exists, none once "unplugged" exists, a failed
// enumeration once "broken" exists. Opening answers a socket
// end served by the software authenticator for any path it is asked to open.
struct ScriptedBroker {
  std::string folder;
  int key_end = -1;

  void install() const {
    const std::string markers = folder;
    launcher::testing::set_hid_broker(
        [markers]() -> std::optional<std::vector<HidDeviceEntry>> {
          if (std::filesystem::exists(markers + "/broken")) return std::nullopt;
          if (std::filesystem::exists(markers + "/unplugged")) {
            return std::vector<HidDeviceEntry>{};
          }
          std::vector<HidDeviceEntry> devices = {
              {.path = kMousePath, .usage_page = 0x0001, .product = "Test Mouse",
               .vendor_id = 0x1111, .product_id = 0x2222},
              {.path = kKeyPath, .usage_page = vk::hardware::kFidoUsagePage,
               .product = "Test Security Key", .vendor_id = 0x1050, .product_id = 0x0407},
          };
          if (std::filesystem::exists(markers + "/second")) {
            devices.push_back({.path = "/dev/hidraw-test-nameless",
                               .usage_page = vk::hardware::kFidoUsagePage,
                               .product = std::nullopt, .vendor_id = 0x20a0,
                               .product_id = 0x42b1});
          }
          return devices;
        },
        [end = key_end](const std::string&) { return fcntl(end, F_DUPFD_CLOEXEC, 3); });
  }
};

// A program started through the launcher, which the sandbox does not confine.
bool run_through_launcher(const std::vector<std::string>& argv) {
  launcher::SpawnRequest request;
  request.path = argv.front();
  request.argv = argv;
  auto started = launcher::spawn_waitable(request);
  if (!started) return false;
  auto status = launcher::await_exit(started->status_fd);
  close(started->status_fd);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> out{};
  out.fill(value);
  return out;
}

TEST(LauncherKeyBrokerTest, ConfinedProgramReachesTheListedKeyOnlyThroughTheLauncher) {
  vk::test::TempDir temp;
  vk::test::SoftAuthenticator soft;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  ScriptedBroker broker{temp.path().string(), ends[1]};
  broker.install();
  const std::vector<std::string> nodes = refused_device_nodes();
  ASSERT_FALSE(nodes.empty());
  const std::string touch = std::filesystem::exists("/usr/bin/touch") ? "/usr/bin/touch"
                                                                       : "/bin/touch";

  // The key is served in this (unconfined) process; the confined child only holds descriptors.
  std::thread server;
  const int status = in_child([&]() -> int {
    close(ends[0]);
    if (!launcher::start()) return 10;
    close(ends[1]);
    apply_landlock_sandbox();

    // No device node and no hidraw listing without the launcher.
    if (open("/sys/class/hidraw", O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 || errno != EACCES) {
      return 11;
    }
    for (const auto& node : nodes) {
      const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return 12;
      }
      if (errno != EACCES) return 13;
    }

    // The launcher lists the FIDO devices only, with their ids and product text.
    auto listed = launcher::list_fido_hid_devices();
    if (!listed || listed->size() != 1) return 20;
    const auto& key = listed->front();
    if (key.path != kKeyPath || key.usage_page != vk::hardware::kFidoUsagePage ||
        key.product != "Test Security Key" || key.vendor_id != 0x1050 ||
        key.product_id != 0x0407) {
      return 21;
    }

    // Paths outside the latest list are refused, whatever the launcher could open.
    for (const std::string& path :
         {std::string(kMousePath), std::string("/dev/hidraw0"), std::string("/etc/passwd"),
          std::string(kKeyPath) + "/..", std::string(), std::string("/dev/hidraw-test-key\n")}) {
      auto refused = launcher::open_fido_hid_device(path);
      if (refused) {
        close(*refused);
        return 22;
      }
    }
    if (launcher::open_fido_hid_device(std::string(kKeyPath) + std::string(1, '\0'))) return 23;

    // The program's own key access goes through the launcher: the registry scans there and the
    // opener runs libfido2 on the passed descriptor for a registration and two assertions.
    use_launcher_for_security_keys();
    const SecurityKeyAccess access = security_key_access();
    auto registration =
        vk::hardware::fido2_register_seal_credential(filled(0x11), std::nullopt, access.open);
    if (!registration) return 30;
    if (registration->rp_id != vk::hardware::kFido2RelyingPartyId) return 31;
    auto first = vk::hardware::fido2_derive_seal_secret(
        registration->credential_id, registration->prf_salt, std::nullopt, access.open);
    if (!first || first->secret.size() != 32) return 32;
    auto second = vk::hardware::fido2_derive_seal_secret(
        registration->credential_id, registration->prf_salt, std::nullopt, access.open);
    if (!second || second->secret.view() != first->secret.view()) return 33;
    vk::hardware::HardwareKeyState state;
    for (int i = 0; i < 100 && !state.initial_scan_done; ++i) {
      state = access.registry_state();
      if (!state.initial_scan_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (state.devices.size() != 1 || state.devices[0].product_name != "Test Security Key" ||
        state.devices[0].vendor_id != 0x1050) {
      return 34;
    }

    // With two keys the program does not choose one for the user.
    if (!run_through_launcher({touch, broker.folder + "/second"})) return 35;
    auto both = access.enumerate();
    if (!both || both->size() != 2 || (*both)[1].product.has_value()) return 36;
    auto ambiguous = access.open();
    if (ambiguous || ambiguous.error() != "Multiple FIDO devices found.") return 37;

    // The key is pulled out: the launcher's new list is empty and the old path no longer opens.
    if (!run_through_launcher({touch, broker.folder + "/unplugged"})) return 40;
    auto empty = access.enumerate();
    if (!empty || !empty->empty()) return 41;
    if (launcher::open_fido_hid_device(kKeyPath)) return 42;
    auto none = access.open();
    if (none || none.error() != "FIDO device not found.") return 43;

    // An enumeration that fails lists nothing and leaves nothing to open.
    if (!run_through_launcher({touch, broker.folder + "/broken"})) return 50;
    if (access.enumerate().has_value()) return 51;
    if (launcher::open_fido_hid_device(kKeyPath)) return 52;
    return 0;
  }, [&] { server = std::thread([&soft, end = ends[0]] { soft.serve_hid_reports(end); }); });
  shutdown(ends[0], SHUT_RDWR);
  server.join();
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(status, 0);
  // The registration and both assertions reached the authenticator through the descriptors.
  EXPECT_EQ(soft.credential_count(), 1u);
  EXPECT_EQ(soft.touches(), 3);
  EXPECT_EQ(soft.last_rp_id(), std::string(vk::hardware::kFido2RelyingPartyId));
}

}  // namespace
}  // namespace vk::app
