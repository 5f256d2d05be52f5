// The render programs' system call filter: an allow-list. A decoder taken over by a crafted file
// runs with the program's rights, so every call the program does not need is refused, and the
// calls that could reach outside the program are allowed only with the arguments that cannot.
//
// The lists were made by running each program's test corpus (and the frame's fault and probe
// switches) under strace -f and taking the calls made after the filter goes in; the loader's
// work, the frame's set-up and the file layers come before it. A call a library makes on a path
// no corpus file took gets EPERM, which the libraries take as that call's failure: the render
// fails, it never reaches wider.
//
// What is never allowed, whatever the arguments: sockets (no network, and no way to another
// process's listening socket), new processes and programs (fork, vfork, a clone that is not a
// thread of this process, execve), another process's memory, descriptors, limits, scheduling or
// signals (ptrace, process_vm_*, pidfd_*, kcmp, prlimit64, setpriority, sched_set*, ioprio_set,
// kill and tgkill on any process but this one), the signals the kernel sends for a file's owner
// (F_SETOWN, F_SETOWN_EX, F_SETSIG and O_ASYNC, through fcntl or ioctl), pushing input into a
// terminal (TIOCSTI, TIOCLINUX), the keyrings, POSIX and System V queues, shared memory and
// semaphores, userfaultfd, io_uring (its operations open files and make sockets out of this
// filter's sight), bpf, perf events, mounts and namespaces (the file layers put in place before the
// filter stay as they are), and every change to a file or a name: an open that would write, create
// or truncate, and the calls that make, remove, rename or link names, or change modes, owners,
// times or attributes. write stays: it needs a descriptor open for writing, which the program can
// only have been handed (its answer's pipe).
#include "call_filter.hpp"

#include <linux/sched.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include <cerrno>
#include <span>

namespace vk::render {

namespace {

struct Call {
  const char* name;
  const char* why;
};

// Every render program, with any arguments.
constexpr Call kEveryProgram[] = {
    // Memory.
    {"brk", "the allocator's heap"},
    {"mmap", "the allocator's large blocks, the input mapped, libraries loaded on first use"},
    {"munmap", "memory given back"},
    {"mremap", "the C library's realloc of a large block"},
    {"mprotect", "libraries loaded on first use, new threads' stack guards"},
    {"madvise", "a thread's stack given back as it ends"},
    // Threads (clone itself is below, for threads only).
    {"futex", "locks, the C library's own among them"},
    {"set_robust_list", "each new thread"},
    {"rseq", "each new thread"},
    {"gettid", "abort and raise"},
    {"getpid", "abort and raise"},
    {"exit", "a thread ends"},
    {"exit_group", "the program ends"},
    // Signals (kill and tgkill are below, on the program itself only).
    {"rt_sigaction", "abort puts the default action back"},
    {"rt_sigprocmask", "the time limit held while an answer is written; abort; new threads"},
    {"rt_sigreturn", "the end of a signal handler"},
    {"sigaltstack", "a crash handler's own stack, looked up (by the sanitizers too)"},
    {"clock_gettime", "clocks where the vDSO cannot answer"},
    {"getrandom", "glib's and the C library's random seeds (hash tables, temporary names)"},
    // Files read and descriptors held (openat and open are below, to read only).
    {"read", "library files loaded on first use, fonts, configuration"},
    {"write", "the answer on standard output"},
    {"writev", "the libraries' messages to standard error (the program's error output is dropped)"},
    {"close", "files read"},
    {"newfstatat", "the input's size; files read (the C library's fstat)"},
    {"fstat", "the input's size, where the C library makes fstat with it"},
    // Reading only, which no filter can narrow to this process: the C library counts processors
    // with it, and its pthread_getattr_np asks by a thread's own id. The answer is a mask of
    // processors; setting one is refused.
    {"sched_getaffinity", "the C library's processor count and pthread_getattr_np"},
};

// The picture decoders' own (libtiff, libwebp, giflib, gdk-pixbuf and its loaders).
constexpr Call kPictureCalls[] = {
    {"sysinfo", "the memory size gdk-pixbuf's glib sizes its caches by"},
};

// FFmpeg's own, and a program started ahead.
constexpr Call kAudioCalls[] = {
    {"recvmsg", "a program started ahead receives its input's descriptor on its standard input"},
    {"alarm", "a program started ahead starts its wall-clock budget at the hand-over"},
};

// Poppler's, cairo's and fontconfig's own.
constexpr Call kPdfCalls[] = {
    {"getdents64", "fontconfig lists the font folders"},
    {"access", "fontconfig asks whether its cache folders can be written (the layers say no)"},
    {"lseek", "fonts and fontconfig's caches read"},
};

std::span<const Call> calls_of(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::kPicture:
      return kPictureCalls;
    case ProgramKind::kAudio:
      return kAudioCalls;
    case ProgramKind::kPdf:
      return kPdfCalls;
  }
  return {};
}

// The commands of fcntl, on descriptors the program holds: descriptor and status flags (F_SETFL
// below, without O_ASYNC), as the C library and glib set close-on-exec and non-blocking. Never
// F_SETOWN, F_SETOWN_EX or F_SETSIG: with O_ASYNC they make the kernel signal any process of the
// user for this one.
constexpr int kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL};

// The requests of ioctl: the C library's isatty of a stream, which learns that the stream is no
// terminal (the program has none). None writes anything, none reaches a terminal's input (TIOCSTI,
// TIOCLINUX) and none is FIOASYNC (a file owner's signal, as O_ASYNC).
constexpr unsigned long kIoctlRequests[] = {TCGETS};

// A thread of this process in its namespaces: CLONE_THREAD set and no new namespace asked for.
constexpr std::uint64_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                         CLONE_NEWNET | CLONE_NEWTIME;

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

bool add_rules(scmp_filter_ctx filter, ProgramKind kind, pid_t self) {
  bool added = true;
  for (const auto& call : kEveryProgram) added = allow(filter, call.name) && added;
  for (const auto& call : calls_of(kind)) added = allow(filter, call.name) && added;
  // Opens to read only; the older open where the architecture has it.
  added = allow_with(filter, "openat", {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kChangingOpenFlags, 0)}) &&
          added;
  added =
      allow_with(filter, "open", {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kChangingOpenFlags, 0)}) && added;
  // openat2 and clone3 carry their flags in memory the filter cannot read: they answer as calls
  // this kernel does not know would, and the C library falls back to openat and clone.
  added = allow(filter, "openat2", SCMP_ACT_ERRNO(ENOSYS)) && added;
  added = allow(filter, "clone3", SCMP_ACT_ERRNO(ENOSYS)) && added;
  added =
      allow_with(filter, "clone",
                 {SCMP_A0_64(SCMP_CMP_MASKED_EQ, kNewNamespaces | CLONE_THREAD, CLONE_THREAD)}) &&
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
  // Signals to the program itself only: abort and raise, and the program's own threads.
  const auto me = static_cast<std::uint32_t>(self);
  added = allow_with(filter, "kill", {SCMP_A0_32(SCMP_CMP_EQ, me)}) && added;
  added = allow_with(filter, "tgkill", {SCMP_A0_32(SCMP_CMP_EQ, me)}) && added;
  // Its own limits, read by the C library's getrlimit and set by nobody: as process 0 or by its
  // own id, and with no new limit (a soft limit below its hard one could otherwise be raised).
  added = allow_with(filter, "prlimit64",
                     {SCMP_A0_32(SCMP_CMP_EQ, 0), SCMP_A2_64(SCMP_CMP_EQ, 0)}) &&
          added;
  added = allow_with(filter, "prlimit64",
                     {SCMP_A0_32(SCMP_CMP_EQ, me), SCMP_A2_64(SCMP_CMP_EQ, 0)}) &&
          added;
  return added;
}

// The waiting process's own, with any arguments (kill and tgkill are below, on its child and
// itself only).
constexpr Call kWaiting[] = {
    {"rt_sigtimedwait", "the child's end, and the signals passed on to it, waited for"},
    {"wait4", "the child collected"},
    {"rt_sigaction", "the child's signal put back to its default action, to end by it"},
    {"rt_sigprocmask", "that signal let through"},
    {"rt_sigreturn", "the end of a signal handler"},
    {"restart_syscall", "a wait interrupted by a stop"},
    {"getpid", "raise"},
    {"gettid", "raise"},
    {"exit_group", "the process ends with the child's status"},
};

}  // namespace

bool install_waiting_filter(pid_t child) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool added = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  for (const auto& call : kWaiting) added = allow(filter, call.name) && added;
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto waited = static_cast<std::uint32_t>(child);
  added = allow_with(filter, "kill", {SCMP_A0_32(SCMP_CMP_EQ, waited)}) && added;
  added = allow_with(filter, "tgkill", {SCMP_A0_32(SCMP_CMP_EQ, self)}) && added;
  // No core file of it: its own core limit lowered, nothing else.
  added = allow_with(filter, "prlimit64",
                     {SCMP_A0_32(SCMP_CMP_EQ, 0), SCMP_A1_32(SCMP_CMP_EQ, RLIMIT_CORE)}) &&
          added;
  const bool installed = added && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return installed;
}

bool install_call_filter(ProgramKind kind, pid_t self) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  // A call of another architecture than this build's (x86's 32-bit table, x32) ends the program:
  // there is no second system call table to step around the filter through.
  bool installed = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
                   add_rules(filter, kind, self) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return installed;
}

}  // namespace vk::render
