// The Landlock sandbox that vornakite-app puts on itself, and the process hardening applied at
// the same early point in main (before any thread exists, so that every thread is confined).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::app {

enum class IsolationLevel {
  None = 0,
  FilesystemOnly = 1,
  SocketFiltered = 2,
  NetworkIsolated = 3,
  PlatformBestEffort = 4,
};

std::string_view isolation_level_name(IsolationLevel level);
// The recorded outcome; unset reads as None.
IsolationLevel sandbox_isolation_level();

struct SandboxRule {
  std::string path;
  std::uint64_t rights;
};

// Landlock filesystem rights (defined here: the system header may predate ABI 3 and 4).
namespace landlock {
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRefer = 1ull << 13;                             // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;                          // ABI 3
inline constexpr std::uint64_t kReadExecute = kExecute | kReadFile | kReadDir;  // 13
inline constexpr std::uint64_t kFull = 0x7fff;
inline constexpr std::uint64_t kDeviceReadWrite = kWriteFile | kReadFile;  // 6
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;
inline constexpr std::uint64_t kNetBindTcp = 1ull << 0;     // ABI 4
inline constexpr std::uint64_t kNetConnectTcp = 1ull << 1;  // ABI 4
}  // namespace landlock

// The rule table for the current environment, in the order the rules are added: the system
// folders, the product's folders, the home folder, removable media, the TPM nodes, and what the
// web view needs to run confined (/dev/null, /dev/urandom, /proc). With `camera`, also the
// video devices present now (video_device_rules).
std::vector<SandboxRule> sandbox_rules(bool camera = false);

// What reading a camera needs: the video device nodes ("video" and a number) found in `dev` now,
// read and write, and what their enumeration reads in `sys`: the class folder video4linux and,
// for each node, its device folder below devices/ and that device's parent (name, vendor and
// product of the camera). Paths are as found, links resolved; nothing when no node is present.
std::vector<SandboxRule> video_device_rules(const std::string& dev = "/dev",
                                            const std::string& sys = "/sys");

// The second, narrower layer the web process puts on itself through the program's web process
// extension: read-only system folders and the program's files (`program_folder`), the device
// nodes the engine opens, and below the home folder only the caches and fonts of the engine's
// libraries. Paths that do not exist are skipped when the layer is built. With `camera`, also
// the video devices present now (video_device_rules).
std::vector<SandboxRule> web_process_rules(const std::string& program_folder, bool camera = false);

// The folder of the running program's executable ("" when unknown).
std::string program_folder();

// The web process extension: the file, the folder beside the program that holds it in a build
// folder, and the folder below the installation's prefix that holds it in an installation (the
// program in <prefix>/bin).
inline constexpr std::string_view kWebExtensionFile = "vornakite-webext.so";
inline constexpr std::string_view kWebExtensionFolder = "web-extensions";
inline constexpr std::string_view kInstalledWebExtensionFolder = "lib/vornakite/web-extensions";
// What the extension sends to the web view for each page of a web process, once that process is
// confined and before the page can ask for anything: a message of this name whose parameter is
// kConfinedByLandlock, or kConfinedWithoutLandlock on a kernel without Landlock (where the
// program runs without its own layer too). A page without it is never served.
inline constexpr std::string_view kWebProcessConfinedMessage = "vornakite.web-process-confined";
inline constexpr std::string_view kConfinedByLandlock = "landlock";
inline constexpr std::string_view kConfinedWithoutLandlock = "no-landlock";
// The folder that holds the extension for a program in `program_folder`: web-extensions beside
// it, else lib/vornakite/web-extensions of its parent; "" when neither holds the extension as a
// regular file (links followed).
std::string web_extension_folder(const std::string& program_folder);
// Where an installation keeps the extension for a program in `program_folder` (the place a
// refusal names).
std::string installed_web_extension_folder(const std::string& program_folder);

// An XDG base folder: the variable when set and absolute, else `fallback` below `home`.
std::string xdg_base(const char* variable, const std::string& home, std::string_view fallback);

// Applies the sandbox to the calling thread and everything it starts afterwards. Ends the
// process with status 1 when the kernel refuses a rule. `camera` adds the video devices.
void apply_landlock_sandbox(bool camera = false);

// Clears any ptrace exception, makes the process non-dumpable and sets the core-file limit to 0.
void harden_process();

// Writes fail with an error instead of ending the program: SIGPIPE (a helper whose input has
// closed) and SIGXFSZ (a file written past the user's file-size limit, which then fails with
// EFBIG) are ignored. Called once at start, before any thread exists.
void ignore_write_signals();

// The user's home folder: HOME when set and not empty, else the user database.
std::optional<std::string> home_folder();
// A product folder below an XDG base: the variable when set, not empty and absolute, else the
// fallback below the home folder. Never the working folder.
std::optional<std::string> xdg_product_folder(const char* variable, std::string_view home_fallback);

}  // namespace vk::app
