// The render program's file layers, in a header of their own so that a test can apply them in a
// child and try what they refuse: Landlock where the kernel has it, and a view of its own of the
// file tree where it has not.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vk::media::pdf_render {

inline bool kernel_has_landlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */) >= 1;
}

// Landlock, where the kernel has it: the system's files (libraries, fonts, their caches) may be
// read, nothing anywhere may be written, made or removed. True when the layer is in force or the
// kernel has no Landlock (the call filter and the file size limit of zero bytes then bar the
// changes on their own); false when the kernel has Landlock and any step of applying it failed,
// in which case the program must not go on.
inline bool read_only_files() {
  struct RulesetAttr {
    std::uint64_t handled_access_fs;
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
  const RulesetAttr attr{handled};
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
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

// Without Landlock: the program moves into a user and mount namespace of its own and covers the
// folders that hold other processes and the user's own files (/proc above all, where another
// process's memory could be opened to read, and the homes, runtime and temporary folders) with
// empty read-only folders; the system's files stay in sight to be read. The namespace gives the
// program no power over anything outside it (a process that makes a user namespace keeps no
// capability outside it), and the call filter, installed after this, refuses every mount and
// namespace call, so the covers stay. False when any step fails (the kernel or the system may
// refuse user namespaces): the program must not go on. Call while the program has one thread.
inline bool others_out_of_sight() {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // Nothing mounted here reaches the namespace the program came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* folder : {"/proc", "/home", "/root", "/run", "/tmp", "/var/tmp", "/mnt", "/media"}) {
    struct stat st {};
    // A folder this system does not have needs no cover.
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (mount("none", folder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
      return false;
  }
  return true;
}

}  // namespace vk::media::pdf_render
