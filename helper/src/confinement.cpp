#include "vk/net_helper/confinement.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "vk/net_helper/call_filter.hpp"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace vk::net_helper {

namespace {

// ---- The file layers ----------------------------------------------------------------------------
// The helper's use of Landlock and of its own namespaces, each behind one function.

long landlock_abi() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */); }

// Landlock: /usr and /etc (and /lib, /lib64 where they are folders of their own) may be read,
// nothing anywhere written, made or removed; no TCP port bound; no signal or abstract UNIX socket
// outside the helper. True when the layer is in force.
bool apply_landlock() {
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
  constexpr int kRulePathBeneath = 1;
  const long abi = landlock_abi();
  if (abi < 1) return false;
  // Every right of the first version, and those later kernels added (linking across folders,
  // truncation, device controls), so that none of them stays open.
  std::uint64_t handled = (1u << 13) - 1;
  if (abi >= 2) handled |= 1u << 13;
  if (abi >= 3) handled |= 1u << 14;
  if (abi >= 5) handled |= 1u << 15;
  // TCP: binding a port is handled and no port is allowed; connecting is left alone.
  constexpr std::uint64_t kBindTcp = 1u << 0;
  const std::uint64_t net = abi >= 4 ? kBindTcp : 0;
  constexpr std::uint64_t kScopeAbstractUnixSocket = 1u << 0;
  constexpr std::uint64_t kScopeSignal = 1u << 1;
  const std::uint64_t scoped = abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0;
  const RulesetAttr attr{handled, net, scoped};
  // Older kernels read only the fields they know.
  const std::size_t size = abi >= 6   ? sizeof attr
                           : abi >= 4 ? 2 * sizeof(std::uint64_t)
                                      : sizeof(std::uint64_t);
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return false;
  bool applied = true;
  for (const char* path : {"/usr", "/etc", "/lib", "/lib64"}) {
    // A folder this system does not have needs no rule.
    const int fd = open(path, O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) continue;
    const PathBeneathAttr rule{kReadFile | kReadDir, fd};
    if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) applied = false;
    close(fd);
  }
  if (applied && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) applied = false;
  close(ruleset);
  return applied;
}

bool write_whole(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Binds `from` read-only onto `to` in the new root, made as an empty file or folder like it.
// A source this system does not have is left out.
bool bind_read_only(const std::string& root, const char* from) {
  struct stat st {};
  if (stat(from, &st) != 0) return true;
  const std::string to = root + from;
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
  } else {
    const int made = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) return false;
    close(made);
  }
  if (mount(from, to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  // A mount that came from outside the namespace keeps the flags it has there: the remount
  // names them again, or the kernel refuses it.
  struct statvfs flags {};
  if (statvfs(to.c_str(), &flags) != 0) return false;
  unsigned long kept = 0;
  for (const auto& [from_flag, mount_flag] :
       {std::pair{ST_NODEV, MS_NODEV}, std::pair{ST_NOEXEC, MS_NOEXEC},
        std::pair{ST_NOATIME, MS_NOATIME}, std::pair{ST_NODIRATIME, MS_NODIRATIME},
        std::pair{ST_RELATIME, MS_RELATIME}}) {
    if ((flags.f_flag & from_flag) != 0) kept |= mount_flag;
  }
  return mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | kept,
               nullptr) == 0;
}

// The empty root: user, mount and IPC namespaces of the helper's own, and a root of a small
// file system holding only what the helper still reads after its start, each the system's own
// file bound read-only. The network stays the machine's. False when the kernel or the system
// refuses any step (user namespaces may be turned off): nothing is then half made that the
// helper would rely on. Call while the helper has one thread, before it becomes non-dumpable
// (the id maps of a non-dumpable process are root's to write).
bool make_empty_root() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return false;
  if (!write_whole("/proc/self/setgroups", "deny") ||
      !write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return false;
  // Nothing mounted here reaches the namespace the helper came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Made over /tmp, which no longer matters once the root is swapped.
  const std::string root = "/tmp";
  if (mount("none", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") !=
      0)
    return false;
  for (const char* folder : {"/etc", "/dev"}) {
    if (mkdir((root + folder).c_str(), 0755) != 0) return false;
  }
  // The libraries and what they load late (name service modules, OpenSSL's providers), the CA
  // store, the resolver's files, the loader's cache it finds modules by, the time zone.
  for (const char* from :
       {"/usr", "/etc/ssl", "/etc/resolv.conf", "/etc/hosts",
        "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf", "/etc/ld.so.cache",
        "/etc/localtime", "/dev/null", "/dev/urandom"}) {
    if (!bind_read_only(root, from)) return false;
  }
  // /lib and /lib64: links into /usr where the system has merged them, else its own folders.
  for (const char* path : {"/lib", "/lib64", "/bin"}) {
    struct stat st {};
    if (lstat(path, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      const ssize_t n = readlink(path, target, sizeof target - 1);
      if (n <= 0) return false;
      target[n] = '\0';
      if (symlink(target, (root + path).c_str()) != 0) return false;
    } else if (!bind_read_only(root, path)) {
      return false;
    }
  }
  // The new root replaces the old one, which is then let go of whole.
  if (chdir(root.c_str()) != 0) return false;
  if (syscall(SYS_pivot_root, ".", ".") != 0) return false;
  if (umount2(".", MNT_DETACH) != 0) return false;
  if (chdir("/") != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0)
    return false;
  // No capability left, in the namespace or anywhere.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

}  // namespace

std::expected<Confinement, std::string> confine_helper(const ConfinementOptions& options) {
  const auto fails = [&](std::string_view layer) { return options.failing_layer == layer; };
  const auto refused = [](std::string_view layer) {
    return std::unexpected(std::string(layer));
  };
  Confinement done;
  // Landlock and the call filter both need it; the namespaces do not mind it.
  if (fails("no-new-privileges") || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return refused("no-new-privileges");
  done.empty_root = !fails("namespaces") && make_empty_root();
  const bool landlock = !options.without_landlock && landlock_abi() >= 1;
  if (landlock) {
    if (fails("landlock") || !apply_landlock()) return refused("landlock");
    done.landlock = true;
  }
  if (!done.empty_root && !done.landlock) return refused("namespaces");
  if (prctl(PR_SET_DUMPABLE, 0) != 0) return refused("dumpable");
  if (fails("filter") || !install_call_filter()) return refused("filter");
  return done;
}

}  // namespace vk::net_helper
