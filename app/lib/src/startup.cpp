#include "vk/app/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vk/hardware/overrides.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app {

std::optional<pid_t> relaunch_wait_target(const std::vector<std::string>& args, pid_t self) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--relaunch-wait") continue;
    // Only the first occurrence counts.
    if (i + 1 >= args.size()) return std::nullopt;
    std::string_view text = args[i + 1];
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xffffffffull) return std::nullopt;
    }
    // Process ids beyond the signed range cannot name a process; treat them as no number.
    if (value > 0x7fffffffull || value == 0) return std::nullopt;
    if (static_cast<pid_t>(value) == self) return std::nullopt;
    return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

void wait_for_process_exit(pid_t pid,
                           const std::function<std::chrono::steady_clock::time_point()>& now,
                           const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto deadline = now() + std::chrono::seconds(30);
  while (now() < deadline) {
    if (kill(pid, 0) != 0 && errno != EPERM) return;
    sleep(std::chrono::milliseconds(150));
  }
}

void wait_for_process_exit(pid_t pid) {
  wait_for_process_exit(
      pid, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void trace_startup_step([[maybe_unused]] std::string_view step) {
#if defined(VORNAKITE_TEST_HOOKS)
  static const bool enabled = [] {
    const char* value = std::getenv("VORNAKITE_TEST_STARTUP_TRACE");
    return value != nullptr && *value == '1';
  }();
  if (!enabled) return;
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const int length = std::snprintf(line, sizeof line, "vk-trace %lld.%06ld %.*s\n",
                                   static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                                   static_cast<int>(step.size()), step.data());
  // One write per line: steps of several threads never interleave within a line.
  if (length > 0) {
    (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
  }
#endif
}

void remove_leftover_boot_config() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  const std::string path = std::string(home) + "/.vornakite/boot-config.json";
  struct stat st {};
  // Following the link: a dangling link stays, a link to a file is removed as a link.
  if (stat(path.c_str(), &st) == 0) unlink(path.c_str());
}

ChipText chip_refusal_text(ChipStatus status) {
  switch (status) {
    case ChipStatus::NoAccess:
      return {"VornaKite — Zugriff auf den Sicherheitschip / security-chip access",
              "VornaKite braucht deinen Sicherheitschip und darf ihn gerade nicht öffnen.\n"
              "Öffne ein Terminal, führe aus:\n"
              "\n"
              "sudo usermod -aG tss $USER\n"
              "\n"
              "und melde dich einmal ab und wieder an. Danach startet VornaKite.\n"
              "Nach einer Installation über das Paket genügt oft schon das erneute Anmelden.\n"
              "\n"
              "— — —\n"
              "\n"
              "VornaKite needs your security chip and is not allowed to open it yet.\n"
              "Open a terminal, run:\n"
              "\n"
              "sudo usermod -aG tss $USER\n"
              "\n"
              "then log out and back in once. VornaKite will start afterwards.\n"
              "After a package install, logging in again is often enough on its own.",
              true};
    case ChipStatus::Virtualized:
      return {"VornaKite — Virtuelle Maschine erkannt / virtual machine detected",
              "VornaKite bindet deinen Tresor an den Sicherheitschip dieses Rechners und\n"
              "startet nicht in einer virtuellen Maschine: ein virtueller Chip lässt sich\n"
              "zusammen mit der Maschine kopieren.\n"
              "\n"
              "— — —\n"
              "\n"
              "VornaKite binds your vault to this computer's security chip and will not start\n"
              "in a virtual machine: a virtual TPM can be cloned along with the machine.",
              false};
    case ChipStatus::Missing:
    case ChipStatus::Usable:
      break;
  }
  return {"VornaKite — Sicherheitschip nicht gefunden / security chip not found",
          "VornaKite bindet deinen Tresor an den Sicherheitschip dieses Rechners und\n"
          "startet ohne ihn nicht. Gebraucht wird die Secure Enclave (Apple) oder ein\n"
          "TPM 2.0 (Windows, Linux).\n"
          "\n"
          "Sehr oft ist der Chip vorhanden und nur im BIOS/UEFI abgeschaltet. Er heisst\n"
          "dort TPM, fTPM, PTT oder \"Sicherheitsprozessor\".\n"
          "\n"
          "— — —\n"
          "\n"
          "VornaKite binds your vault to this computer's security chip and will not start\n"
          "without one. It needs the Secure Enclave (Apple) or a TPM 2.0 (Windows, Linux).\n"
          "\n"
          "Very often the chip is present and merely switched off in the BIOS/UEFI, where\n"
          "it is called TPM, fTPM, PTT or \"security processor\".",
          false};
}

ChipText missing_web_extension_text(const std::string& folder) {
  return {"VornaKite — Installation unvollständig / installation incomplete",
          "VornaKite startet nicht: die Erweiterung, die den Web-Prozess des Fensters\n"
          "einschränkt (vornakite-webext.so), fehlt in\n" +
              folder +
              ".\n"
              "Installiere VornaKite neu.\n"
              "\n"
              "— — —\n"
              "\n"
              "VornaKite will not start: the extension that confines the window's web process\n"
              "(vornakite-webext.so) is missing from\n" +
              folder +
              ".\n"
              "Install VornaKite again.",
          false};
}

ChipText unconfirmed_web_extension_text(const std::string& folder) {
  return {"VornaKite — Installation beschädigt / installation damaged",
          "VornaKite startet nicht: die Erweiterung in\n" + folder +
              "\n"
              "(vornakite-webext.so) hat nicht gemeldet, dass sie den Web-Prozess des Fensters\n"
              "einschränkt. Die Datei ist beschädigt oder keine Erweiterung von VornaKite.\n"
              "Installiere VornaKite neu.\n"
              "\n"
              "— — —\n"
              "\n"
              "VornaKite will not start: the extension in\n" +
              folder +
              "\n"
              "(vornakite-webext.so) did not report that it confines the window's web process.\n"
              "The file is damaged or not VornaKite's extension.\n"
              "Install VornaKite again.",
          false};
}

namespace {

// 0: opened, 1: permission refused, 2: other failure or missing.
int probe_node(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 2;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return (errno == EACCES || errno == EPERM) ? 1 : 2;
}

}  // namespace

ChipStatus check_tpm_device_access(const std::string& tpmrm0, const std::string& tpm0) {
  if (probe_node(tpmrm0) == 1) return ChipStatus::NoAccess;
  if (probe_node(tpm0) == 1) return ChipStatus::NoAccess;
  return ChipStatus::Missing;
}

std::function<ChipStatus()> prepare_security_chip_check() {
  bool test_transport = false;
#if defined(VORNAKITE_TEST_HOOKS)
  // Test builds and the development run reach a software TPM through the transport they name
  // (the access broker on the session bus); the host check is then left out.
  if (const char* tcti = std::getenv("VORNAKITE_TEST_TPM_TCTI"); tcti != nullptr && *tcti) {
    vk::hardware::testing::set_transport_policy(
        vk::hardware::testing::fixed_transport_policy(tcti));
    test_transport = true;
  }
  // A chip that takes its time deriving the primary key.
  if (const char* delay = std::getenv("VORNAKITE_TEST_TPM_PRIMARY_DELAY_MS");
      delay != nullptr && *delay) {
    vk::hardware::testing::set_primary_creation_delay(
        std::chrono::milliseconds(std::strtol(delay, nullptr, 10)));
  }
#endif
  return [test_transport] {
    vk::hardware::reset_hardware_globals();
    auto context = vk::hardware::open_tpm_context();
    if (context) {
      // The hardware layer keeps its own cached context for later callers.
      vk::hardware::drop_tpm_context_handle(*context);
      return ChipStatus::Usable;
    }
    if (test_transport) return ChipStatus::Missing;
    if (vk::hardware::shipped_transport_policy().hypervisor_present()) {
      return ChipStatus::Virtualized;
    }
    return check_tpm_device_access();
  };
}

ChipStatus check_security_chip() {
  return prepare_security_chip_check()();
}

std::shared_ptr<ChipCheck> ChipCheck::start(std::function<ChipStatus()> check) {
  auto chip = std::make_shared<ChipCheck>();
  std::thread([chip, check = std::move(check)] {
    ChipStatus status = ChipStatus::Missing;
    try {
      trace_startup_step("chip check running");
      status = check();
      trace_startup_step("chip answered");
    } catch (...) {
      // Whatever went wrong, the chip did not answer usable.
    }
    chip->answer(status);
  }).detach();
  return chip;
}

void ChipCheck::answer(ChipStatus status) {
  std::vector<std::function<void(ChipStatus)>> waiting;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    waiting.swap(waiting_);
  }
  answered_.notify_all();
  for (auto& fn : waiting) fn(status);
}

ChipStatus ChipCheck::wait() {
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

void ChipCheck::when_answered(std::function<void(ChipStatus)> fn) {
  std::unique_lock lock(mutex_);
  if (!status_) {
    waiting_.push_back(std::move(fn));
    return;
  }
  const ChipStatus status = *status_;
  lock.unlock();
  fn(status);
}

}  // namespace vk::app
