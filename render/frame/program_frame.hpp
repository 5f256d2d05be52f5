// What every render program (PDF pages, pictures, audio) does before it reads a byte of its
// input, and how it ends when a decoder overruns its budget or fails.
//
// The frame: no life after the vault (the kernel's parent-death signal, and an end at once where
// the vault is gone already), the timer signals unblocked (the mask survives the start), the
// budget's clocks (a CPU-time limit whose SIGXCPU, and a wall-clock alarm whose SIGALRM, answer the
// time limit), an allocation watch (every failed allocation is noted; an abort or crash after one,
// and a failed operator new, answer the memory limit), and the confinement: a session of its own
// with no terminal, no descriptor but the three standard streams, an empty root of its own where
// the kernel lets a user make namespaces (vk/base/confinement.hpp: its own user, mount, PID, IPC
// and network namespaces, a private root holding only what the program still opens, no
// capability, and a bound on its threads), no core dumps, an address space limit, a file size
// limit of zero bytes, Landlock where the kernel has it (read_only_files.hpp) and the call filter
// (call_filter.hpp). A program that can make neither file layer does not go on. A crash without a
// failed allocation answers nothing: the program that started this one reads a crash from the
// missing answer.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "call_filter.hpp"
#include "vk/base/confinement.hpp"

namespace vk::render {

struct Budget {
  std::uint64_t address_space_bytes;
  unsigned cpu_seconds;
  unsigned wall_seconds;
};

enum class Limit { kTime, kMemory };

// Writes the program's own answer for `limit` and ends the program. Called from signal handlers:
// only write and _exit.
using LimitAnswer = void (*)(Limit limit);

// Test builds: leading options of the program, taken off argv. --without-landlock skips the
// Landlock layer (as on a kernel without it), --without-namespaces the empty root (as on a kernel
// that lets no user make a user namespace), --probe runs the confinement probe once confined
// instead of the work (--probe-open=<path> adds a file it tries to open, up to six;
// --probe-pid-max=<n> the highest process id it tries), --short-budget holds the program to one
// second of CPU time, --fault=abort, segfault, loop, allocate or allocate-and-go-on (refused
// memory, then working on until the clock ends it) makes the decoder fail so once confined, and
// --fault=hang makes the program, once confined, hold its timer signals back, say "holding" on
// its standard output and wait for ever (as a decoder taken over would outwait its clocks).
struct TestOptions {
  bool without_landlock = false;
  bool without_namespaces = false;
  bool probe = false;
  bool short_budget = false;
  const char* fault = nullptr;
  const char* probe_opens[6] = {};
  int probe_open_count = 0;
  int probe_pid_max = 0;
  // The process that started the program and its group, taken before the confinement (the probe
  // aims at them, and the filter refuses getppid).
  int parent = 0;
  int parent_group = 0;
};

// Ties the program to its vault, sets up the signals and the allocation watch; the budget's clocks
// start here. First thing in main.
void start_frame(LimitAnswer answer, const Budget& budget);

// Takes the test options off argv (none in other builds); false for one it does not know.
[[nodiscard]] bool take_test_options(int& argc, char**& argv, TestOptions& options);

// What the empty root of `kind`'s program holds, and its bounds (confine() enters it).
[[nodiscard]] vk::base::EmptyRoot empty_root_for(ProgramKind kind);

// Confines the program; false when any layer could not be put in place (the program must then
// answer that it could not confine itself, and do nothing else).
// `kind` picks the calls the filter allows beyond those of every render program.
[[nodiscard]] bool confine(ProgramKind kind, const Budget& budget, const TestOptions& options);

// True once an allocation has failed.
[[nodiscard]] bool allocation_failed();

// Holds the timer signals back while a whole answer is written (no time-limit answer in the
// middle of another), and lets them through again.
void hold_time_limit();
void release_time_limit();

// Writes all of `data` to standard output (gives up when the reader is gone).
void write_all(const void* data, std::size_t size);

// Ends the program with an answer of its head alone. Async-signal-safe: only a write and _exit.
template <typename Head, typename Outcome>
[[noreturn]] void end_with_head(Outcome outcome, int status = 3) {
  Head head;
  head.outcome = outcome;
  write_all(&head, sizeof head);
  _exit(status);
}

// Writes one answer whole, its head then its body, holding the time limit from here on so that
// no time-limit head comes inside it; where more answers follow, the caller lets it through again.
template <typename Head>
void write_answer(const Head& head, const void* body = nullptr, std::size_t size = 0) {
  hold_time_limit();
  write_all(&head, sizeof head);
  if (size != 0) write_all(body, size);
}

// Test builds: the probe's report written out, or the fault asked for run; nothing otherwise.
void run_test_hooks(const TestOptions& options);

}  // namespace vk::render
