#include "vk/app/sandbox.hpp"

#include "vk/app/startup.hpp"
#include "vk/base/confinement.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/picture_render.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vk::app {

namespace {

std::atomic<int> g_level{-1};

void record(IsolationLevel level) {
  int unset = -1;
  g_level.compare_exchange_strong(unset, static_cast<int>(level));
}

[[noreturn]] void refuse(const std::string& path) {
  std::fprintf(stderr,
               "VornaKite: the kernel refused a sandbox rule for %s.\nRefusing to start unconfined "
               "on a machine that supports confinement.\n",
               path.c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

std::string_view isolation_level_name(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::None:
      return "none";
    case IsolationLevel::FilesystemOnly:
      return "filesystem_only";
    case IsolationLevel::SocketFiltered:
      return "socket_filtered";
    case IsolationLevel::NetworkIsolated:
      return "network_isolated";
    case IsolationLevel::PlatformBestEffort:
      return "platform_best_effort";
  }
  return "none";
}

IsolationLevel sandbox_isolation_level() {
  const int level = g_level.load();
  return level < 0 ? IsolationLevel::None : static_cast<IsolationLevel>(level);
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> xdg_product_folder(const char* variable,
                                              std::string_view home_fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::string(value) + "/vornakite";
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/" + std::string(home_fallback) + "/vornakite";
}

std::string program_folder() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string installed_web_extension_folder(const std::string& program_folder) {
  const auto slash = program_folder.rfind('/');
  const std::string prefix =
      slash == std::string::npos ? std::string() : program_folder.substr(0, slash);
  return prefix + "/" + std::string(kInstalledWebExtensionFolder);
}

std::string web_extension_folder(const std::string& program_folder) {
  if (program_folder.empty()) return {};
  const auto holds_extension = [](const std::string& folder) {
    struct stat st {};
    return stat((folder + "/" + std::string(kWebExtensionFile)).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
  };
  if (const std::string beside = program_folder + "/" + std::string(kWebExtensionFolder);
      holds_extension(beside)) {
    return beside;
  }
  if (const std::string installed = installed_web_extension_folder(program_folder);
      holds_extension(installed)) {
    return installed;
  }
  return {};
}

std::string xdg_base(const char* variable, const std::string& home, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return home + "/" + std::string(fallback);
}

std::vector<SandboxRule> sandbox_rules(bool camera) {
  using namespace landlock;
  std::vector<SandboxRule> rules = {
      {"/usr", kReadExecute},       {"/lib", kReadExecute},     {"/lib64", kReadExecute},
      {"/etc/fonts", kReadExecute}, {"/etc/ssl", kReadExecute},
  };
  const auto home = home_folder();
  if (home) {
    rules.push_back({*xdg_product_folder("XDG_DATA_HOME", ".local/share"), kFull});
    rules.push_back({*xdg_product_folder("XDG_CONFIG_HOME", ".config"), kFull});
    rules.push_back({*xdg_product_folder("XDG_CACHE_HOME", ".cache"), kFull});
  }
  rules.push_back({"/tmp", kFull});
  if (home) rules.push_back({*home, kFull});
  rules.push_back({"/media", kFull});
  rules.push_back({"/mnt", kFull});
  rules.push_back({"/run/media", kFull});
  rules.push_back({"/run/user/" + std::to_string(getuid()) + "/gvfs", kFull});
  rules.push_back({"/proc/self", kReadExecute});
  // The web process extension: the engine's processes load it after this.
  if (const auto folder = web_extension_folder(program_folder()); !folder.empty()) {
    rules.push_back({folder, kReadExecute});
  }
  // The render programs (PDF pages, pictures, audio), which this process opens to start them from
  // the descriptor it checked: each one file, read only. Installed below /usr the rule above for
  // /usr covers them already.
  for (const auto& program : {vk::media::find_pdf_render_program(),
                              vk::media::find_picture_render_program(),
                              vk::media::find_audio_render_program()}) {
    if (!program) continue;
    close(program->fd);
    rules.push_back({program->path, kReadFile});
  }
  rules.push_back({"/dev/tpmrm0", kDeviceReadWrite});
  rules.push_back({"/dev/tpm0", kDeviceReadWrite});
  // The web view's processes run under the same rules and need these to start.
  rules.push_back({"/dev/null", kDeviceReadWrite | kTruncate});
  rules.push_back({"/dev/urandom", kReadFile});
  rules.push_back({"/proc", kReadFile | kReadDir});
  // The disk-encryption status reads the device-mapper identifiers (the /sys/block and
  // /sys/class/block entries are links into /sys/devices) and the encrypted-volume table.
  rules.push_back({"/sys/block", kReadFile | kReadDir});
  rules.push_back({"/sys/class/block", kReadFile | kReadDir});
  rules.push_back({"/sys/devices", kReadFile | kReadDir});
  rules.push_back({"/etc/crypttab", kReadFile});
  // The system's font cache, read only: without it fontconfig in this process and in the web
  // view's processes (which run under these rules too) scans every font folder again at each
  // start. It holds nothing but font metadata.
  rules.push_back({"/var/cache/fontconfig", kReadFile | kReadDir});
  if (camera) {
    for (auto& rule : video_device_rules()) rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<SandboxRule> video_device_rules(const std::string& dev, const std::string& sys) {
  using namespace landlock;
  constexpr std::uint64_t kRead = kReadFile | kReadDir;
  std::vector<std::string> nodes;
  if (DIR* folder = opendir(dev.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string_view name(entry->d_name);
      if (!name.starts_with("video") || name.size() == 5) continue;
      if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      nodes.emplace_back(name);
    }
    closedir(folder);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<SandboxRule> rules;
  if (nodes.empty()) return rules;
  for (const auto& node : nodes) rules.push_back({dev + "/" + node, kDeviceReadWrite});
  const std::string class_folder = sys + "/class/video4linux";
  rules.push_back({class_folder, kRead});
  const auto resolved = [](const std::string& path) -> std::optional<std::string> {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
  };
  for (const auto& node : nodes) {
    const auto own = resolved(class_folder + "/" + node);
    if (!own) continue;
    rules.push_back({*own, kRead});
    if (const auto device = resolved(*own + "/device")) {
      rules.push_back({*device, kRead});
      const auto slash = device->rfind('/');
      if (slash != std::string::npos && slash > 0) {
        rules.push_back({device->substr(0, slash), kRead});
      }
    }
  }
  return rules;
}

std::vector<SandboxRule> web_process_rules(const std::string& program_folder, bool camera) {
  using namespace landlock;
  constexpr std::uint64_t kRead = kReadFile | kReadDir;
  constexpr std::uint64_t kReadWrite = kFull & ~kExecute;
  // The engine's libraries, plugins, fonts and icon themes, and the program's own files.
  std::vector<SandboxRule> rules = {
      {"/usr", kReadExecute}, {"/lib", kReadExecute}, {"/lib64", kReadExecute},
      {"/etc", kRead},        {"/proc", kRead},       {"/sys", kRead},
      {program_folder, kReadExecute},
      // The system's font cache, read only, so that fontconfig does not build it anew in every
      // web process.
      {"/var/cache/fontconfig", kRead},
  };
  rules.push_back({"/dev/null", kDeviceReadWrite | kTruncate});
  rules.push_back({"/dev/urandom", kReadFile});
  rules.push_back({"/dev/dri", kDeviceReadWrite});  // render nodes on a desktop with a GPU
  rules.push_back({"/dev/shm", kReadWrite});
  const auto home = home_folder();
  if (home) {
    // What the engine and its media and font libraries read or keep below the home folder;
    // never the home folder as a whole.
    const auto cache = xdg_base("XDG_CACHE_HOME", *home, ".cache");
    const auto data = xdg_base("XDG_DATA_HOME", *home, ".local/share");
    const auto config = xdg_base("XDG_CONFIG_HOME", *home, ".config");
    rules.push_back({cache + "/fontconfig", kReadWrite});
    rules.push_back({cache + "/gstreamer-1.0", kReadWrite});
    rules.push_back({cache + "/mesa_shader_cache", kReadWrite});
    // The engine's cache folder, where the window puts it.
    rules.push_back({*home + "/.cache/" + std::string(kApplicationId), kReadWrite});
    rules.push_back({data + "/fonts", kRead});
    rules.push_back({data + "/icons", kRead});
    rules.push_back({*home + "/.fonts", kRead});
    rules.push_back({*home + "/.icons", kRead});
    rules.push_back({config + "/fontconfig", kRead});
    rules.push_back({config + "/pulse", kRead});
  }
  if (camera) {
    for (auto& rule : video_device_rules()) rules.push_back(std::move(rule));
  }
  return rules;
}

void apply_landlock_sandbox(bool camera) {
  using namespace landlock;
  const int abi = vk::base::landlock_abi();
  // A kernel with network rules (ABI 4) handles every right of the table, TCP included, and may
  // not be asked for a right a rule cannot carry; an older one what it knows.
  const bool strict = abi >= 4;
  vk::base::LandlockRules rules;
  rules.handled_fs = strict ? kFull : vk::base::landlock_fs_rights(abi);
  rules.handled_net = strict ? (kNetBindTcp | kNetConnectTcp) : 0;
  rules.refuse_folder_rights_on_files = strict;
  for (auto& rule : sandbox_rules(camera))
    rules.paths.push_back({std::move(rule.path), rule.rights});
  if (abi < 1) {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    record(IsolationLevel::None);
    return;
  }
  const vk::base::LandlockResult result = vk::base::apply_landlock(rules, abi);
  using Outcome = vk::base::LandlockResult::Outcome;
  switch (result.outcome) {
    case Outcome::kApplied:
      record(strict ? IsolationLevel::NetworkIsolated : IsolationLevel::FilesystemOnly);
      return;
    case Outcome::kRuleRefused:
      refuse(result.path);
    case Outcome::kRulesetRefused:
      return;  // skipped altogether; no level recorded
    case Outcome::kUnavailable:
    case Outcome::kNoNewPrivsRefused:
    case Outcome::kRestrictRefused:
      record(IsolationLevel::None);
      return;
  }
}

void harden_process() {
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &none);
}

void ignore_write_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace vk::app
