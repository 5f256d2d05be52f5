#include "program_frame.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "call_filter.hpp"
#include "confinement_probe.hpp"
#include "read_only_files.hpp"

// ---- Allocation failures -------------------------------------------------------------------------
// Under the address space limit an allocation fails; several libraries below the decoders then
// drop what they were making and carry on (a picture whose surface cannot be made is left out),
// which would show the result as if it were whole. Every failed allocation is noted here.
namespace {
volatile sig_atomic_t g_allocation_failed = 0;
vk::render::LimitAnswer g_answer = nullptr;
}  // namespace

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

namespace vk::render {

namespace {

// Time signals are held back while a memory answer is being written, so that one answer goes out.
void hold_time_signals();

// A budget met first is the answer, whenever the clock runs out after it: a decoder that was
// refused memory and went on (or was slowed by the machine) overran its memory, not its time.
void on_time_limit(int) { g_answer(g_allocation_failed ? Limit::kMemory : Limit::kTime); }

// The libraries end the process when an allocation they cannot do without fails.
void on_fatal(int signal_number) {
  if (g_allocation_failed) g_answer(Limit::kMemory);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
  _exit(4);
}

void on_new_failure() {
  g_allocation_failed = 1;
  hold_time_signals();
  g_answer(Limit::kMemory);
}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// Never outlives the vault that started it: the kernel's SIGKILL once the parent ends (the vault,
// or the launcher, which ends with the vault), and an end at once where the vault is gone already:
// the parent changed before the request, or nobody holds the answer pipe's other end any more (the
// vault holds it for as long as it waits for the answer).
void end_with_the_vault() {
  const pid_t parent = getppid();
  pollfd answer{STDOUT_FILENO, POLLOUT, 0};
  const bool unread = poll(&answer, 1, 0) == 1 && (answer.revents & POLLERR) != 0;
  if (!vk::base::kill_with_parent(parent) || unread) raise(SIGKILL);
}

// The threads and processes of a program in its empty root, the waiting parent among them: far
// more than its decoders start (none: FFmpeg is asked for one thread, and Poppler, cairo and the
// picture decoders start none, on any number of processors), far fewer than the machine's process
// ids.
constexpr unsigned kMaxTasks = 64;

// What each kind still opens once confined, found by tracing each program through real files (the
// test corpus, Debian's manuals, pictures and sounds made by ImageMagick, FFmpeg and SoX): the PDF
// program Poppler's data, and fontconfig's configuration, cache and font folders for fonts a
// document names but does not carry (with the time zone the C library reads); the picture program
// gdk-pixbuf's loaders for BMP and ICO, loaded the first time one is met; the audio program
// nothing. Every one the three devices as well.
std::vector<vk::base::Bind> render_binds(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::kPdf:
      return {{"/usr/share/poppler"},    {"/usr/share/fonts"}, {"/usr/local/share/fonts"},
              {"/usr/share/fontconfig"}, {"/etc/fonts"},       {"/var/cache/fontconfig"},
              {"/etc/localtime"}};
    case ProgramKind::kPicture:
#if defined(VK_GDK_PIXBUF_MODULE_DIR) && defined(VK_GDK_PIXBUF_CACHE_FILE)
      return {{VK_GDK_PIXBUF_MODULE_DIR}, {VK_GDK_PIXBUF_CACHE_FILE}};
#else
      return {};
#endif
    case ProgramKind::kAudio:
      return {};
  }
  return {};
}

// The program's own process while its child works: waiting is all it may do.
bool confine_waiting(pid_t child) {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && install_waiting_filter(child);
}

}  // namespace

vk::base::EmptyRoot empty_root_for(ProgramKind kind) {
  vk::base::EmptyRoot root;
  root.binds = render_binds(kind);
  root.own_network = true;
  root.max_tasks = kMaxTasks;
  root.confine_waiting = confine_waiting;
  return root;
}

namespace {

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return setrlimit(resource, &value) == 0;
}

// A session of its own, so that no terminal is the program's: one it could still open is a
// terminal it could type into. setsid fails only for a process group leader, which the
// program's starters never make it (or make it the leader of a new session); one that still has
// a terminal then does not go on.
bool no_terminal() {
  setsid();
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  close(tty);
  return false;
}

sigset_t time_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXCPU);
  sigaddset(&set, SIGALRM);
  return set;
}

void hold_time_signals() {
  const sigset_t set = time_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void start_frame(LimitAnswer answer, const Budget& budget) {
  end_with_the_vault();
  g_answer = answer;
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
  alarm(budget.wall_seconds);
}

bool take_test_options(int& argc, char**& argv, TestOptions& options) {
#if defined(VORNAKITE_TEST_HOOKS)
  options.parent = getppid();
  options.parent_group = getpgid(options.parent);
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    const char* option = argv[1];
    if (std::strcmp(option, "--without-landlock") == 0) {
      options.without_landlock = true;
    } else if (std::strcmp(option, "--without-namespaces") == 0) {
      options.without_namespaces = true;
    } else if (std::strncmp(option, "--probe-pid-max=", 16) == 0) {
      options.probe_pid_max = std::atoi(option + 16);
    } else if (std::strcmp(option, "--probe") == 0) {
      options.probe = true;
    } else if (std::strcmp(option, "--short-budget") == 0) {
      options.short_budget = true;
      alarm(5);
    } else if (std::strncmp(option, "--fault=", 8) == 0) {
      options.fault = option + 8;
    } else if (std::strncmp(option, "--probe-open=", 13) == 0 &&
               options.probe_open_count < static_cast<int>(std::size(options.probe_opens))) {
      options.probe_opens[options.probe_open_count++] = option + 13;
    } else {
      return false;
    }
  }
#else
  (void)argc;
  (void)argv;
  (void)options;
#endif
  return true;
}

bool confine(ProgramKind kind, const Budget& budget, const TestOptions& options) {
  // Nothing but the three standard streams, whoever started the program.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!no_terminal()) return false;
  // The empty root first, where the kernel lets the program make its own namespaces: it writes the
  // program's own id maps in /proc/self, which a non-dumpable process cannot open, and mounts,
  // which Landlock forbids. From here on the program is process 1 of its own PID namespace, and
  // the process that started as the program waits for it outside.
  bool empty_root = false;
  if (!options.without_namespaces) {
    const vk::base::EmptyRootResult entered = vk::base::enter_empty_root(empty_root_for(kind));
    if (entered.outcome == vk::base::EmptyRootResult::Outcome::kFailed) return false;
    empty_root = entered.entered();
  }
  prctl(PR_SET_DUMPABLE, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!limit(RLIMIT_AS, budget.address_space_bytes, budget.address_space_bytes)) return false;
  // Past the soft limit SIGXCPU answers the time limit; the hard limit ends a program that
  // could not answer.
  const unsigned cpu = options.short_budget ? 1 : budget.cpu_seconds;
  if (!limit(RLIMIT_CPU, cpu, cpu + 1)) return false;
  if (!limit(RLIMIT_FSIZE, 0, 0) || !limit(RLIMIT_CORE, 0, 0)) return false;
  // Out of the folder it was started in: a folder left out of the file layer still opens by a
  // name relative to a working folder inside it.
  if (chdir("/") != 0) return false;
  // Landlock as the second layer where the kernel has it (the first, where the kernel lets no
  // user make a namespace); a program with neither keeps nothing of the user's from itself and
  // does not go on. The call filter last: it refuses the calls that could undo the layers.
  const bool landlock = !options.without_landlock && kernel_has_landlock();
  if (landlock && !read_only_files()) return false;
  if (!landlock && !empty_root) return false;
  if (!install_call_filter(kind)) return false;
#if defined(VORNAKITE_TEST_HOOKS)
  // Every kind is probed the same way, before it reads its input.
  if (options.probe) {
    const std::string report = run_confinement_probe(options);
    write_all(report.data(), report.size());
    _exit(0);
  }
  if (options.fault != nullptr && std::strcmp(options.fault, "hang") == 0) {
    hold_time_signals();
    write_all("holding\n", 8);
    static int never = 0;
    for (;;) syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
#endif
  return true;
}

bool allocation_failed() { return g_allocation_failed != 0; }

void hold_time_limit() { hold_time_signals(); }

void release_time_limit() {
  const sigset_t set = time_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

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

void run_test_hooks(const TestOptions& options) {
#if defined(VORNAKITE_TEST_HOOKS)
  if (options.fault == nullptr) return;
  const std::string fault = options.fault;
  if (fault == "abort") std::abort();
  if (fault == "segfault") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (fault == "loop") {
    for (volatile std::uint64_t i = 0;;) i = i + 1;
  }
  // What a decoder that believes a picture's header does: ever more memory, in large blocks as a
  // frame or a sample buffer of the claimed size is. The address space is the budget, so the
  // budget is met by what is asked for, touched or not; each block is written only in part, so
  // that meeting it is a few hundred MiB of work, not the whole budget's page faults (under load
  // those alone took longer than the clock and answered the time limit).
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  constexpr std::size_t kTouched = std::size_t{8} << 20;
  if (fault == "allocate") {
    for (;;) {
      char* block = new char[kBlock];
      std::memset(block, 1, kTouched);
    }
  }
  if (fault == "allocate-and-go-on") {
    // A library that takes a refused allocation in its stride and works on: the refusal, not
    // the clock that ends the work later, is the answer.
    for (;;) {
      char* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) break;
      std::memset(block, 1, kTouched);
    }
    for (volatile std::uint64_t i = 0;;) i = i + 1;
  }
#else
  (void)options;
#endif
}

}  // namespace vk::render
