// vornakite-pdf-render: draws one page of the PDF on its standard input (a sealed memory file)
// and writes the answer (pdf_answer.hpp) to its standard output. Usage: vornakite-pdf-render
// <page index>.
//
// A document from anywhere can make the renderer take any time and memory, or crash it, so the
// program is short-lived and confines itself before it reads a byte of the document: a session of
// its own with no terminal, an address space limit, a CPU-time limit and a wall-clock alarm, no
// sockets, no file changes, no other process reached and none started (a seccomp filter, and a
// file size limit of zero bytes), a read-only view of the system's files (Landlock where the
// kernel has it, else a user and mount namespace of its own with the other processes' and the
// users' folders covered; a kernel that refuses the layer it should have gets no render), no core
// dumps, and no descriptor but its three standard streams.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "call_filter.hpp"
#include "confinement_probe.hpp"
#include "pdf_answer.hpp"
#include "poppler_raster.hpp"
#include "read_only_files.hpp"

namespace pr = vk::media::pdf_render;

// ---- Allocation failures -------------------------------------------------------------------------
// Under the address space limit an allocation fails; several libraries below Poppler then drop
// what they were drawing and carry on (a picture whose surface cannot be made is left out), which
// would show the page as if it were whole. Every failed allocation is noted here, and a page drawn
// after one is answered as over the memory limit.
namespace {
volatile sig_atomic_t g_allocation_failed = 0;
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  if (p == nullptr && size != 0) g_allocation_failed = 1;
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) g_allocation_failed = 1;
  return p;
}
void* realloc(void* pointer, size_t size) {
  void* p = __libc_realloc(pointer, size);
  if (p == nullptr && size != 0) g_allocation_failed = 1;
  return p;
}
}

namespace {

// ---- Answers -------------------------------------------------------------------------------------

void write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: only write and _exit.
[[noreturn]] void answer_and_exit(pr::Outcome outcome) {
  pr::AnswerHead head;
  head.outcome = outcome;
  write_all(&head, sizeof head);
  _exit(outcome == pr::Outcome::kPicture ? 0 : 3);
}

void on_time_limit(int) { answer_and_exit(pr::Outcome::kTimeLimit); }

// Poppler and GLib end the process when an allocation they cannot do without fails.
void on_fatal(int signal_number) {
  if (g_allocation_failed) answer_and_exit(pr::Outcome::kMemoryLimit);
  // No answer: the program that started this one reads a crash from the missing head.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
  _exit(4);
}

void on_new_failure() { answer_and_exit(pr::Outcome::kMemoryLimit); }

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// ---- Confinement ---------------------------------------------------------------------------------

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return setrlimit(resource, &value) == 0;
}

// Test builds: leading options that skip the Landlock layer (so that a kernel without it can be
// tried) and that run the confinement probe instead of drawing.
bool g_without_landlock = false;
bool g_probe = false;

// A session of its own, so that no terminal is the program's: one it could still open is a
// terminal it could type into. setsid fails only for a process group leader, which the
// program's starters never make it; one that still has a terminal then does not go on.
bool no_terminal() {
  setsid();
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  close(tty);
  return false;
}

bool confine() {
  // Nothing but the three standard streams, whoever started the program.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!no_terminal()) return false;
  prctl(PR_SET_DUMPABLE, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!limit(RLIMIT_AS, pr::kAddressSpaceBytes, pr::kAddressSpaceBytes)) return false;
  // Past the soft limit SIGXCPU answers the time limit; the hard limit ends a program that
  // could not answer.
  if (!limit(RLIMIT_CPU, pr::kCpuSeconds, pr::kCpuSeconds + 1)) return false;
  if (!limit(RLIMIT_FSIZE, 0, 0) || !limit(RLIMIT_CORE, 0, 0)) return false;
  // The file layer first: the call filter then refuses the calls that could undo it.
  const bool landlock = !g_without_landlock && pr::kernel_has_landlock();
  if (landlock ? !pr::read_only_files() : !pr::others_out_of_sight()) return false;
  return pr::install_call_filter();
}

}  // namespace

int main(int argc, char** argv) {
  // The signal mask survives the start: whoever started the program may have held the timer
  // signals blocked, and the budget's clocks answer only through them.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  handle(SIGXCPU, on_time_limit);
  handle(SIGALRM, on_time_limit);
  for (const int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) handle(fatal, on_fatal);
  std::set_new_handler(on_new_failure);
  signal(SIGPIPE, SIG_IGN);
  alarm(pr::kWallSeconds);
#if defined(VORNAKITE_TEST_HOOKS)
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    if (std::strcmp(argv[1], "--without-landlock") == 0) {
      g_without_landlock = true;
    } else if (std::strcmp(argv[1], "--probe") == 0) {
      g_probe = true;
    } else {
      answer_and_exit(pr::Outcome::kBadInput);
    }
  }
#endif
  if (!confine()) answer_and_exit(pr::Outcome::kNoSandbox);
#if defined(VORNAKITE_TEST_HOOKS)
  if (g_probe) {
    const std::string report = pr::run_confinement_probe();
    write_all(report.data(), report.size());
    _exit(0);
  }
#endif

  if (argc != 2) answer_and_exit(pr::Outcome::kBadInput);
  char* end = nullptr;
  errno = 0;
  const unsigned long page = std::strtoul(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || page > 65535)
    answer_and_exit(pr::Outcome::kBadInput);

  // The document: the whole of the sealed memory file on standard input, mapped read-only.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    answer_and_exit(pr::Outcome::kBadInput);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0);
  if (mapped == MAP_FAILED) answer_and_exit(pr::Outcome::kBadInput);

  pr::Raster raster;
  const pr::Outcome outcome = pr::render_raster(
      std::span(static_cast<const std::uint8_t*>(mapped), size), static_cast<std::uint16_t>(page),
      raster);
  if (outcome != pr::Outcome::kPicture) answer_and_exit(outcome);
  if (g_allocation_failed) answer_and_exit(pr::Outcome::kMemoryLimit);

  // The answer goes out whole or not at all: no time-limit head in the middle of the pixels.
  sigset_t quiet;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGXCPU);
  sigaddset(&quiet, SIGALRM);
  sigprocmask(SIG_BLOCK, &quiet, nullptr);
  pr::AnswerHead head;
  head.outcome = pr::Outcome::kPicture;
  head.page_count = raster.page_count;
  head.width_points = raster.width_points;
  head.height_points = raster.height_points;
  head.width = raster.width;
  head.height = raster.height;
  write_all(&head, sizeof head);
  write_all(raster.rgba.data(), raster.rgba.size());
  pr::wipe(raster);
  _exit(0);
}
