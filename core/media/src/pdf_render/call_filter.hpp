// The render program's system call filter, in a header of its own so that a test can install it
// in a child and try the calls it refuses.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Calls that change files and are newer than this system's headers, by their numbers (the same
// on every architecture): the filter refuses by name, so a newer kernel's call must be named too.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif
#ifndef __NR_setxattrat
#define __NR_setxattrat 463
#endif
#ifndef __NR_removexattrat
#define __NR_removexattrat 466
#endif
#ifndef __NR_file_setattr
#define __NR_file_setattr 469
#endif

namespace vk::media::pdf_render {

// The flags that make an open write, create or truncate: any access mode but read-only (O_WRONLY,
// O_RDWR and the odd mode 3), O_CREAT, O_TRUNC and the unnamed files of O_TMPFILE.
inline constexpr std::uint32_t kChangingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | __O_TMPFILE;

// No sockets of any family: without one the program cannot reach a network, whatever the
// document does to the renderer. The asynchronous I/O ring is refused as well: its socket
// operation makes a socket without the socket call, out of this filter's sight (and its open
// operation opens files out of it too). So is every way into another process (tracing, reading or
// writing its memory, taking its descriptors): another program of the user, the launcher above
// all, could otherwise be made to reach the network or the files for this one. Calls of another
// architecture than this build's are refused outright, so the filter cannot be stepped around
// through a second system call table.
//
// No file changes either, whether or not the kernel has Landlock: an open that would write,
// create or truncate is refused, and so is every call that makes, removes, renames or links a
// name, truncates by path, or changes a file's mode, owner, times or attributes (the ones on a
// descriptor too: an owner may change them through a descriptor opened only to read). openat2
// carries its flags where the filter cannot read them, so it answers as an unknown call would,
// and callers fall back to openat. ftruncate and fallocate stay: they need a descriptor open for
// writing, which the program can no longer get.
inline bool install_call_filter() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "flags are read from an argument's low half");
  constexpr long kRefused[] = {
      __NR_socket,
      __NR_socketpair,
      __NR_io_uring_setup,
      __NR_io_uring_enter,
      __NR_io_uring_register,
      __NR_ptrace,
      __NR_process_vm_readv,
      __NR_process_vm_writev,
      __NR_pidfd_getfd,
      // Names made, removed, renamed or linked; files truncated by path.
      __NR_unlinkat,
      __NR_renameat,
      __NR_renameat2,
      __NR_mkdirat,
      __NR_linkat,
      __NR_symlinkat,
      __NR_mknodat,
      __NR_truncate,
      // Modes, owners, times and attributes.
      __NR_fchmod,
      __NR_fchmodat,
      __NR_fchown,
      __NR_fchownat,
      __NR_utimensat,
      __NR_setxattr,
      __NR_lsetxattr,
      __NR_fsetxattr,
      __NR_removexattr,
      __NR_lremovexattr,
      __NR_fremovexattr,
      __NR_fchmodat2,
      __NR_setxattrat,
      __NR_removexattrat,
      __NR_file_setattr,
#ifdef __NR_creat
      // The older calls of the same jobs, where the architecture still has them.
      __NR_creat,
      __NR_unlink,
      __NR_rename,
      __NR_mkdir,
      __NR_rmdir,
      __NR_link,
      __NR_symlink,
      __NR_mknod,
      __NR_chmod,
      __NR_chown,
      __NR_lchown,
      __NR_utime,
      __NR_utimes,
      __NR_futimesat,
#endif
  };
  // An open's flags: the argument that holds them, by call.
  constexpr struct {
    long call;
    std::uint32_t flags_argument;
  } kOpens[] = {
      {__NR_openat, 2},
#ifdef __NR_open
      {__NR_open, 1},
#endif
  };
  constexpr std::size_t kLength = 4 + 2 + 2 * std::size(kRefused) + 5 * std::size(kOpens) + 2 + 1;
  sock_filter filter[kLength];
  std::size_t n = 0;
  auto put = [&](sock_filter instruction) { filter[n++] = instruction; };
  put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers share the architecture value: refused as a whole.
  put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
#endif
  for (const long call : kRefused) {
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
  }
  for (const auto& open_call : kOpens) {
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(open_call.call), 0, 4));
    put(BPF_STMT(
        BPF_LD | BPF_W | BPF_ABS,
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * open_call.flags_argument)));
    put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpenFlags, 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1));
  put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(n), filter};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace vk::media::pdf_render
