// Confinement of a process that reads outside input, in one place for every process that needs
// it (the program and its web process extension, the render programs, the network helper):
//
// - Landlock: the kernel's ABI (landlock_abi) and a ruleset made from a rule table
//   (apply_landlock): each path with its rights, the handled rights cut to what the running kernel
//   knows, network rights and scopes where its ABI has them.
// - An empty root (enter_empty_root): the process moves into user, mount, PID, IPC and (by choice)
//   network namespaces of its own, keeps its own ids, and lives from then on in a small private
//   file system that holds only the folders and files it was given (read-only) and /dev/null,
//   /dev/zero and /dev/urandom, with the rest of the machine's tree detached, every capability
//   dropped and its threads bounded. Nothing of the user's files is there, so no stat, O_PATH open
//   or access can find them either, and no other process of the machine has an id in it.
// - The parent-death signal, checked against a parent that has already gone (kill_with_parent).
//
// Why this is our own glue: no Debian package offers Landlock or namespace set-up as a C or C++
// library short of a whole container runtime (bubblewrap, runc, crun are programs to start, and a
// program would have to be started through them), and the kernel interface itself is small.
// libseccomp stays the system call filter's library; the filters are the callers' own.
//
// Header-only and free of the project's libraries, so that targets built without sanitizers (the
// render programs, the web process extension) use it as they are.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

namespace vk::base {

// ---- Landlock --------------------------------------------------------------------------------

// The kernel's rights, spelled out here because the system's header stops at an older ABI. Each
// later right names the ABI that brought it.
namespace landlock {
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;        // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;     // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ull << 15;     // ABI 5
inline constexpr std::uint64_t kResolveUnix = 1ull << 16;  // ABI 9
inline constexpr std::uint64_t kReadOnly = kReadFile | kReadDir;
inline constexpr std::uint64_t kReadExecute = kExecute | kReadFile | kReadDir;
// The rights the kernel takes on a rule for a file rather than a folder.
inline constexpr std::uint64_t kFileRights =
    kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
// Network rights, per port.
inline constexpr std::uint64_t kBindTcp = 1ull << 0;         // ABI 4
inline constexpr std::uint64_t kConnectTcp = 1ull << 1;      // ABI 4
inline constexpr std::uint64_t kBindUdp = 1ull << 2;         // ABI 10
inline constexpr std::uint64_t kConnectSendUdp = 1ull << 3;  // ABI 10
// Scopes: what the domain may not reach outside itself.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;              // ABI 6
}  // namespace landlock

// The Landlock ABI of the running kernel; 0 when it has none (not built in, or left out of the
// boot's list of security modules).
[[nodiscard]] inline int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */);
  return abi < 1 ? 0 : static_cast<int>(abi);
}

// What a kernel of `abi` knows: its file-system rights, network rights and scopes.
[[nodiscard]] constexpr std::uint64_t landlock_fs_rights(int abi) {
  using namespace landlock;
  if (abi < 1) return 0;
  std::uint64_t rights = (1ull << 13) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  if (abi >= 9) rights |= kResolveUnix;
  return rights;
}
[[nodiscard]] constexpr std::uint64_t landlock_net_rights(int abi) {
  using namespace landlock;
  std::uint64_t rights = 0;
  if (abi >= 4) rights |= kBindTcp | kConnectTcp;
  if (abi >= 10) rights |= kBindUdp | kConnectSendUdp;
  return rights;
}
[[nodiscard]] constexpr std::uint64_t landlock_scopes(int abi) {
  return abi >= 6 ? landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal : 0;
}

struct LandlockPath {
  std::string path;
  std::uint64_t rights;
};

struct LandlockPort {
  std::uint64_t port;
  std::uint64_t rights;
};

// A ruleset: what it handles (refused unless a rule allows it) and what its rules allow.
struct LandlockRules {
  // Each path's rights, beneath it for a folder. A path that does not exist needs no rule and is
  // left out; so is a rule left with no right once cut to what is handled.
  std::vector<LandlockPath> paths;
  std::vector<LandlockPort> ports;
  // Cut to the rights the kernel knows (a right it does not know is not refused by it either).
  std::uint64_t handled_fs = landlock_fs_rights(1 << 30);
  std::uint64_t handled_net = 0;
  std::uint64_t scopes = 0;
  // A rule for a file that asks for folder rights: cut to the file rights, or (true) refused,
  // for a caller whose table must never ask for more than the kernel would apply.
  bool refuse_folder_rights_on_files = false;
};

struct LandlockResult {
  enum class Outcome {
    kApplied,
    kUnavailable,        // the kernel has no Landlock: nothing was done
    kRulesetRefused,     // the ruleset could not be made: nothing was done
    kRuleRefused,        // `path`'s rule was refused: nothing was restricted
    kNoNewPrivsRefused,  // nothing was restricted
    kRestrictRefused,    // no-new-privileges is set, nothing was restricted
  };
  Outcome outcome = Outcome::kUnavailable;
  int abi = 0;
  // What the ruleset handled, once cut to the kernel's ABI.
  std::uint64_t handled_fs = 0;
  std::uint64_t handled_net = 0;
  std::uint64_t scopes = 0;
  std::string path;
  int error = 0;
  [[nodiscard]] bool applied() const { return outcome == Outcome::kApplied; }
};

namespace confinement_detail {

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;

inline LandlockResult landlock_failed(LandlockResult result, LandlockResult::Outcome outcome,
                                      int ruleset, std::string path = {}) {
  result.error = errno;
  if (ruleset >= 0) close(ruleset);
  result.outcome = outcome;
  result.path = std::move(path);
  return result;
}

}  // namespace confinement_detail

// Restricts the calling thread, and every thread and process it starts from then on, to `rules`
// (threads that exist already stay as they are: call before any starts). Sets no-new-privileges,
// which the kernel asks of an unprivileged process before it restricts itself. `abi` is the
// kernel's (landlock_abi()).
[[nodiscard]] inline LandlockResult apply_landlock(const LandlockRules& rules,
                                                   int abi = landlock_abi()) {
  namespace d = confinement_detail;
  using Outcome = LandlockResult::Outcome;
  LandlockResult result;
  result.abi = abi;
  if (abi < 1) return result;
  result.handled_fs = rules.handled_fs & landlock_fs_rights(abi);
  result.handled_net = rules.handled_net & landlock_net_rights(abi);
  result.scopes = rules.scopes & landlock_scopes(abi);
  const d::RulesetAttr attr{result.handled_fs, result.handled_net, result.scopes};
  // An older kernel reads only the fields it has; the size says how many are given.
  const std::size_t size = result.scopes != 0        ? sizeof attr
                           : result.handled_net != 0 ? offsetof(d::RulesetAttr, scoped)
                                                     : sizeof attr.handled_access_fs;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return d::landlock_failed(result, Outcome::kRulesetRefused, -1);
  for (const auto& rule : rules.paths) {
    const int fd = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    std::uint64_t rights = rule.rights & result.handled_fs;
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
      const std::uint64_t file_only = rights & landlock::kFileRights;
      if (file_only != rights && rules.refuse_folder_rights_on_files) {
        close(fd);
        errno = EINVAL;
        return d::landlock_failed(result, Outcome::kRuleRefused, ruleset, rule.path);
      }
      rights = file_only;
    }
    const d::PathBeneathAttr beneath{rights, fd};
    const bool added = rights == 0 || syscall(SYS_landlock_add_rule, ruleset, d::kRulePathBeneath,
                                              &beneath, 0) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    if (!added) return d::landlock_failed(result, Outcome::kRuleRefused, ruleset, rule.path);
  }
  for (const auto& rule : rules.ports) {
    const d::NetPortAttr port{rule.rights & result.handled_net, rule.port};
    if (port.allowed_access == 0) continue;
    if (syscall(SYS_landlock_add_rule, ruleset, d::kRuleNetPort, &port, 0) != 0)
      return d::landlock_failed(result, Outcome::kRuleRefused, ruleset,
                                "port " + std::to_string(rule.port));
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return d::landlock_failed(result, Outcome::kNoNewPrivsRefused, ruleset);
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    return d::landlock_failed(result, Outcome::kRestrictRefused, ruleset);
  close(ruleset);
  result.outcome = Outcome::kApplied;
  return result;
}

// ---- The parent-death signal -----------------------------------------------------------------

// Asks the kernel for SIGKILL once the parent thread ends, then checks that `parent` (the parent's
// id, taken before) is still the parent: one that ended before the request leaves the process to
// a reaper and sends nothing. False when the parent is gone (the caller ends at once). The kernel
// drops the request when the process's ids or capabilities change: ask again after each change.
[[nodiscard]] inline bool kill_with_parent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return getppid() == parent;
}

// ---- An empty root ---------------------------------------------------------------------------

// A folder or file of the machine's tree, bound read-only at the same path in the empty root.
// Never below /dev (the root's devices are its own). A bind inside an earlier one is mounted on
// what the earlier one holds at that path.
struct Bind {
  std::string path;  // absolute, without "." or ".." components; links in it are followed
};

struct EmptyRoot {
  // What the process still opens once it is in: folders or files that do not exist are left out.
  std::vector<Bind> binds;
  // A network namespace of its own, holding nothing but a loopback interface that is down.
  bool own_network = true;
  // RLIMIT_NPROC, set inside the process's own user namespace: the kernel counts it per user
  // namespace and user, so it bounds the tasks (threads and processes together, the waiting
  // parent of a caller that is not root among them) of this process alone. 0: no bound.
  unsigned max_tasks = 0;
  // The kernel never holds root's own id to RLIMIT_NPROC, so a caller that runs as root becomes
  // this user and group (no supplementary groups) for the rest of its life.
  uid_t root_runs_as = 65534;
  gid_t root_group = 65534;
};

struct EmptyRootResult {
  enum class Outcome {
    // The caller is in its empty root, as process 1 of its PID namespace, without capabilities,
    // non-dumpable, and killed when its waiting parent (the caller's own process) ends.
    kEntered,
    // The kernel lets this process make no user namespace, or lets it mount nothing (it runs
    // under Landlock already): nothing of the layer is in place. The caller may be in a process of
    // its own all the same (as after kEntered) and in namespaces that hold no more than it had.
    kUnavailable,
    // A step failed after the layer was begun: the caller must not go on.
    kFailed,
  };
  Outcome outcome = Outcome::kFailed;
  const char* step = "";  // the step that failed or found the layer unavailable
  int error = 0;
  [[nodiscard]] bool entered() const { return outcome == Outcome::kEntered; }
};

namespace confinement_detail {

inline bool write_whole(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

// Maps `uid` and `gid` of the user namespace of process `pid` ("self" or an id) to the same ids
// outside it, with setgroups refused (an unprivileged map requires it, and the process has no
// supplementary group to keep).
inline bool map_own_ids(const std::string& pid, uid_t uid, gid_t gid) {
  const std::string proc = "/proc/" + pid + "/";
  return write_whole(proc + "setgroups", "deny") &&
         write_whole(proc + "uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_whole(proc + "gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// No capability left: none in the bounding set (a program started later could not gain any),
// none ambient, permitted, effective or inheritable.
inline bool drop_capabilities() {
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return false;
    }
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

inline bool valid_bind_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

// Makes the folders of `path` below `root` (which exists), and `path` itself as a folder or an
// empty file to mount on.
inline bool make_mount_point(const std::string& root, std::string_view path, bool folder) {
  std::string at = root;
  for (std::size_t from = 1; from < path.size();) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    at += "/";
    at += path.substr(from, end - from);
    from = end + 1;
    const bool last = end == path.size();
    if (last && !folder) {
      const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd >= 0) {
        close(fd);
      } else if (errno != EEXIST) {
        return false;
      }
    } else if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// The bind at `target` read-only (with `extra` mount attributes), its own mounts below it too.
inline bool seal_bind(const std::string& target, std::uint64_t attributes) {
  mount_attr attr{};
  attr.attr_set = attributes;
  if (mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0) return true;
  if (errno != ENOSYS) return false;
  // A kernel before mount_setattr (5.12): the bind itself is remounted, keeping the flags a
  // mount made in a more privileged namespace locks (a remount may not clear them).
  struct statvfs st {};
  if (statvfs(target.c_str(), &st) != 0) return false;
  unsigned long flags = MS_REMOUNT | MS_BIND;
  if ((attributes & MOUNT_ATTR_RDONLY) != 0) flags |= MS_RDONLY;
  if ((attributes & MOUNT_ATTR_NOSUID) != 0 || (st.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
  if ((attributes & MOUNT_ATTR_NODEV) != 0 || (st.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
  if ((attributes & MOUNT_ATTR_NOEXEC) != 0 || (st.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
  if ((st.f_flag & ST_NOATIME) != 0) flags |= MS_NOATIME;
  if ((st.f_flag & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
  if ((st.f_flag & ST_RELATIME) != 0) flags |= MS_RELATIME;
  return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

struct Source {
  std::string path;
  int fd = -1;
  bool folder = false;
  bool device = false;
};

struct Sources {
  std::vector<Source> list;
  Sources() = default;
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;
  ~Sources() {
    for (const auto& source : list) {
      if (source.fd >= 0) close(source.fd);
    }
  }
  // False when `path` exists and cannot be bound as asked (a device that is none, or the reverse).
  bool add(const std::string& path, bool device) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat st {};
    if (fstat(fd, &st) != 0 || device != S_ISCHR(st.st_mode)) {
      close(fd);
      errno = EINVAL;
      return false;
    }
    list.push_back({path, fd, S_ISDIR(st.st_mode), device});
    return true;
  }
};

inline EmptyRootResult root_failed(EmptyRootResult::Outcome outcome, const char* step) {
  EmptyRootResult result;
  result.outcome = outcome;
  result.step = step;
  result.error = errno;
  return result;
}

// Right after the mount namespace is made (before the id maps, which a process under Landlock
// could not write either): nothing mounted from here on reaches the namespace the process came
// from. A process under Landlock may mount nothing: the layer cannot be made, but nothing of it is
// half made either.
inline EmptyRootResult make_mounts_private() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return root_failed(EmptyRootResult::Outcome::kUnavailable, "mount namespace");
  EmptyRootResult result;
  result.outcome = EmptyRootResult::Outcome::kEntered;
  return result;
}

// In the process's own user and mount namespace, its mounts private: the private root holding
// `binds` and the devices, made at the first of the usual folders that exists, the process moved
// into it and the machine's tree detached.
inline EmptyRootResult make_root(const std::vector<Bind>& binds) {
  using Outcome = EmptyRootResult::Outcome;
  // What is bound, opened in this namespace (a mount of another cannot be bound here) while its
  // whole tree is in sight: the new root is made over a folder that exists already, and a source
  // below that folder is reached through its descriptor.
  Sources sources;
  for (const auto& bind : binds) {
    if (!sources.add(bind.path, false)) return root_failed(Outcome::kFailed, "bind source");
  }
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    if (!sources.add(device, true)) return root_failed(Outcome::kFailed, "device");
  }
  const char* staging = nullptr;
  for (const char* folder : {"/tmp", "/mnt", "/dev", "/proc"}) {
    struct stat st {};
    if (lstat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
      staging = folder;
      break;
    }
  }
  if (staging == nullptr) return root_failed(Outcome::kFailed, "staging folder");
  if (mount("vornakite-root", staging, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "size=256k,nr_inodes=1024,mode=0755") != 0)
    return root_failed(Outcome::kFailed, "root file system");
  const std::string root = staging;
  for (const Source& source : sources.list) {
    const std::string target = root + source.path;
    if (!make_mount_point(root, source.path, source.folder))
      return root_failed(Outcome::kFailed, "mount point");
    // With the mounts below it: a mount of a more privileged namespace may not be bound without
    // those it covers.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(source.fd);
    if (mount(by_fd.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return root_failed(Outcome::kFailed, "bind");
    // Devices stay usable and writable (as /dev/null is everywhere); nothing else is either.
    const std::uint64_t attributes = source.device
                                         ? MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC
                                         : MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (!seal_bind(target, attributes)) return root_failed(Outcome::kFailed, "read-only bind");
  }
  // Nothing more is made in the root itself.
  if (mount(nullptr, staging, nullptr,
            MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return root_failed(Outcome::kFailed, "read-only root");
  // The new root goes over the old one, which is then detached with everything below it.
  if (chdir(staging) != 0 || syscall(SYS_pivot_root, ".", ".") != 0)
    return root_failed(Outcome::kFailed, "pivot_root");
  if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
    return root_failed(Outcome::kFailed, "old root");
  EmptyRootResult result;
  result.outcome = Outcome::kEntered;
  return result;
}

inline void close_except(int kept) {
  if (kept > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(kept - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(kept + 1), ~0u, 0u);
}

// The caller's own process once its child runs: holds nothing, passes on the signals that ask a
// program to end or act, and ends as the child ends (with its exit status, or by its signal).
[[noreturn]] inline void wait_for(pid_t child, int alive) {
  close_except(alive);
  static constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  for (const int signal_number : kPassedOn) sigaddset(&waited, signal_number);
  for (;;) {
    siginfo_t info{};
    const int got = sigwaitinfo(&waited, &info);
    if (got < 0) continue;
    if (got != SIGCHLD) {
      kill(child, got);
      continue;
    }
    int status = 0;
    pid_t ended;
    do {
      ended = waitpid(child, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) continue;
    if (ended < 0 || WIFEXITED(status)) _exit(ended < 0 ? 127 : WEXITSTATUS(status));
    const int signal_number = WTERMSIG(status);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
  }
}

inline bool unshare_refused(int error) {
  return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS ||
         error == ENOSYS || error == EACCES;
}

inline bool read_byte(int fd, char& byte) {
  ssize_t n;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace confinement_detail

// Moves the calling process into its empty root (see EmptyRoot and the top of this file). Call
// while the process has one thread, before it makes itself non-dumpable (its own id maps are
// written in /proc/self, which a non-dumpable process cannot open) and before Landlock (which
// forbids mounts).
//
// A PID namespace takes effect for children only, so the caller's process forks once: the child,
// process 1 of the new namespace, returns from here; the caller's own process stays outside,
// holding no descriptor, and waits: it passes SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and
// SIGUSR2 on, and ends as the child ends, with its exit status or its signal. SIGKILL of it ends
// the child too (the child's parent-death signal). As process 1 the child ignores every signal
// it has no handler for that comes from inside its namespace (from itself, too: raise() of a
// default action does nothing there); signals from outside and the kernel's own act as usual. A
// wall-clock alarm set before is carried over to the child, and the signal mask and handlers are
// the caller's; the caller's parent-death signal stays on its own process.
//
// A caller that runs as root becomes EmptyRoot::root_runs_as (see there) in both processes: its
// own process writes the child's id maps from outside, so that neither is ever dumpable as that
// user. Any other caller keeps its ids.
[[nodiscard]] inline EmptyRootResult enter_empty_root(const EmptyRoot& wanted) {
  namespace d = confinement_detail;
  using Outcome = EmptyRootResult::Outcome;
  for (const auto& bind : wanted.binds) {
    if (!d::valid_bind_path(bind.path) || bind.path.starts_with("/dev/")) {
      errno = EINVAL;
      return d::root_failed(Outcome::kFailed, "bind path");
    }
  }
  const bool root = geteuid() == 0;
  const uid_t uid = root ? wanted.root_runs_as : geteuid();
  const gid_t gid = root ? wanted.root_group : getegid();
  const int others =
      CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | (wanted.own_network ? CLONE_NEWNET : 0);
  // The child's descriptor of this process's life: its end reads end-of-file once this process
  // is gone.
  int alive[2];
  // Root's child reports its namespaces made (`ready`) and is told its ids mapped (`go`).
  int ready[2] = {-1, -1};
  int go[2] = {-1, -1};
  if (pipe2(alive, O_CLOEXEC) != 0) {
    return d::root_failed(Outcome::kFailed, "pipe");
  }
  const auto close_pipes = [&] {
    for (const int fd : {alive[0], alive[1], ready[0], ready[1], go[0], go[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (root && (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)) {
    close_pipes();
    return d::root_failed(Outcome::kFailed, "pipe");
  }
  // A plain user makes every namespace at once and maps its own ids itself, while still
  // dumpable. Root makes only the PID namespace here: its child makes the rest, and this process,
  // root outside, maps the child's ids to the user it becomes.
  if (unshare(root ? CLONE_NEWPID : CLONE_NEWPID | others) != 0) {
    const int error = errno;
    close_pipes();
    errno = error;
    return d::root_failed(d::unshare_refused(error) ? Outcome::kUnavailable : Outcome::kFailed,
                          "namespaces");
  }
  if (!root) {
    const EmptyRootResult mounts = d::make_mounts_private();
    if (!mounts.entered()) {
      // The namespaces hold no more than the process had; the capabilities they gave go.
      d::drop_capabilities();
      close_pipes();
      errno = mounts.error;
      return mounts;
    }
    if (!d::map_own_ids("self", uid, gid)) {
      close_pipes();
      return d::root_failed(Outcome::kFailed, "id maps");
    }
  }

  // The child gets the caller's mask back; this process takes its signals by waiting for them.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &callers);
  // A child that ends must be seen here, whatever the caller inherited for SIGCHLD.
  struct sigaction default_action {};
  struct sigaction callers_child_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, &callers_child_action);
  const unsigned alarm_left = alarm(0);
  const int callers_death_signal = [] {
    int signal_number = 0;
    prctl(PR_GET_PDEATHSIG, &signal_number);
    return signal_number;
  }();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    sigaction(SIGCHLD, &callers_child_action, nullptr);
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    alarm(alarm_left);
    close_pipes();
    errno = error;
    return d::root_failed(Outcome::kFailed, "fork");
  }

  if (child > 0) {
    close(alive[0]);
    if (root) {
      close(ready[1]);
      close(go[0]);
      char made = 0;
      // The child's namespaces made: its ids mapped from here, where root may map any.
      if (d::read_byte(ready[0], made) && made == 1) {
        const char mapped = d::map_own_ids(std::to_string(child), uid, gid) ? 1 : 0;
        (void)!write(go[1], &mapped, 1);
      }
      close(ready[0]);
      close(go[1]);
      // Root no more here either.
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        kill(child, SIGKILL);
      }
    }
    d::drop_capabilities();
    prctl(PR_SET_DUMPABLE, 0);
    if (callers_death_signal != 0) prctl(PR_SET_PDEATHSIG, callers_death_signal);
    d::wait_for(child, alive[1]);
  }

  // The child: process 1 of the new PID namespace.
  sigaction(SIGCHLD, &callers_child_action, nullptr);
  sigprocmask(SIG_SETMASK, &callers, nullptr);
  close(alive[1]);
  EmptyRootResult result;
  if (root) {
    close(ready[0]);
    close(go[1]);
    // No supplementary group of root's goes along.
    const bool made = setgroups(0, nullptr) == 0 && unshare(others) == 0;
    const int error = errno;
    if (!made) {
      errno = error;
      result = d::root_failed(d::unshare_refused(error) ? Outcome::kUnavailable : Outcome::kFailed,
                              "namespaces");
    } else {
      result = d::make_mounts_private();
    }
    const char report = result.entered() ? 1 : 0;
    (void)!write(ready[1], &report, 1);
    close(ready[1]);
    if (result.entered()) {
      char mapped = 0;
      if (!d::read_byte(go[0], mapped) || mapped != 1) {
        result = d::root_failed(Outcome::kFailed, "id maps");
      } else if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        result = d::root_failed(Outcome::kFailed, "ids");
      }
    }
    close(go[0]);
  } else {
    result.outcome = Outcome::kEntered;
  }
  if (result.entered()) result = d::make_root(wanted.binds);
  if (result.entered() && wanted.max_tasks != 0) {
    const rlimit tasks{wanted.max_tasks, wanted.max_tasks};
    if (setrlimit(RLIMIT_NPROC, &tasks) != 0)
      result = d::root_failed(Outcome::kFailed, "task bound");
  }
  // Whatever became of the layer, no capability the namespaces gave stays.
  if (!d::drop_capabilities() && result.entered())
    result = d::root_failed(Outcome::kFailed, "capabilities");
  prctl(PR_SET_DUMPABLE, 0);
  // Asked for after the last change of ids and capabilities, which would drop it; the parent's end
  // of `alive` closed means it ended before the request.
  const int error = errno;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(127);
  pollfd parent{alive[0], POLLIN, 0};
  if (poll(&parent, 1, 0) != 0) _exit(127);
  close(alive[0]);
  if (alarm_left != 0) alarm(alarm_left);
  errno = error;
  return result;
}

}  // namespace vk::base
