// The PDF preview's side of the render program: the document handed over as a sealed memory
// file, the answer read within the deadline, the program killed when it overruns, and every text
// the caller sees made here.
#include "vk/media/pdf_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "pdf_render/pdf_answer.hpp"
#include "vk/memory/planted_file.hpp"

namespace vk::media {

namespace {

namespace pr = pdf_render;
using Clock = std::chrono::steady_clock;

static_assert(kPdfPageCpuTime.count() == pr::kCpuSeconds);
static_assert(kPdfPageWallTime.count() == pr::kWallSeconds);
static_assert(kPdfPageMemoryBytes == pr::kAddressSpaceBytes);

// The program's own alarm answers at the wall-clock budget; this side waits a little longer for
// that answer before it kills the program.
constexpr auto kDeadlineGrace = std::chrono::seconds(2);

PreviewError internal(std::string text) {
  return PreviewError{PreviewError::Kind::Internal, std::move(text)};
}
PreviewError validation(std::string text) {
  return PreviewError{PreviewError::Kind::Validation, std::move(text)};
}
PreviewError render_failed(std::string_view reason) {
  return internal("Failed to render PDF preview page: " + std::string(reason));
}

PreviewError outcome_error(pr::Outcome outcome) {
  switch (outcome) {
    case pr::Outcome::kDamaged: return internal("Failed to load PDF for preview: damaged document");
    case pr::Outcome::kPasswordRequired:
      return internal("Failed to load PDF for preview: password required");
    case pr::Outcome::kNoPages: return validation("PDF contains no renderable page.");
    case pr::Outcome::kPageOutOfRange: return validation("PDF page out of range.");
    case pr::Outcome::kPageUnreadable: return internal("Failed to read PDF page: page not loadable");
    case pr::Outcome::kBadGeometry: return validation("PDF page geometry is invalid.");
    case pr::Outcome::kEmptyOutput: return validation("PDF render produced empty output.");
    case pr::Outcome::kTimeLimit: return render_failed("time limit");
    case pr::Outcome::kMemoryLimit: return render_failed("memory limit");
    case pr::Outcome::kNoSandbox: return render_failed("the renderer could not confine itself");
    case pr::Outcome::kPicture:
    case pr::Outcome::kRenderFailed:
    case pr::Outcome::kBadInput: break;
  }
  return render_failed("renderer failed");
}

std::mutex& starter_mutex() {
  static std::mutex lock;
  return lock;
}
PdfProgramStarter& starter_slot() {
  static PdfProgramStarter starter;
  return starter;
}

// The default: the program is this process's own child, in a session of its own, started from
// the checked descriptor. The child does only what is safe between fork and exec in a process with
// threads; a start that fails reports its errno through a pipe that closes on the exec.
std::expected<int, std::string> start_here(const std::string&, int program_fd,
                                           const std::vector<std::string>& argv, int input_fd,
                                           int output_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_environment[] = {nullptr};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (setsid() >= 0 && null_fd >= 0 && dup2(input_fd, STDIN_FILENO) >= 0 &&
        dup2(output_fd, STDOUT_FILENO) >= 0 && dup2(null_fd, STDERR_FILENO) >= 0) {
      fexecve(program_fd, args.data(), no_environment);
    }
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // Not yet collected, so the id still names this child.
  const int pidfd = n == 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) {
    const int open_error = n == 0 ? errno : error;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(open_error)));
  }
  return pidfd;
}

// Waits until `fd` has `events` or the deadline passes; false on the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

enum class ReadResult { kDone, kEnded, kDeadline, kFailed };

ReadResult read_exact(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return ReadResult::kDeadline;
    const ssize_t n = read(fd, out, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadResult::kFailed;
    if (n == 0) return ReadResult::kEnded;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return ReadResult::kDone;
}

// The program started for one page; killed and collected (where it is this process's child)
// when it goes out of scope.
class RenderProgram {
 public:
  RenderProgram(int pidfd, PdfRenderUsage* usage) : pidfd_(pidfd), usage_(usage) {}
  RenderProgram(const RenderProgram&) = delete;
  RenderProgram& operator=(const RenderProgram&) = delete;
  ~RenderProgram() {
    // Whatever the answer was, the program has nothing left to do.
    if (!wait_for(pidfd_, POLLIN, Clock::now() + std::chrono::milliseconds(500))) kill();
    siginfo_t info{};
    rusage use{};
    long done;
    do {
      done = syscall(SYS_waitid, P_PIDFD, pidfd_, &info, WEXITED, &use);
    } while (done < 0 && errno == EINTR);
    if (done == 0 && usage_ != nullptr) {
      usage_->collected = true;
      usage_->peak_resident_bytes = static_cast<std::uint64_t>(use.ru_maxrss) * 1024;
      usage_->wait_status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                       : (info.si_status & 0x7f);
    }
    close(pidfd_);
  }
  void kill() { syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0); }

 private:
  int pidfd_;
  PdfRenderUsage* usage_;
};

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The document as a memory file that nobody can change any more: the program sees exactly these
// bytes, and nothing of them touches a disk.
int sealed_document(std::span<const std::uint8_t> pdf) {
  const int fd = memfd_create("vornakite-pdf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < pdf.size()) {
    const ssize_t n = write(fd, pdf.data() + written, pdf.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint32_t whole_points(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t pixel_side(float points, float scale) {
  const float v = std::round(points * scale);
  if (!(v >= 1.0F)) return 1;
  return static_cast<std::uint32_t>(std::min(v, static_cast<float>(kPdfLongestSide)));
}

}  // namespace

PdfPixelBox pdf_pixel_box(float w, float h) {
  const float scale = std::min(static_cast<float>(kPdfLongestSide) / std::max(w, h), kPdfLargestScale);
  return PdfPixelBox{pixel_side(w, scale), pixel_side(h, scale)};
}

std::mutex& pdf_engine_lock() {
  static std::mutex lock;
  return lock;
}

void set_pdf_program_starter(PdfProgramStarter starter) {
  std::lock_guard hold(starter_mutex());
  starter_slot() = std::move(starter);
}

bool pdf_render_program_trusted(const std::string& path) {
  return memory::nobody_else_could_plant(path, memory::PlantedFileUse::Started);
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace {
std::mutex g_program_for_test_lock;
std::optional<std::string> g_program_for_test;
}  // namespace

void set_pdf_render_program_for_test(std::optional<std::string> path) {
  std::lock_guard hold(g_program_for_test_lock);
  g_program_for_test = std::move(path);
}

std::expected<int, std::string> start_pdf_program_here(const std::string& program, int program_fd,
                                                       const std::vector<std::string>& argv,
                                                       int input_fd, int output_fd) {
  return start_here(program, program_fd, argv, input_fd, output_fd);
}
#endif

std::optional<PdfRenderProgramFile> find_pdf_render_program() {
  namespace fs = std::filesystem;
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard hold(g_program_for_test_lock);
    if (g_program_for_test) {
      const int fd = memory::open_unplanted(*g_program_for_test, memory::PlantedFileUse::Started);
      if (fd < 0) return std::nullopt;
      return PdfRenderProgramFile{*g_program_for_test, fd};
    }
  }
#endif
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path folder = exe.parent_path();
    for (const auto& candidate :
         {folder / kPdfRenderProgram, folder.parent_path() / "lib" / "vornakite" / kPdfRenderProgram}) {
      // The file checked is the file started: the descriptor is of what passed.
      const std::string path = candidate.lexically_normal().string();
      const int fd = memory::open_unplanted(path, memory::PlantedFileUse::Started);
      if (fd >= 0) return PdfRenderProgramFile{path, fd};
    }
  }
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_PDF_RENDER_BUILD_PATH)
  // Test programs run from the build folder, where the render program is built beside them; its
  // modes follow whoever built it, so it is taken as it is (but never through a link).
  const int fd = open(VK_PDF_RENDER_BUILD_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    return PdfRenderProgramFile{VK_PDF_RENDER_BUILD_PATH, fd};
  if (fd >= 0) close(fd);
#endif
  return std::nullopt;
}

std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview_measured(
    std::span<const std::uint8_t> pdf, std::uint16_t page_index, PdfRenderUsage* usage) {
  // One render at a time. The lock is held across the program's run, which always ends by its
  // deadline, so a waiting preview waits at most that long per render before it.
  std::lock_guard hold(pdf_engine_lock());
  const auto program = find_pdf_render_program();
  if (!program)
    return std::unexpected(
        internal("PDF rendering unavailable: required renderer library is missing."));
  Fd program_file(program->fd);
  if (pdf.empty()) return std::unexpected(outcome_error(pr::Outcome::kDamaged));

  Fd document(sealed_document(pdf));
  if (document.fd < 0) return std::unexpected(render_failed(std::strerror(errno)));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(render_failed(std::strerror(errno)));
  Fd answer(pipe_fds[0]);
  Fd answer_end(pipe_fds[1]);

  PdfProgramStarter starter;
  {
    std::lock_guard starter_hold(starter_mutex());
    starter = starter_slot();
  }
  if (!starter) starter = start_here;
  auto started = starter(program->path, program_file.fd, {program->path, std::to_string(page_index)},
                         document.fd, answer_end.fd);
  if (!started)
    return std::unexpected(internal("PDF rendering unavailable: renderer library could not be loaded."));
  document.reset();
  answer_end.reset();
  RenderProgram running(*started, usage);

  const auto deadline = Clock::now() + kPdfPageWallTime + kDeadlineGrace;
  auto over_deadline = [&] {
    running.kill();
    return std::unexpected(render_failed("time limit"));
  };
  pr::AnswerHead head;
  const auto got = read_exact(answer.fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
  if (got == ReadResult::kDeadline) return over_deadline();
  if (got != ReadResult::kDone || head.magic != pr::kAnswerMagic)
    return std::unexpected(render_failed("the renderer stopped"));
  if (head.outcome != pr::Outcome::kPicture) return std::unexpected(outcome_error(head.outcome));
  // The sizes must be those of a page picture within the preview's box.
  if (head.width == 0 || head.height == 0 || head.width > kPdfLongestSide ||
      head.height > kPdfLongestSide || head.page_count == 0 || page_index >= head.page_count)
    return std::unexpected(render_failed("the renderer answered malformed output"));
  vk::memory::SecureBytes rgba(static_cast<std::size_t>(head.width) * head.height * 4);
  const auto pixels = read_exact(answer.fd, rgba.data(), rgba.size(), deadline);
  if (pixels == ReadResult::kDeadline) return over_deadline();
  if (pixels != ReadResult::kDone) return std::unexpected(render_failed("the renderer stopped"));
  answer.reset();

  auto png = encode_png_rgba(rgba.data(), head.width, head.height, "Failed to encode PDF PNG preview: ");
  if (!png) return std::unexpected(png.error());
  PdfPagePicture result;
  result.page_count = static_cast<std::uint16_t>(std::min<std::uint32_t>(head.page_count, 65535));
  result.picture.mime_type = "image/png";
  result.picture.bytes = std::move(*png);
  result.picture.width = whole_points(head.width_points);
  result.picture.height = whole_points(head.height_points);
  result.picture.preview_width = head.width;
  result.picture.preview_height = head.height;
  result.picture.is_downscaled = true;
  return result;
}

#if defined(VORNAKITE_TEST_HOOKS)
std::expected<std::string, std::string> run_pdf_render_program_for_test(
    const std::vector<std::string>& options) {
  std::lock_guard hold(pdf_engine_lock());
  const auto program = find_pdf_render_program();
  if (!program) return std::unexpected(std::string("no render program"));
  Fd program_file(program->fd);
  const std::uint8_t one_byte[] = {'%'};
  Fd document(sealed_document(one_byte));
  int pipe_fds[2];
  if (document.fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  Fd answer(pipe_fds[0]);
  Fd answer_end(pipe_fds[1]);
  PdfProgramStarter starter;
  {
    std::lock_guard starter_hold(starter_mutex());
    starter = starter_slot();
  }
  if (!starter) starter = start_here;
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("0");
  auto started = starter(program->path, program_file.fd, argv, document.fd, answer_end.fd);
  if (!started) return std::unexpected(started.error());
  document.reset();
  answer_end.reset();
  RenderProgram running(*started, nullptr);
  const auto deadline = Clock::now() + kPdfPageWallTime + kDeadlineGrace;
  std::string out;
  for (;;) {
    std::uint8_t chunk[4096];
    if (!wait_for(answer.fd, POLLIN, deadline)) return std::unexpected(std::string("deadline"));
    const ssize_t n = read(answer.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
  return out;
}
#endif

std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview(std::span<const std::uint8_t> pdf,
                                                                 std::uint16_t page_index) {
  return load_pdf_for_preview_measured(pdf, page_index, nullptr);
}

}  // namespace vk::media
