// The render program's file layers, in a header of their own so that a test can apply them in a
// child and try what they refuse: Landlock where the kernel has it, and a view of its own of the
// file tree where it has not.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vk::render {

inline bool kernel_has_landlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */) >= 1;
}

// Landlock, where the kernel has it: the system's files (libraries, fonts, their caches) may be
// read, nothing anywhere may be written, made or removed, and (where the kernel has the scopes) no
// process outside the program is signalled and no abstract UNIX socket outside it reached. True
// when the layer is in force or the kernel has no Landlock (the call filter and the file size
// limit of zero bytes then bar the changes on their own); false when the kernel has Landlock and
// any step of applying it failed, in which case the program must not go on.
inline bool read_only_files() {
  struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
  };
  struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
  } __attribute__((packed));
  constexpr std::uint64_t kReadFile = 1u << 2;
  constexpr std::uint64_t kReadDir = 1u << 3;
  constexpr std::uint64_t kEveryRight = (1u << 13) - 1;  // every right of the first version
  constexpr int kRulePathBeneath = 1;
  // Rights that later kernels added (linking across folders, truncation, device controls) are
  // handled too where the kernel knows them, so that none of them stays open.
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */);
  // No Landlock: not built into the kernel or not enabled at boot.
  if (abi < 1) return true;
  std::uint64_t handled = kEveryRight;
  if (abi >= 2) handled |= 1u << 13;  // refer
  if (abi >= 3) handled |= 1u << 14;  // truncate
  if (abi >= 5) handled |= 1u << 15;  // ioctl on devices
  // The scopes of later kernels: no signal to a process outside this program's Landlock domain
  // (its own kill and tgkill, and a file owner's signals that O_ASYNC sends), and no connection to
  // an abstract UNIX socket outside it. The call filter refuses the same on kernels without them.
  constexpr std::uint64_t kScopeAbstractUnixSocket = 1u << 0;
  constexpr std::uint64_t kScopeSignal = 1u << 1;
  const std::uint64_t scoped = abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0;
  const RulesetAttr attr{handled, 0, scoped};
  // A kernel before the scopes reads only the file rights, the first field.
  const std::size_t attr_size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (ruleset < 0) return false;
  bool applied = true;
  for (const char* path : {"/usr", "/etc", "/var/cache/fontconfig"}) {
    // A folder this system does not have needs no rule.
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    const PathBeneathAttr rule{kReadFile | kReadDir, fd};
    if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) applied = false;
    close(fd);
  }
  if (applied && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) applied = false;
  close(ruleset);
  return applied;
}

// A /dev of the program's own: a small file system holding only the devices the decoders open
// (null, zero, urandom), each the system's own device bound onto an empty file, put over /dev
// once it is made. No terminals (/dev/tty*, /dev/pts, /dev/ptmx) and no /dev/shm, where other
// programs of the user keep their shared memory. Made in `staging`, an empty folder covered
// afterwards.
inline bool own_devices(const char* staging) {
  constexpr unsigned long kCover = MS_NOSUID | MS_NOEXEC;
  if (mount("none", staging, "tmpfs", kCover, "size=4k,mode=0755") != 0) return false;
  for (const char* device : {"null", "zero", "urandom"}) {
    const std::string from = std::string("/dev/") + device;
    const std::string to = std::string(staging) + "/" + device;
    const int made = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made < 0) return false;
    close(made);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  if (mount(staging, "/dev", nullptr, MS_MOVE, nullptr) != 0) return false;
  // Nothing more is made in it.
  return mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kCover, nullptr) == 0;
}

// Without Landlock: the program moves into a user and mount namespace of its own, puts a /dev of
// its own in place (own_devices) and covers the folders that hold other processes and the user's
// own files (/proc above all, where another process's memory could be opened to read, and the
// homes, runtime and temporary folders) with empty read-only folders; the system's files stay in
// sight to be read. The namespace gives the program no power over anything outside it (a process
// that makes a user namespace keeps no capability outside it), and the call filter, installed
// after this, refuses every mount and namespace call, so the covers stay. False when any step
// fails (the kernel or the system may refuse user namespaces): the program must not go on. Call
// while the program has one thread.
inline bool write_whole(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

inline bool others_out_of_sight() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The program keeps its own ids inside (files of the new /dev can only be made by an id the
  // namespace knows); the capabilities the namespace gave it are dropped once the mounts are made.
  if (!write_whole("/proc/self/setgroups", "deny") ||
      !write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return false;
  // Nothing mounted here reaches the namespace the program came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // /tmp is covered below, so it serves to make the new /dev in.
  if (!own_devices("/tmp")) return false;
  for (const char* folder : {"/proc", "/home", "/root", "/run", "/tmp", "/var/tmp", "/mnt", "/media"}) {
    struct stat st {};
    // A folder this system does not have needs no cover.
    // Followed where it is a link (a home folder kept elsewhere): the cover goes where the name
    // leads, as the mount does.
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (mount("none", folder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
      return false;
  }
  // No capability left, in the namespace or anywhere.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

}  // namespace vk::render
