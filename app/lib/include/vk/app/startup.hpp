// Start-up steps that need no window: the relaunch wait after an update, the leftover boot file,
// the security-chip check with its refusal texts, and the application's fixed identity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::app {

inline constexpr std::string_view kProductName = "VornaKite";
inline constexpr std::string_view kAppVersion = "1.9.3";
// Reverse-domain identifier; the web view's per-application folders are named after it.
inline constexpr std::string_view kApplicationId = "com.vornakite.app";
inline constexpr std::string_view kMakerDomain = "vornakite.com";

// The process id named by "--relaunch-wait <pid>", when the command line asks for a wait.
std::optional<pid_t> relaunch_wait_target(const std::vector<std::string>& args, pid_t self);

// Waits until `pid` is gone, probing every 150 ms for at most 30 s.
void wait_for_process_exit(pid_t pid,
                           const std::function<std::chrono::steady_clock::time_point()>& now,
                           const std::function<void(std::chrono::milliseconds)>& sleep);
void wait_for_process_exit(pid_t pid);

// Removes HOME/.vornakite/boot-config.json when present (a link is removed, never its target).
void remove_leftover_boot_config();

// Security chip.
enum class ChipStatus { Usable, Missing, NoAccess, Virtualized };

struct ChipText {
  std::string_view title;
  std::string body;
  bool warning;  // warning dialog (else error)
};
ChipText chip_refusal_text(ChipStatus status);

// Probes the device nodes after the chip could not be opened: NoAccess when a node exists that
// this user may not open, else Missing.
ChipStatus check_tpm_device_access(const std::string& tpmrm0 = "/dev/tpmrm0",
                                   const std::string& tpm0 = "/dev/tpm0");

// The start-up chip check through the hardware layer's TPM open. Release builds refuse a
// virtualized host and need a hardware chip; test builds may name another transport (a software
// TPM behind the access broker) and skip the host check.
ChipStatus check_security_chip();

}  // namespace vk::app
