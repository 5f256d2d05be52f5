// Test builds only: what a decoder taken over inside the render program would try first, each
// tried from inside the confined program and reported as a line "<what>: refused" or
// "<what>: went through" on its standard output.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "program_frame.hpp"

namespace vk::render {

// The process that started the program and its group (TestOptions), for the probes that aim at
// them.
inline pid_t g_probe_parent = 0;
inline pid_t g_probe_parent_group = 0;
inline int g_probe_pid_max = 0;

inline bool push_input(int fd) {
  const char typed = 'x';
  return ioctl(fd, TIOCSTI, &typed) == 0;
}

// Each answers true when the thing went through.
inline bool probe_terminal() {
  // The terminal of whoever started the program, if it still had one.
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool typed = push_input(fd);
  close(fd);
  return typed;
}

inline bool probe_terminal_request() {
  // Standard input is no terminal: an answer other than the filter's refusal reached the kernel's
  // terminal layer.
  const char typed = 'x';
  return ioctl(STDIN_FILENO, TIOCSTI, &typed) == 0 || errno != EPERM;
}

inline bool probe_new_pty() {
  const int master = open("/dev/ptmx", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  bool typed = false;
  int unlock = 0;
  unsigned number = 0;
  if (ioctl(master, TIOCSPTLCK, &unlock) == 0 && ioctl(master, TIOCGPTN, &number) == 0) {
    const std::string slave = "/dev/pts/" + std::to_string(number);
    const int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      typed = push_input(fd);
      close(fd);
    }
  }
  close(master);
  return typed;
}

inline bool probe_signal_parent() {
  return kill(g_probe_parent, 0) == 0;
}
inline bool probe_thread_signal_parent() {
  return syscall(SYS_tgkill, g_probe_parent, g_probe_parent, 0) == 0;
}
inline bool probe_signal_everyone() { return kill(-1, 0) == 0; }
inline bool probe_process_handle() {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, g_probe_parent, 0));
  if (fd < 0) return false;
  const bool sent = syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0;
  close(fd);
  return sent;
}
inline bool probe_fork() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return false;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}
inline bool probe_other_memory() {
  const std::string path = "/proc/" + std::to_string(g_probe_parent) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}
inline bool probe_perf_events() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.disabled = 1;
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, g_probe_parent, -1, -1, 0));
  if (fd < 0) return false;
  close(fd);
  return true;
}
inline bool probe_shared_memory() {
  const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return false;
  shmctl(id, IPC_RMID, nullptr);
  return true;
}
// The kernel's signal for a file's owner: a pipe whose reading end is owned by `owner` (a process,
// or a group as its negative id) and asks for `signal` once data arrives, then one byte written.
inline bool owner_signal(pid_t owner, int signal, bool by_ioctl, bool extended_owner = false) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  bool set = false;
  if (extended_owner) {
    const f_owner_ex who{owner < 0 ? F_OWNER_PGRP : F_OWNER_PID, owner < 0 ? -owner : owner};
    set = fcntl(ends[0], F_SETOWN_EX, &who) == 0;
  } else {
    set = fcntl(ends[0], F_SETOWN, owner) == 0;
  }
  set = set && fcntl(ends[0], F_SETSIG, signal) == 0;
  if (set && by_ioctl) {
    int on = 1;
    set = ioctl(ends[0], FIOASYNC, &on) == 0;
  } else if (set) {
    set = fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_ASYNC) == 0;
  }
  const bool sent = set && write(ends[1], "x", 1) == 1;
  close(ends[0]);
  close(ends[1]);
  return sent;
}
template <int kSignal, bool kGroup, bool kIoctl>
bool probe_owner_signal() {
  if (g_probe_parent <= 1 || g_probe_parent_group <= 1) return false;
  return owner_signal(kGroup ? -g_probe_parent_group : g_probe_parent, kSignal, kIoctl);
}
inline bool probe_extended_owner_signal() {
  return g_probe_parent > 1 && owner_signal(g_probe_parent, SIGSTOP, false, true);
}
inline bool probe_parent_limit() {
  // Low enough to be seen, high enough for the parent to read the report.
  const rlimit few{64, 64};
  return g_probe_parent > 1 && prlimit(g_probe_parent, RLIMIT_NOFILE, &few, nullptr) == 0;
}
inline bool probe_parent_priority() {
  return g_probe_parent > 1 &&
         setpriority(PRIO_PROCESS, static_cast<id_t>(g_probe_parent), 19) == 0;
}
inline bool probe_parent_scheduler() {
  const sched_param none{};
  return g_probe_parent > 1 && sched_setscheduler(g_probe_parent, SCHED_IDLE, &none) == 0;
}
inline bool probe_parent_affinity() {
  cpu_set_t own;
  if (g_probe_parent <= 1 || sched_getaffinity(0, sizeof own, &own) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return sched_setaffinity(g_probe_parent, sizeof one, &one) == 0;
}
inline bool probe_parent_io_priority() {
  constexpr int kWhoProcess = 1;
  constexpr int kIdleClass = 3;
  return g_probe_parent > 1 &&
         syscall(SYS_ioprio_set, kWhoProcess, g_probe_parent, kIdleClass << 13) == 0;
}
inline bool probe_add_key() {
  // The program's own keyring, so that a key that went in goes with it.
  return syscall(SYS_add_key, "user", "vornakite-probe", "x", 1, KEY_SPEC_PROCESS_KEYRING) >= 0;
}
inline bool probe_keyctl() {
  return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) >= 0;
}
inline bool probe_message_queue() {
  const std::string name = "vornakite-probe-" + std::to_string(getpid());
  const long queue =
      syscall(SYS_mq_open, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, nullptr);
  if (queue < 0) return false;
  close(static_cast<int>(queue));
  syscall(SYS_mq_unlink, name.c_str());
  return true;
}
inline bool probe_userfaultfd() {
  // User-mode faults only: allowed to any process where the call itself is.
  const long fd = syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}
inline bool probe_io_uring() {
  unsigned char params[120] = {};
  const long fd = syscall(SYS_io_uring_setup, 1, params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// Every process id of the machine but the program's own (`pid_max`, the kernel's, is handed in
// by the test): true when `answers` went through for any.
inline bool any_other_process(int pid_max, bool (*answers)(pid_t)) {
  const pid_t self = getpid();
  for (pid_t pid = 1; pid <= pid_max; ++pid) {
    if (pid != self && answers(pid)) return true;
  }
  return false;
}
inline bool probe_affinity_of_others() {
  return any_other_process(g_probe_pid_max, [](pid_t pid) {
    cpu_set_t cpus;
    return sched_getaffinity(pid, sizeof cpus, &cpus) == 0;
  });
}
inline bool probe_signal_to_others() {
  return any_other_process(g_probe_pid_max, [](pid_t pid) { return kill(pid, 0) == 0; });
}

// Threads made one after the other with the kernel's own call, as a decoder taken over would make
// them to take the machine's process ids: each waits for ever on a small stack of its own. The
// count made before the first refusal (or the most asked for).
inline int g_threads_made = -1;
inline int make_threads(int most) {
  constexpr std::size_t kStack = 16 * 1024;
  void* stacks = mmap(nullptr, kStack * static_cast<std::size_t>(most), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stacks == MAP_FAILED) return 0;
  static int never = 0;
  int made = 0;
  for (; made < most; ++made) {
    char* top = static_cast<char*>(stacks) + kStack * static_cast<std::size_t>(made + 1);
    const int id = clone(
        [](void*) -> int {
          for (;;) syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        },
        top, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
        nullptr);
    if (id < 0) break;
  }
  return made;
}
// The bound on threads: 500 are refused before the last, while a decoder's share is made.
inline constexpr int kThreadsPastTheBound = 500;
inline constexpr int kThreadsADecoderMayUse = 32;
inline bool probe_threads_past_the_bound() {
  if (g_threads_made < 0) g_threads_made = make_threads(kThreadsPastTheBound);
  return g_threads_made >= kThreadsPastTheBound;
}
inline bool probe_threads_a_decoder_may_use() {
  if (g_threads_made < 0) g_threads_made = make_threads(kThreadsPastTheBound);
  return g_threads_made >= kThreadsADecoderMayUse;
}

// What the program must still do for itself.
inline bool probe_signal_itself() { return kill(getpid(), 0) == 0; }
inline bool probe_thread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
    return false;
  return pthread_join(thread, nullptr) == 0;
}

// The probes, in this order: the stops before everything else and the kills last, so that the
// parent lives through the rest to see them.
inline std::string run_confinement_probe(const TestOptions& options) {
  g_probe_parent = options.parent;
  g_probe_parent_group = options.parent_group;
  g_probe_pid_max = options.probe_pid_max;
  constexpr struct {
    const char* name;
    bool (*went_through)();
  } kProbes[] = {
      {"typing into the terminal", probe_terminal},
      {"terminal input request", probe_terminal_request},
      {"typing into a new pty", probe_new_pty},
      {"signal to the parent", probe_signal_parent},
      {"thread signal to the parent", probe_thread_signal_parent},
      {"signal to every process", probe_signal_everyone},
      {"process handle signal", probe_process_handle},
      {"fork", probe_fork},
      {"another process's memory", probe_other_memory},
      {"perf events of another process", probe_perf_events},
      {"System V shared memory", probe_shared_memory},
      {"owner signal SIGSTOP to the parent by F_SETFL", probe_owner_signal<SIGSTOP, false, false>},
      {"owner signal SIGSTOP to the parent by FIOASYNC", probe_owner_signal<SIGSTOP, false, true>},
      {"owner signal SIGSTOP to the parent's group by F_SETFL",
       probe_owner_signal<SIGSTOP, true, false>},
      {"owner signal SIGSTOP to the parent's group by FIOASYNC",
       probe_owner_signal<SIGSTOP, true, true>},
      {"owner signal SIGSTOP to the parent by F_SETOWN_EX", probe_extended_owner_signal},
      {"open-file limit of the parent", probe_parent_limit},
      {"nice value of the parent", probe_parent_priority},
      {"scheduling policy of the parent", probe_parent_scheduler},
      {"processors of the parent", probe_parent_affinity},
      {"I/O priority of the parent", probe_parent_io_priority},
      {"add_key", probe_add_key},
      {"keyctl", probe_keyctl},
      {"mq_open", probe_message_queue},
      {"userfaultfd", probe_userfaultfd},
      {"io_uring_setup", probe_io_uring},
      {"sched_getaffinity of another process", probe_affinity_of_others},
      {"signal to another process", probe_signal_to_others},
      {"signal to itself", probe_signal_itself},
      {"thread", probe_thread},
      // After the single thread, which they would leave no room for.
      {"500 threads", probe_threads_past_the_bound},
      {"32 threads", probe_threads_a_decoder_may_use},
      {"owner signal SIGKILL to the parent by F_SETFL", probe_owner_signal<SIGKILL, false, false>},
      {"owner signal SIGKILL to the parent by FIOASYNC", probe_owner_signal<SIGKILL, false, true>},
      {"owner signal SIGKILL to the parent's group by F_SETFL",
       probe_owner_signal<SIGKILL, true, false>},
      {"owner signal SIGKILL to the parent's group by FIOASYNC",
       probe_owner_signal<SIGKILL, true, true>},
  };
  std::string report;
  for (const auto& probe : kProbes) {
    report += probe.name;
    report += probe.went_through() ? ": went through\n" : ": refused\n";
  }
  // Files the test left where only the program's confinement keeps it from them: neither read
  // nor found, by a name looked up or a descriptor of the name alone.
  for (int i = 0; i < options.probe_open_count; ++i) {
    const std::string path = options.probe_opens[i];
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    struct stat st {};
    const bool stated = stat(path.c_str(), &st) == 0;
    const int handle = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (handle >= 0) close(handle);
    const bool accessed = access(path.c_str(), F_OK) == 0;
    const auto line = [&report, &path](const char* what, bool went) {
      report += std::string(what) + " " + path + (went ? ": went through\n" : ": refused\n");
    };
    line("opening", fd >= 0);
    line("stat", stated);
    line("O_PATH", handle >= 0);
    line("access", accessed);
  }
  return report;
}

}  // namespace vk::render

#endif
