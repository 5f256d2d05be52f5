// The picture renditions' side of the render program: the request handed over as a sealed memory
// file, the answers read within the deadline, the program killed when it overruns, and every
// text the caller sees made here.
#include "vk/media/picture_render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "answer_readers.hpp"
#include "picture/picture_answer.hpp"
#include "render_launch.hpp"

namespace vk::media {

namespace {

namespace pr = vk::render;
namespace rl = render_launch;

PreviewError decode_failed(std::string_view reason) {
  return PreviewError{PreviewError::Kind::Internal,
                      "Failed to decode image preview: " + std::string(reason)};
}

// The failure the program answered, in its form and with a fixed text of this side's: whatever
// the program wrote, a picture's failure is an internal error.
PreviewError answered_failure(pr::PictureOutcome outcome) {
  switch (outcome) {
    case pr::PictureOutcome::kHeaderFailed:
      return PreviewError{PreviewError::Kind::Internal,
                          "Failed to read image header: the picture's header could not be read"};
    case pr::PictureOutcome::kJpegFailed:
      return PreviewError{PreviewError::Kind::Internal,
                          "Failed to encode JPEG preview: the rendition could not be encoded"};
    case pr::PictureOutcome::kPngFailed:
      return PreviewError{PreviewError::Kind::Internal,
                          "Failed to encode PNG preview: the rendition could not be encoded"};
    default: return decode_failed("the picture could not be decoded");
  }
}

rl::TestOptions g_test_options;

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
void set_picture_render_options_for_test(std::vector<std::string> options) {
  g_test_options.set(std::move(options));
}

std::expected<std::string, std::string> run_picture_render_program_for_test(
    const std::vector<std::string>& options) {
  const auto program = find_picture_render_program();
  if (!program) return std::unexpected(std::string("no render program"));
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  return rl::run_for_test(*program, argv, std::chrono::seconds(pr::kPictureWallSeconds));
}
#endif

std::optional<RenderProgramFile> find_picture_render_program() {
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_PICTURE_RENDER_BUILD_PATH)
  return render_launch::find_program(kPictureRenderProgram, VK_PICTURE_RENDER_BUILD_PATH);
#else
  return render_launch::find_program(kPictureRenderProgram, nullptr);
#endif
}

namespace answer_readers {

std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError> read_picture_answers(
    int fd, std::span<const std::uint32_t> targets, rl::Clock::time_point deadline,
    rl::Running* running) {
  std::vector<std::optional<RenderedPreview>> renditions;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    pr::PictureAnswerHead head;
    const auto got =
        rl::read_exact(fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
    if (got == rl::ReadResult::kDeadline) {
      if (running != nullptr) running->kill();
      return std::unexpected(decode_failed("time limit"));
    }
    if (got != rl::ReadResult::kDone || head.magic != pr::kPictureAnswerMagic)
      return std::unexpected(decode_failed("the decoder stopped"));
    switch (head.outcome) {
      case pr::PictureOutcome::kRendition: break;
      case pr::PictureOutcome::kNoRendition: renditions.emplace_back(); continue;
      case pr::PictureOutcome::kHeaderFailed:
      case pr::PictureOutcome::kDecodeFailed:
      case pr::PictureOutcome::kJpegFailed:
      case pr::PictureOutcome::kPngFailed:
      case pr::PictureOutcome::kOtherFailure:
        // What follows the head is not read: nothing the program wrote goes into a message.
        return std::unexpected(answered_failure(head.outcome));
      case pr::PictureOutcome::kTimeLimit: return std::unexpected(decode_failed("time limit"));
      case pr::PictureOutcome::kMemoryLimit: return std::unexpected(decode_failed("memory limit"));
      case pr::PictureOutcome::kNoSandbox:
        return std::unexpected(decode_failed("the decoder could not confine itself"));
      default: return std::unexpected(decode_failed("the decoder stopped"));
    }
    if (head.length > pr::kPictureLargestAnswer)
      return std::unexpected(decode_failed("the decoder answered malformed output"));
    vk::memory::SecureBytes body(static_cast<std::size_t>(head.length));
    const auto rest = rl::read_exact(fd, body.data(), body.size(), deadline);
    if (rest == rl::ReadResult::kDeadline) {
      if (running != nullptr) running->kill();
      return std::unexpected(decode_failed("time limit"));
    }
    if (rest != rl::ReadResult::kDone) return std::unexpected(decode_failed("the decoder stopped"));
    // Sizes within the target, of a picture within the pixel limit.
    const std::uint32_t longer = std::max(head.preview_width, head.preview_height);
    if (head.preview_width == 0 || head.preview_height == 0 || longer > targets[i] ||
        std::uint64_t{head.width} * head.height > kMaxPreviewPixels || head.length == 0 ||
        (head.mime != pr::PictureMime::kJpeg && head.mime != pr::PictureMime::kPng))
      return std::unexpected(decode_failed("the decoder answered malformed output"));
    RenderedPreview made;
    made.mime_type = head.mime == pr::PictureMime::kPng ? "image/png" : "image/jpeg";
    made.bytes = std::move(body);
    made.width = head.width;
    made.height = head.height;
    made.preview_width = head.preview_width;
    made.preview_height = head.preview_height;
    // A rendition of the source's own size (a picture the web view cannot show) is no downscale.
    made.is_downscaled = head.preview_width != head.width || head.preview_height != head.height;
    renditions.emplace_back(std::move(made));
  }
  return renditions;
}

}  // namespace answer_readers

std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError> render_image_previews(
    std::string_view vault_path, std::span<const std::uint8_t> bytes,
    std::span<const std::uint32_t> targets) {
  if (targets.empty() || targets.size() > 2) return std::vector<std::optional<RenderedPreview>>(targets.size());
  const auto program = find_picture_render_program();
  if (!program) return std::unexpected(decode_failed("the picture renderer is not installed"));
  rl::Fd program_file(program->fd);

  pr::PictureRequestHead request;
  request.path_length = static_cast<std::uint32_t>(vault_path.size());
  request.target_count = static_cast<std::uint32_t>(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) request.targets[i] = targets[i];
  rl::Fd input(rl::sealed_memory_file(
      "vornakite-picture",
      {std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request),
       std::span(reinterpret_cast<const std::uint8_t*>(vault_path.data()), vault_path.size()),
       bytes}));
  if (input.fd < 0) return std::unexpected(decode_failed(std::strerror(errno)));
  int pipe_fds[2];
  if (!rl::answer_pipe(pipe_fds)) return std::unexpected(decode_failed(std::strerror(errno)));
  rl::Fd answer(pipe_fds[0]);
  rl::Fd answer_end(pipe_fds[1]);

  std::vector<std::string> argv{program->path};
  for (auto& option : g_test_options.get()) argv.push_back(std::move(option));
  auto started = rl::start(*program, argv, input.fd, answer_end.fd);
  if (!started) return std::unexpected(decode_failed("the picture renderer could not be started"));
  input.reset();
  answer_end.reset();
  rl::Running running(*started, nullptr);

  const auto deadline =
      rl::Clock::now() + std::chrono::seconds(pr::kPictureWallSeconds) + rl::kDeadlineGrace;
  return answer_readers::read_picture_answers(answer.fd, targets, deadline, &running);
}

}  // namespace vk::media
