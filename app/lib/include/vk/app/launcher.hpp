// The launcher: a small process forked first thing in main, before the sandbox confines the
// program. Every program that vornakite-app starts later (the network helper, xdg-open, pkexec,
// the restarted or relaunched program) is started by it on request, so that those programs are
// not confined by the sandbox that the main program puts on itself.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vk/hardware/key_registry.hpp"

namespace vk::app::launcher {

// Standard stream handling for a started program.
inline constexpr int kInherit = -2;  // the launcher's own stream (the program's original one)
inline constexpr int kNull = -1;     // /dev/null

struct SpawnRequest {
  // What to run: an open file descriptor of the program file (checked by the caller and run as
  // it is, with fexecve), or else an absolute path.
  int exec_fd = -1;
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  // The environment; absent keeps the launcher's environment (the one the program started with).
  std::optional<std::vector<std::string>> env;
  int stdin_fd = kNull;
  int stdout_fd = kNull;
  int stderr_fd = kNull;
};

// Forks the launcher. Call once, first thing in main, while the process has a single thread.
// Returns false when it could not be started; spawn() then fails.
bool start();
// True when the launcher runs.
bool running();
// Starts a program through the launcher; returns its process id (a child of the launcher, not of
// this process) or the reason it could not be started.
std::expected<pid_t, std::string> spawn(const SpawnRequest& request);

// A started program with its process handle (a pidfd taken before the program ran, so it can
// never name a later process that reuses the id). The caller owns `pidfd` (close-on-exec).
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};
std::expected<Spawned, std::string> spawn_with_handle(const SpawnRequest& request);

// A started program whose exit status the caller learns. The launcher reaps its own children
// without looking at them, so a waiter process of its own starts this program, waits for it and
// writes its wait status (4 bytes, as waitpid reports it) to `status_fd`, which the caller owns
// (close-on-exec).
struct SpawnedWaitable {
  pid_t pid = -1;
  int status_fd = -1;
};
std::expected<SpawnedWaitable, std::string> spawn_waitable(const SpawnRequest& request);
// Blocks until the program has ended; its wait status, or why it cannot be known.
std::expected<int, std::string> await_exit(int status_fd);

// Security keys. The confined program reaches no HID device node; the launcher lists the FIDO
// HID devices (FIDO usage page only) and opens one of them for it.
// The FIDO HID devices the launcher sees now. The list also becomes the launcher's set of paths
// that open_fido_hid_device() accepts (replacing the previous one).
std::expected<std::vector<vk::hardware::HidDeviceEntry>, std::string> list_fido_hid_devices();
// Opens one path from the launcher's latest list (read-write, close-on-exec, no link followed)
// and returns the descriptor, which the caller owns. Any other path is refused.
std::expected<int, std::string> open_fido_hid_device(const std::string& path);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Replaces the launcher's device enumeration and its opening of a listed path (the answer is a
// descriptor the launcher passes on and then closes, or -errno). Set before start(): the
// launcher process takes them with it.
void set_hid_broker(vk::hardware::HidEnumerator enumerate,
                    std::function<int(const std::string& path)> open);
}  // namespace testing
#endif

}  // namespace vk::app::launcher
