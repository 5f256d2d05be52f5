// The helper's call filter on its own, installed in a child of the test: what it refuses, the
// argument rules that let the helper's own calls through, and calls of another architecture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vk/net_helper/call_filter.hpp"

namespace {

struct Case {
  const char* name;
  long (*call)();
  int error = EPERM;  // 0: allowed
};

long tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

const Case kCases[] = {
    // Files: reading only.
    {"open to write", [] { return static_cast<long>(open("/tmp", O_WRONLY | O_TMPFILE, 0600)); }},
    {"open to create",
     [] { return static_cast<long>(open("/tmp/vk-filter-made", O_WRONLY | O_CREAT, 0600)); }},
    {"open to read and write", [] { return static_cast<long>(open("/dev/null", O_RDWR)); }},
    {"open to truncate", [] { return static_cast<long>(open("/dev/null", O_RDONLY | O_TRUNC)); }},
    {"open to read", [] { return static_cast<long>(open("/dev/null", O_RDONLY | O_CLOEXEC)); }, 0},
    {"openat2", [] { return syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0); }, ENOSYS},
    {"unlink", [] { return static_cast<long>(unlink("/tmp/vk-filter-absent")); }},
    {"rename", [] { return static_cast<long>(rename("/tmp/vk-filter-a", "/tmp/vk-filter-b")); }},
    {"mkdir", [] { return static_cast<long>(mkdir("/tmp/vk-filter-dir", 0700)); }},
    {"chmod", [] { return static_cast<long>(chmod("/tmp", 0777)); }},
    {"symlink", [] { return static_cast<long>(symlink("/etc", "/tmp/vk-filter-link")); }},
    {"listing a folder",
     [] {
       const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       char entries[1024];
       return fd < 0 ? 0L : syscall(SYS_getdents64, fd, entries, sizeof entries);
     }},
    // Sockets: TCP and UDP over IPv4 and IPv6, a pair within the process, no server.
    {"TCP socket", tcp_socket, 0},
    {"UDP socket over IPv6",
     [] { return static_cast<long>(socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0)); }, 0},
    {"UNIX socket pair",
     [] {
       int pair[2];
       return static_cast<long>(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
     },
     0},
    {"UNIX socket", [] { return static_cast<long>(socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"UNIX datagram pair",
     [] {
       int pair[2];
       return static_cast<long>(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
     }},
    {"netlink socket", [] { return static_cast<long>(socket(AF_NETLINK, SOCK_RAW, 0)); }},
    {"raw socket", [] { return static_cast<long>(socket(AF_INET, SOCK_RAW, IPPROTO_TCP)); }},
    {"packet socket", [] { return static_cast<long>(socket(AF_PACKET, SOCK_DGRAM, 0)); }},
    {"bind",
     [] {
       sockaddr_in any{};
       any.sin_family = AF_INET;
       return static_cast<long>(
           bind(static_cast<int>(tcp_socket()), reinterpret_cast<sockaddr*>(&any), sizeof any));
     }},
    {"listen", [] { return static_cast<long>(listen(static_cast<int>(tcp_socket()), 1)); }},
    {"accept",
     [] { return static_cast<long>(accept(static_cast<int>(tcp_socket()), nullptr, nullptr)); }},
    {"FIONREAD",
     [] {
       int waiting = 0;
       return static_cast<long>(ioctl(static_cast<int>(tcp_socket()), FIONREAD, &waiting));
     },
     0},
    // Processes: threads of its own only, signals to itself only.
    {"a process", [] { return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }},
    {"a thread in a new namespace",
     [] {
       return syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWNET, nullptr,
                      nullptr, nullptr, 0);
     }},
    {"clone3", [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
    {"a thread",
     [] {
       pthread_t thread;
       if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
         return -1L;
       return static_cast<long>(pthread_join(thread, nullptr));
     },
     0},
    {"execve",
     [] {
       char* const none[] = {nullptr};
       return static_cast<long>(execve("/bin/true", none, none));
     }},
    {"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
    {"kill of the parent", [] { return static_cast<long>(kill(getppid(), 0)); }},
    {"tgkill of the parent", [] { return syscall(SYS_tgkill, getppid(), getppid(), 0); }},
    {"kill of itself", [] { return static_cast<long>(kill(getpid(), 0)); }, 0},
    {"pidfd_open", [] { return syscall(SYS_pidfd_open, getppid(), 0); }},
    {"process_vm_readv", [] { return syscall(SYS_process_vm_readv, getppid(), nullptr, 0, nullptr, 0, 0); }},
    {"its own limit raised",
     [] {
       rlimit limit{};
       if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0L;
       limit.rlim_cur = limit.rlim_max;
       return static_cast<long>(setrlimit(RLIMIT_NOFILE, &limit));
     }},
    {"its own limit read",
     [] {
       rlimit limit{};
       return static_cast<long>(getrlimit(RLIMIT_NOFILE, &limit));
     },
     0},
    {"its own processors read",
     [] {
       cpu_set_t set;
       return static_cast<long>(sched_getaffinity(0, sizeof set, &set));
     },
     0},
    // Where no PID namespace hides them, reading another process's processors finds the ids of
    // every process of the machine; a thread's attributes, which read its own by its id, still
    // come (without them).
    {"another process's processors read",
     [] {
       cpu_set_t set;
       return static_cast<long>(sched_getaffinity(getppid(), sizeof set, &set));
     },
     ENOSYS},
    {"a thread's attributes",
     [] {
       pthread_t thread;
       if (pthread_create(
               &thread, nullptr,
               [](void*) -> void* {
                 pthread_attr_t attributes;
                 const int got = pthread_getattr_np(pthread_self(), &attributes);
                 if (got == 0) pthread_attr_destroy(&attributes);
                 return reinterpret_cast<void*>(static_cast<long>(got));
               },
               nullptr) != 0)
         return -1L;
       void* got = nullptr;
       pthread_join(thread, &got);
       return got == nullptr ? 0L : -1L;
     },
     0},
    {"its processors set",
     [] {
       cpu_set_t one;
       CPU_ZERO(&one);
       CPU_SET(0, &one);
       return static_cast<long>(sched_setaffinity(0, sizeof one, &one));
     }},
    {"prctl", [] { return static_cast<long>(prctl(PR_SET_DUMPABLE, 1)); }},
    // A file owner's signals and a terminal's input.
    {"F_SETOWN", [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETOWN, getppid())); }},
    {"O_ASYNC",
     [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETFL, O_ASYNC | O_NONBLOCK)); }},
    {"non-blocking", [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK)); }, 0},
    {"TIOCSTI",
     [] {
       const char typed = 'x';
       return static_cast<long>(ioctl(STDIN_FILENO, TIOCSTI, &typed));
     }},
    // The kernel's wider interfaces.
    {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWUSER)); }},
    {"mount", [] { return static_cast<long>(mount("none", "/tmp", "tmpfs", 0, nullptr)); }},
    {"io_uring_setup", [] { return syscall(SYS_io_uring_setup, 1, nullptr); }},
    {"userfaultfd", [] { return syscall(SYS_userfaultfd, O_CLOEXEC); }},
    {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }},
    {"perf_event_open", [] { return syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
    {"add_key", [] { return syscall(SYS_add_key, "user", "vk", "x", 1, -2); }},
    {"memfd_create", [] { return syscall(SYS_memfd_create, "vk", 0); }},
};

// Runs `body` in a child that installed the filter; its exit status.
template <typename Body>
int in_filtered_child(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !vk::net_helper::install_call_filter())
      _exit(10);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(HelperCallFilter, RefusesWhatReachesOutsideAndKeepsTheHelpersOwnCalls) {
  for (const auto& c : kCases) {
    const int status = in_filtered_child([&] {
      errno = 0;
      const long got = c.call();
      if (c.error == 0) _exit(got >= 0 ? 0 : 20 + (errno & 0x3f));
      _exit(got == -1 && errno == c.error ? 0 : 12);
    });
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << c.name << (c.error == 0 ? " was refused" : " was not refused as expected");
  }
}

#if defined(__x86_64__)
// The x32 table shares this architecture's value, the 32-bit table is another architecture:
// either ends the helper rather than being looked up in a list made for neither.
TEST(HelperCallFilter, CallsOfAnotherTableEndTheHelper) {
  const int x32 = in_filtered_child([] { syscall(0x40000000 | SYS_getpid); });
  EXPECT_TRUE(WIFSIGNALED(x32) && WTERMSIG(x32) == SIGSYS) << "x32: status " << x32;
  const int i386 = in_filtered_child([] {
    long result = 20;  // getpid in the 32-bit table
    asm volatile("int $0x80" : "+a"(result) : : "memory");
  });
  EXPECT_TRUE(WIFSIGNALED(i386) && WTERMSIG(i386) == SIGSYS) << "i386: status " << i386;
}
#endif

}  // namespace
