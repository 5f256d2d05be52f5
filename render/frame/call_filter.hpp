// The render program's system call filter, in a header of its own so that a test can install it
// in a child and try the calls it refuses.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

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
// O_RDWR and the odd mode 3), O_CREAT, O_TRUNC and the unnamed files of O_TMPFILE. The C library's
// O_TMPFILE holds O_DIRECTORY too, which every folder opened to be read carries, so only the
// kernel's own bit of it is taken.
inline constexpr std::uint32_t kTmpFileBit = 020000000;
inline constexpr std::uint32_t kChangingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit;
static_assert((O_TMPFILE & ~O_DIRECTORY) == kTmpFileBit);

// No sockets of any family: without one the program cannot reach a network, whatever the
// document does to the renderer. The asynchronous I/O ring is refused as well: its socket
// operation makes a socket without the socket call, out of this filter's sight (and its open
// operation opens files out of it too). So is every way into another process: tracing, reading
// or writing its memory, taking its descriptors, signalling it (signals go only to the program
// itself: kill and the queued signals name its own process id, a thread signal its own thread
// group; process handles, perf events and System V shared memory, queues and semaphores are
// refused), pushing input into a terminal (TIOCSTI, TIOCLINUX) and starting anything: threads may
// be made (clone with CLONE_THREAD and no new namespace), processes not (fork, vfork, clone
// without CLONE_THREAD; clone3 hides its flags from the filter, so it answers as an unknown call
// would and the C library falls back to clone), and no program is started in this one's place.
// The mount and namespace calls are refused too, so that the file layers put in place before the
// filter stay as they are. Another program of the user, the launcher above all, could otherwise be
// made to reach the network or the files for this one. Calls of another architecture than this
// build's are refused outright, so the filter cannot be stepped around through a second system
// call table.
//
// No file changes either, whether or not the kernel has Landlock: an open that would write,
// create or truncate is refused, and so is every call that makes, removes, renames or links a
// name, truncates by path, or changes a file's mode, owner, times or attributes (the ones on a
// descriptor too: an owner may change them through a descriptor opened only to read). openat2
// carries its flags where the filter cannot read them, so it answers as an unknown call would,
// and callers fall back to openat. ftruncate and fallocate stay: they need a descriptor open for
// writing, which the program can no longer get.
//
// `self` is the program's own process id, the one process its signals may reach.
inline bool install_call_filter(pid_t self = getpid()) {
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
      // Signals and handles of other processes and threads, their performance counters, and the
      // memory, queues and semaphores shared between processes.
      __NR_tkill,
      __NR_pidfd_open,
      __NR_pidfd_send_signal,
      __NR_process_madvise,
      __NR_perf_event_open,
      __NR_shmget,
      __NR_shmat,
      __NR_shmctl,
      __NR_shmdt,
      __NR_msgget,
      __NR_msgsnd,
      __NR_msgrcv,
      __NR_msgctl,
      __NR_semget,
      __NR_semop,
      __NR_semctl,
      __NR_semtimedop,
      // Other processes or programs.
      __NR_execve,
      __NR_execveat,
#ifdef __NR_fork
      __NR_fork,
      __NR_vfork,
#endif
      // Mounts and namespaces.
      __NR_unshare,
      __NR_setns,
      __NR_mount,
      __NR_umount2,
      __NR_pivot_root,
      __NR_chroot,
      __NR_open_tree,
      __NR_move_mount,
      __NR_fsopen,
      __NR_fsconfig,
      __NR_fsmount,
      __NR_fspick,
      __NR_mount_setattr,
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
  // Calls answered as unknown ones, so that callers fall back to a call the filter can read.
  constexpr long kUnknown[] = {__NR_openat2, __NR_clone3};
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
  // Signals that name a process (its thread group) in their first argument.
  constexpr long kSignals[] = {__NR_kill, __NR_tgkill, __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo};
  // Requests of ioctl that push input into a terminal.
  constexpr std::uint32_t kTerminalInput[] = {TIOCSTI, TIOCLINUX};
  constexpr std::uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                           CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                           CLONE_NEWNET;
  constexpr std::size_t kLength = 4 + 2 + 2 * std::size(kRefused) + 2 * std::size(kUnknown) +
                                  5 * std::size(kOpens) + 5 * std::size(kSignals) +
                                  3 + 2 * std::size(kTerminalInput) + 6 + 1;
  sock_filter filter[kLength];
  std::size_t n = 0;
  auto put = [&](sock_filter instruction) { filter[n++] = instruction; };
  auto argument = [](std::uint32_t index) -> sock_filter {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                    static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index));
  };
  const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers share the architecture value: refused as a whole.
  put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  put(refuse);
#endif
  for (const long call : kRefused) {
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    put(refuse);
  }
  for (const long call : kUnknown) {
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  // Each block below loads an argument over the call number, so each ends in a return.
  for (const auto& open_call : kOpens) {
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(open_call.call), 0, 4));
    put(argument(open_call.flags_argument));
    put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpenFlags, 0, 1));
    put(refuse);
    put(allow);
  }
  for (const long call : kSignals) {
    // A process id is an int: its low half is all the kernel reads.
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4));
    put(argument(0));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(self), 0, 1));
    put(allow);
    put(refuse);
  }
  {
    // ioctl's request is an unsigned int too.
    const auto requests = static_cast<std::uint8_t>(std::size(kTerminalInput));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, static_cast<std::uint8_t>(2 + 2 * requests)));
    put(argument(1));
    for (std::uint8_t i = 0; i < requests; ++i) {
      put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTerminalInput[i], 0, 1));
      put(refuse);
    }
    put(allow);
  }
  // clone's flags are its first argument here: a thread of this process, in its namespaces.
  put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 5));
  put(argument(0));
  put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 2, 0));
  put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  put(allow);
  put(refuse);
  put(allow);
  sock_fprog program{static_cast<unsigned short>(n), filter};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace vk::media::pdf_render
