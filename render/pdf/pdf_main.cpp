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

#include "pdf_answer.hpp"
#include "poppler_raster.hpp"
#include "frame/program_frame.hpp"

namespace pr = vk::render;

namespace {

[[noreturn]] void answer_and_exit(pr::Outcome outcome) {
  pr::end_with_head<pr::AnswerHead>(outcome, outcome == pr::Outcome::kPicture ? 0 : 3);
}

void answer_limit(pr::Limit limit) {
  answer_and_exit(limit == pr::Limit::kTime ? pr::Outcome::kTimeLimit : pr::Outcome::kMemoryLimit);
}

constexpr pr::Budget kBudget{pr::kAddressSpaceBytes, pr::kCpuSeconds, pr::kWallSeconds};

}  // namespace

int main(int argc, char** argv) {
  pr::start_frame(answer_limit, kBudget);
  pr::TestOptions options;
  if (!pr::take_test_options(argc, argv, options)) answer_and_exit(pr::Outcome::kBadInput);
  if (!pr::confine(pr::ProgramKind::kPdf, kBudget, options))
    answer_and_exit(pr::Outcome::kNoSandbox);
  pr::run_test_hooks(options);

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
  // A page drawn after a failed allocation may lack what could not be made.
  if (pr::allocation_failed()) answer_and_exit(pr::Outcome::kMemoryLimit);

  pr::AnswerHead head;
  head.outcome = pr::Outcome::kPicture;
  head.page_count = raster.page_count;
  head.width_points = raster.width_points;
  head.height_points = raster.height_points;
  head.width = raster.width;
  head.height = raster.height;
  // The answer goes out whole or not at all: no time-limit head in the middle of the pixels.
  pr::write_answer(head, raster.rgba.data(), raster.rgba.size());
  pr::wipe(raster);
  _exit(0);
}
