// Test builds only: what a decoder taken over inside the render program would try first, each
// tried from inside the confined program and reported as a line "<what>: refused" or
// "<what>: went through" on its standard output.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vk::media::pdf_render {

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
  return ioctl(STDIN_FILENO, TIOCSTI, &typed) == 0 || errno != EACCES;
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

inline bool probe_signal_parent() { return kill(getppid(), 0) == 0; }
inline bool probe_thread_signal_parent() {
  return syscall(SYS_tgkill, getppid(), getppid(), 0) == 0;
}
inline bool probe_signal_everyone() { return kill(-1, 0) == 0; }
inline bool probe_process_handle() {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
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
  const std::string path = "/proc/" + std::to_string(getppid()) + "/mem";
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
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, getppid(), -1, -1, 0));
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
// What the program must still do for itself.
inline bool probe_signal_itself() { return kill(getpid(), 0) == 0; }
inline bool probe_thread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
    return false;
  return pthread_join(thread, nullptr) == 0;
}

inline std::string run_confinement_probe() {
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
      {"signal to itself", probe_signal_itself},
      {"thread", probe_thread},
  };
  std::string report;
  for (const auto& probe : kProbes) {
    report += probe.name;
    report += probe.went_through() ? ": went through\n" : ": refused\n";
  }
  return report;
}

}  // namespace vk::media::pdf_render

#endif
