// Adding a Landlock layer from a rule table, for the web process extension. The extension is
// loaded into the web engine's own process, which has no sanitizer runtime, so it is built
// without the program's (sanitized) libraries and carries this small piece itself.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vk::webext {

// Kernel interface, spelled out here because the installed header stops at ABI 2.
inline constexpr unsigned kCreateRulesetVersion = 1u << 0;
inline constexpr int kRulePathBeneath = 1;
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
inline constexpr std::uint64_t kFull = 0x7fff;
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

struct Rule {
  std::string path;
  std::uint64_t rights;
};

// The Landlock ABI of the running kernel; 0 or less when it has none.
inline long abi_version() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
}

// The file-system rights a kernel of this ABI knows.
inline std::uint64_t fs_rights_for_abi(long abi) {
  if (abi <= 0) return 0;
  if (abi == 1) return 0x1fff;
  if (abi == 2) return 0x3fff;
  return kFull;
}

enum class Outcome { Applied, Unsupported, Refused };

struct Result {
  Outcome outcome;
  std::string path;  // the rule the kernel refused, when Refused
};

// Builds a ruleset handling `handled_fs` (cut to what the kernel knows) and `handled_net`, adds
// the rules whose paths exist (directories get their rights; files only the file rights), sets
// no-new-privileges and restricts the calling thread and everything it starts afterwards.
inline Result add_layer(const std::vector<Rule>& rules, std::uint64_t handled_fs,
                        std::uint64_t handled_net, long abi) {
  if (abi < 1) return {Outcome::Unsupported, {}};
  handled_fs &= fs_rights_for_abi(abi);
  if (abi < 4) handled_net = 0;
  RulesetAttr attr{handled_fs, handled_net, 0};
  const int ruleset =
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return {Outcome::Refused, "(ruleset)"};
  for (const auto& rule : rules) {
    const int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    std::uint64_t rights = rule.rights & handled_fs;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneathAttr beneath{rights, fd};
    const bool added =
        rights == 0 || syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0) == 0;
    ::close(fd);
    if (!added) {
      ::close(ruleset);
      return {Outcome::Refused, rule.path};
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    ::close(ruleset);
    return {Outcome::Refused, "(restrict)"};
  }
  ::close(ruleset);
  return {Outcome::Applied, {}};
}

}  // namespace vk::webext
