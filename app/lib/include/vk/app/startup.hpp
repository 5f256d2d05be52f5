// Start-up steps that need no window: the relaunch wait after an update, the leftover boot file,
// the security-chip check with its refusal texts, and the application's fixed identity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// Test builds started with VORNAKITE_TEST_STARTUP_TRACE=1 write "vk-trace <seconds> <step>" to
// standard error for each start-up step, the seconds read from the monotonic clock, so that the
// start-up benchmark can show where the time to the first page goes. Otherwise it does nothing.
void trace_startup_step(std::string_view step);

// Security chip.
enum class ChipStatus { Usable, Missing, NoAccess, Virtualized };

struct ChipText {
  std::string_view title;
  std::string body;
  bool warning;  // warning dialog (else error)
};
ChipText chip_refusal_text(ChipStatus status);
// The refusal of a shipped program whose web process extension is missing from `folder` (the
// web process would run without its own confinement).
ChipText missing_web_extension_text(const std::string& folder);
// The refusal of a program whose web process never reported that the extension in `folder`
// confined it: the file is there but did not run as the program's extension (empty, damaged or
// another library).
ChipText unconfirmed_web_extension_text(const std::string& folder);

// Probes the device nodes after the chip could not be opened: NoAccess when a node exists that
// this user may not open, else Missing.
ChipStatus check_tpm_device_access(const std::string& tpmrm0 = "/dev/tpmrm0",
                                   const std::string& tpm0 = "/dev/tpm0");

// The start-up chip check through the hardware layer's TPM open. Release builds refuse a
// virtualized host and need a hardware chip; test builds may name another transport (a software
// TPM behind the access broker) and skip the host check.
ChipStatus check_security_chip();
// The same check in two halves: what reads the environment runs on the calling thread; the
// returned step opens the chip and may run on any thread.
std::function<ChipStatus()> prepare_security_chip_check();

// The chip check running on a thread of its own, so that the window and the web engine start
// while the chip opens (deriving its primary key can take seconds). The opened context stays in
// the hardware layer's slot for later callers.
class ChipCheck {
 public:
  // Starts `check` on a new thread.
  static std::shared_ptr<ChipCheck> start(std::function<ChipStatus()> check);

  // Blocks until the chip has answered.
  ChipStatus wait();
  // Runs `fn` once with the answer: at once on the calling thread when the answer is known,
  // else on the check's thread when it arrives.
  void when_answered(std::function<void(ChipStatus)> fn);

 private:
  void answer(ChipStatus status);

  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<ChipStatus> status_;
  std::vector<std::function<void(ChipStatus)>> waiting_;
};

}  // namespace vk::app
