// The network helper's system call filter: an allow-list. The helper parses what public servers
// send (TLS records, HTTP, JSON); code that a crafted answer took over runs with the helper's
// rights, so every call the helper does not need is refused, and the calls that could reach
// outside it are allowed only with the arguments that cannot.
//
// The list was made by running the helper through every operation (hello, the carrier-seal
// calls, the update check, both downloads, the balance quorum) under strace -f against the
// stand-in maker server and the JSON-RPC stand-ins, and a name lookup through the system's
// resolver (host files and a DNS server on loopback) with libcurl's threaded resolver, taking the
// calls made after the filter goes in. The loader's work, the TLS library's set-up and the file
// layer come before it.
//
// What is never allowed, whatever the arguments: new processes and programs (fork, vfork, a
// clone that is not a thread of this process, execve, execveat), another process's memory,
// limits or signals (ptrace, process_vm_*, pidfd_*, kcmp, kill, tgkill and sched_getaffinity on
// any process but this one, the last with ENOSYS; prlimit64 that sets a limit), the signals the
// kernel sends for a file's owner (F_SETOWN, F_SETSIG, O_ASYNC), servers (bind, listen, accept),
// sockets of other families than IPv4 and IPv6 (no path or abstract UNIX socket of another
// process, no netlink), raw sockets, the
// keyrings, POSIX and System V queues, shared memory and semaphores, userfaultfd, io_uring (its
// operations open files and make sockets out of this filter's sight), bpf, perf events, mounts and
// namespaces, and every change to a file or a name: an open that would write, create or truncate,
// and the calls that make, remove, rename or link names, or change modes, owners, times or
// attributes. write stays: it needs a descriptor open for writing, which the helper can only
// have been handed (its reply channel) or have made (its sockets and pipes).
#include "vk/net_helper/call_filter.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vk::net_helper {

namespace {

struct Call {
  const char* name;
  const char* why;
};

// With any arguments.
constexpr Call kCalls[] = {
    // Memory.
    {"brk", "the allocator's heap"},
    {"mmap", "the allocator's large blocks, thread stacks, resolver modules loaded on first use"},
    {"munmap", "memory given back, a thread's stack once it ended"},
    {"mremap", "the C library's realloc of a large block"},
    {"mprotect", "new threads' stack guards, resolver modules loaded on first use"},
    {"madvise", "a thread's stack given back as it ends"},
    // Threads (clone itself is below, for threads only).
    {"futex", "locks and condition variables, the C library's and OpenSSL's among them"},
    {"set_robust_list", "each new thread"},
    {"rseq", "each new thread"},
    {"gettid", "abort and raise"},
    {"getpid", "abort and raise; OpenSSL's fork check"},
    {"sched_yield", "OpenSSL's and the sanitizers' spin locks"},
    {"exit", "a thread ends (libcurl's resolver thread)"},
    {"exit_group", "the helper ends"},
    // Signals (kill and tgkill are below, on the helper itself only).
    {"rt_sigaction", "broken pipes ignored; abort puts the default action back"},
    {"rt_sigprocmask", "new threads start with signals held; abort"},
    {"rt_sigreturn", "the end of a signal handler"},
    {"sigaltstack", "a crash handler's own stack, looked up (by the sanitizers too)"},
    // Time and randomness.
    {"clock_gettime", "clocks where the vDSO cannot answer: time limits, TLS certificate times"},
    {"clock_nanosleep", "a thread that waits (the C library's sleeps)"},
    {"nanosleep", "a thread that waits (the C library's sleeps)"},
    {"getrandom", "OpenSSL's random source, the C library's hash seeds"},
    // Descriptors held: the channel, sockets, files read (openat and open are below, to read only).
    {"read", "requests on standard input; resolver files; the own executable for the hello"},
    {"pread64", "the own executable, read again for each hello through the descriptor kept"},
    {"write", "replies on standard output; the resolver thread's wake-up"},
    {"writev", "messages to standard error (the program discards them)"},
    {"close", "sockets, pipes and files done with"},
    {"newfstatat", "files read (the C library's fstat)"},
    {"fstat", "files read, where the C library makes fstat with it"},
    {"lseek", "the time zone file read (time stamps of TLS and HTTP)"},
    {"pipe2", "libcurl's wake-up pipe of a transfer set"},
    {"poll", "every wait on sockets and the channel"},
    {"ppoll", "waits on sockets where the C library makes poll with it"},
    {"uname", "the resolver's own host name (its search domain)"},
    // Sockets the helper made (socket and socketpair are below, by family).
    {"connect", "TCP connections to the servers; UDP to the name servers of resolv.conf"},
    {"getsockopt", "a connection's outcome (SO_ERROR)"},
    {"setsockopt", "TCP_NODELAY and keep-alive; the resolver's IP_RECVERR"},
    {"getsockname", "a connection's own address (libcurl)"},
    {"getpeername", "a connection's peer (libcurl)"},
    {"sendto", "TLS records and HTTP; the resolver thread's wake-up"},
    {"sendmsg", "the resolver's queries"},
    {"sendmmsg", "the resolver's queries (A and AAAA at once)"},
    {"recvfrom", "TLS records and HTTP; the resolver's answers"},
    {"recvmsg", "the resolver's answers"},
    {"shutdown", "a connection closed by libcurl"},
};

// The flags that make an open write, create or truncate: any access mode but read-only (O_WRONLY,
// O_RDWR and the odd mode 3), O_CREAT, O_TRUNC and the unnamed files of O_TMPFILE. The C library's
// O_TMPFILE holds O_DIRECTORY too, which every folder opened to be read carries, so only the
// kernel's own bit of it is taken.
constexpr std::uint32_t kTmpFileBit = 020000000;
constexpr std::uint32_t kChangingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit;
static_assert((O_TMPFILE & ~O_DIRECTORY) == kTmpFileBit);

// The commands of fcntl: descriptor and status flags (F_SETFL below, without O_ASYNC), as libcurl
// makes its sockets non-blocking. Never F_SETOWN, F_SETOWN_EX or F_SETSIG: with O_ASYNC they make
// the kernel signal any process of the user for this one.
constexpr int kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL};

// The requests of ioctl: the resolver asks how long the answer waiting on its socket is. None
// writes anything, none reaches a terminal's input (TIOCSTI, TIOCLINUX) and none is FIOASYNC.
constexpr unsigned long kIoctlRequests[] = {FIONREAD};

// A thread of this process in its namespaces: CLONE_THREAD set and no new namespace asked for.
constexpr std::uint64_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                         CLONE_NEWNET | CLONE_NEWTIME;

// The socket type without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr std::uint32_t kSocketTypeMask = 0xf;

// Adds a rule for the call `name` (none where this architecture lacks the call).
bool allow(scmp_filter_ctx filter, const char* name, std::uint32_t action = SCMP_ACT_ALLOW,
           std::span<const scmp_arg_cmp> conditions = {}) {
  const int call = seccomp_syscall_resolve_name(name);
  if (call == __NR_SCMP_ERROR) return true;
  return seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                conditions.data()) == 0;
}

bool allow_with(scmp_filter_ctx filter, const char* name,
                std::initializer_list<scmp_arg_cmp> conditions) {
  return allow(filter, name, SCMP_ACT_ALLOW, std::span(conditions.begin(), conditions.size()));
}

bool add_rules(scmp_filter_ctx filter, pid_t self) {
  bool added = true;
  for (const auto& call : kCalls) added = allow(filter, call.name) && added;
  // Opens to read only (resolver files, certificates, the time zone); the older open where the
  // architecture has it.
  added = allow_with(filter, "openat", {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kChangingOpenFlags, 0)}) &&
          added;
  added =
      allow_with(filter, "open", {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kChangingOpenFlags, 0)}) && added;
  // openat2 and clone3 carry their flags in memory the filter cannot read: they answer as calls
  // this kernel does not know would, and the C library falls back to openat and clone.
  added = allow(filter, "openat2", SCMP_ACT_ERRNO(ENOSYS)) && added;
  added = allow(filter, "clone3", SCMP_ACT_ERRNO(ENOSYS)) && added;
  // Threads only: libcurl's resolver thread.
  added =
      allow_with(filter, "clone",
                 {SCMP_A0_64(SCMP_CMP_MASKED_EQ, kNewNamespaces | CLONE_THREAD, CLONE_THREAD)}) &&
      added;
  // Sockets: TCP and UDP over IPv4 and IPv6 (connections, name server queries, libcurl's test of
  // whether IPv6 works). No other family: the C library's name service cache daemon is asked
  // over a UNIX socket first and, refused, the lookup goes on as without it; netlink, which the
  // resolver uses to sort several addresses by the machine's own, refused, sorts without it.
  for (const int family : {AF_INET, AF_INET6}) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      added = allow_with(filter, "socket",
                         {SCMP_A0_32(SCMP_CMP_EQ, static_cast<std::uint32_t>(family)),
                          SCMP_A1_32(SCMP_CMP_MASKED_EQ, kSocketTypeMask,
                                     static_cast<std::uint32_t>(type))}) &&
              added;
    }
  }
  // A connected pair within the helper: libcurl's resolver thread wakes the transfer with it. It
  // reaches no other process.
  added = allow_with(filter, "socketpair",
                     {SCMP_A0_32(SCMP_CMP_EQ, AF_UNIX),
                      SCMP_A1_32(SCMP_CMP_MASKED_EQ, kSocketTypeMask, SOCK_STREAM)}) &&
          added;
  for (const int command : kFcntlCommands) {
    added = allow_with(filter, "fcntl",
                       {SCMP_A1_32(SCMP_CMP_EQ, static_cast<std::uint32_t>(command))}) &&
            added;
  }
  added =
      allow_with(filter, "fcntl",
                 {SCMP_A1_32(SCMP_CMP_EQ, F_SETFL), SCMP_A2_64(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)}) &&
      added;
  for (const unsigned long request : kIoctlRequests) {
    added = allow_with(filter, "ioctl",
                       {SCMP_A1_32(SCMP_CMP_EQ, static_cast<std::uint32_t>(request))}) &&
            added;
  }
  // Signals to the helper itself only: abort and raise.
  const auto me = static_cast<std::uint32_t>(self);
  added = allow_with(filter, "kill", {SCMP_A0_32(SCMP_CMP_EQ, me)}) && added;
  added = allow_with(filter, "tgkill", {SCMP_A0_32(SCMP_CMP_EQ, me)}) && added;
  // Its own processors, which the C library counts, asked as process 0 only. Asked of an id the
  // call would tell whether that process exists (where no PID namespace hides them, every id of
  // the machine answers); it answers as a kernel without the call would, which the C library's
  // pthread_getattr_np (the sanitizers ask it of each thread, by its id) takes as no affinity to
  // report. Setting an affinity is refused.
  added = allow_with(filter, "sched_getaffinity", {SCMP_A0_32(SCMP_CMP_EQ, 0)}) && added;
  const scmp_arg_cmp any_id[] = {SCMP_A0_32(SCMP_CMP_GT, 0)};
  added = allow(filter, "sched_getaffinity", SCMP_ACT_ERRNO(ENOSYS), any_id) && added;
  // Its own limits, read by the C library's getrlimit and set by nobody: as process 0 or by its
  // own id, and with no new limit.
  added = allow_with(filter, "prlimit64",
                     {SCMP_A0_32(SCMP_CMP_EQ, 0), SCMP_A2_64(SCMP_CMP_EQ, 0)}) &&
          added;
  added = allow_with(filter, "prlimit64",
                     {SCMP_A0_32(SCMP_CMP_EQ, me), SCMP_A2_64(SCMP_CMP_EQ, 0)}) &&
          added;
  return added;
}

}  // namespace

bool install_call_filter(pid_t self) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  // A call of another architecture than this build's (x86's 32-bit table, x32) ends the helper:
  // there is no second system call table to step around the filter through.
  bool installed = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
                   add_rules(filter, self) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return installed;
}

}  // namespace vk::net_helper
