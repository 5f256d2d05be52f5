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

#include "answer_readers.hpp"
#include "pdf/pdf_answer.hpp"
#include "render_launch.hpp"

namespace vk::media {

namespace {

namespace pr = vk::render;
namespace rl = render_launch;
using rl::Clock;
using rl::Fd;
using rl::ReadResult;
using rl::read_exact;
using rl::wait_for;

static_assert(kPdfPageCpuTime.count() == pr::kCpuSeconds);
static_assert(kPdfPageWallTime.count() == pr::kWallSeconds);
static_assert(kPdfPageMemoryBytes == pr::kAddressSpaceBytes);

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

std::optional<RenderProgramFile> find_pdf_render_program() {
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_PDF_RENDER_BUILD_PATH)
  return rl::find_program(kPdfRenderProgram, VK_PDF_RENDER_BUILD_PATH);
#else
  return rl::find_program(kPdfRenderProgram, nullptr);
#endif
}

namespace answer_readers {

std::expected<PdfPagePicture, PreviewError> read_pdf_answer(int fd, std::uint16_t page_index,
                                                            Clock::time_point deadline,
                                                            rl::Running* running) {
  auto over_deadline = [&] {
    if (running != nullptr) running->kill();
    return std::unexpected(render_failed("time limit"));
  };
  pr::AnswerHead head;
  const auto got = read_exact(fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
  if (got == ReadResult::kDeadline) return over_deadline();
  if (got != ReadResult::kDone || head.magic != pr::kAnswerMagic)
    return std::unexpected(render_failed("the renderer stopped"));
  if (head.outcome != pr::Outcome::kPicture) return std::unexpected(outcome_error(head.outcome));
  // The sizes must be those of a page picture within the preview's box.
  if (head.width == 0 || head.height == 0 || head.width > kPdfLongestSide ||
      head.height > kPdfLongestSide || head.page_count == 0 || page_index >= head.page_count)
    return std::unexpected(render_failed("the renderer answered malformed output"));
  vk::memory::SecureBytes rgba(static_cast<std::size_t>(head.width) * head.height * 4);
  const auto pixels = read_exact(fd, rgba.data(), rgba.size(), deadline);
  if (pixels == ReadResult::kDeadline) return over_deadline();
  if (pixels != ReadResult::kDone) return std::unexpected(render_failed("the renderer stopped"));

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

}  // namespace answer_readers

std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview_measured(
    std::span<const std::uint8_t> pdf, std::uint16_t page_index, RenderUsage* usage) {
  // One render at a time. The lock is held across the program's run, which always ends by its
  // deadline, so a waiting preview waits at most that long per render before it.
  std::lock_guard hold(pdf_engine_lock());
  const auto program = find_pdf_render_program();
  if (!program)
    return std::unexpected(
        internal("PDF rendering unavailable: required renderer library is missing."));
  Fd program_file(program->fd);
  if (pdf.empty()) return std::unexpected(outcome_error(pr::Outcome::kDamaged));

  Fd document(rl::sealed_memory_file("vornakite-pdf", {pdf}));
  if (document.fd < 0) return std::unexpected(render_failed(std::strerror(errno)));
  int pipe_fds[2];
  if (!rl::answer_pipe(pipe_fds)) return std::unexpected(render_failed(std::strerror(errno)));
  Fd answer(pipe_fds[0]);
  Fd answer_end(pipe_fds[1]);

  auto started =
      rl::start(*program, {program->path, std::to_string(page_index)}, document.fd, answer_end.fd);
  if (!started)
    return std::unexpected(internal("PDF rendering unavailable: renderer library could not be loaded."));
  document.reset();
  answer_end.reset();
  rl::Running running(*started, usage);

  const auto deadline = Clock::now() + kPdfPageWallTime + rl::kDeadlineGrace;
  return answer_readers::read_pdf_answer(answer.fd, page_index, deadline, &running);
}

#if defined(VORNAKITE_TEST_HOOKS)
void set_pdf_render_program_for_test(std::optional<std::string> path) {
  set_render_program_for_test(kPdfRenderProgram, std::move(path));
}

std::expected<std::string, std::string> run_pdf_render_program_for_test(
    const std::vector<std::string>& options) {
  std::lock_guard hold(pdf_engine_lock());
  const auto program = find_pdf_render_program();
  if (!program) return std::unexpected(std::string("no render program"));
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("0");
  return rl::run_for_test(*program, argv, kPdfPageWallTime);
}
#endif

std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview(std::span<const std::uint8_t> pdf,
                                                                 std::uint16_t page_index) {
  return load_pdf_for_preview_measured(pdf, page_index, nullptr);
}

}  // namespace vk::media
