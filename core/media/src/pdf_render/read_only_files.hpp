// The render program's Landlock layer, in a header of its own so that a test can apply it in a
// child and try what it refuses.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vk::media::pdf_render {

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

}  // namespace vk::media::pdf_render
