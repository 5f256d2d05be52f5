// vornakite-picture-render: makes the preview renditions of the picture on its standard input
// (picture_answer.hpp) with the picture decoders of decode_image_preview, and writes the answers
// to its standard output. Usage: vornakite-picture-render.
//
// A picture from anywhere can make a decoder take any time and memory, or crash it, so the
// program is short-lived and confines itself (program_frame.hpp) before it reads a byte of it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "picture_answer.hpp"
#include "frame/program_frame.hpp"
#include "vk/media/preview_render.hpp"

namespace pr = vk::render;

namespace {

[[noreturn]] void end_with(pr::PictureOutcome outcome) {
  pr::end_with_head<pr::PictureAnswerHead>(outcome);
}

void answer_limit(pr::Limit limit) {
  end_with(limit == pr::Limit::kTime ? pr::PictureOutcome::kTimeLimit
                                     : pr::PictureOutcome::kMemoryLimit);
}

constexpr pr::Budget kBudget{pr::kPictureAddressSpaceBytes, pr::kPictureCpuSeconds,
                             pr::kPictureWallSeconds};

// The failure's outcome by the form of the text decode_image_preview gave it.
pr::PictureOutcome outcome_of(std::string_view message) {
  constexpr struct {
    std::string_view prefix;
    pr::PictureOutcome outcome;
  } kTexts[] = {
      {"Failed to read image header: ", pr::PictureOutcome::kHeaderFailed},
      {"Failed to decode image preview: ", pr::PictureOutcome::kDecodeFailed},
      {"Failed to encode JPEG preview: ", pr::PictureOutcome::kJpegFailed},
      {"Failed to encode PNG preview: ", pr::PictureOutcome::kPngFailed},
  };
  for (const auto& text : kTexts) {
    if (message.starts_with(text.prefix)) return text.outcome;
  }
  return pr::PictureOutcome::kOtherFailure;
}

void answer(const pr::PictureAnswerHead& head, std::span<const std::uint8_t> body) {
  // An answer goes out whole: no time-limit head in the middle of it.
  pr::write_answer(head, body.data(), body.size());
  pr::release_time_limit();
}

}  // namespace

int main(int argc, char** argv) {
  pr::start_frame(answer_limit, kBudget);
  pr::TestOptions options;
  if (!pr::take_test_options(argc, argv, options)) end_with(pr::PictureOutcome::kBadInput);
  if (!pr::confine(pr::ProgramKind::kPicture, kBudget, options))
    end_with(pr::PictureOutcome::kNoSandbox);
  if (argc != 1) end_with(pr::PictureOutcome::kBadInput);

  // The request: the whole of the sealed memory file on standard input, mapped read-only.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < sizeof(pr::PictureRequestHead))
    end_with(pr::PictureOutcome::kBadInput);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0);
  if (mapped == MAP_FAILED) end_with(pr::PictureOutcome::kBadInput);
  const auto* bytes = static_cast<const std::uint8_t*>(mapped);
  pr::PictureRequestHead request;
  std::memcpy(&request, bytes, sizeof request);
  if (request.magic != pr::kPictureRequestMagic || request.target_count < 1 ||
      request.target_count > 2 || request.path_length > size - sizeof request)
    end_with(pr::PictureOutcome::kBadInput);
  const std::string_view path(reinterpret_cast<const char*>(bytes) + sizeof request,
                              request.path_length);
  const std::span<const std::uint8_t> picture(bytes + sizeof request + request.path_length,
                                              size - sizeof request - request.path_length);

  pr::run_test_hooks(options);
  for (std::uint32_t i = 0; i < request.target_count; ++i) {
    auto rendition = vk::media::decode_image_preview(path, picture, request.targets[i]);
    pr::PictureAnswerHead head;
    if (!rendition) {
      // A failure after a failed allocation is the budget's.
      if (pr::allocation_failed()) end_with(pr::PictureOutcome::kMemoryLimit);
      // Only the failure's form goes back: the vault words every failure itself.
      head.outcome = outcome_of(rendition.error().message);
      answer(head, {});
      _exit(0);
    }
    if (!*rendition) {
      head.outcome = pr::PictureOutcome::kNoRendition;
      answer(head, {});
      continue;
    }
    // A rendition made after a failed allocation may lack what could not be made.
    if (pr::allocation_failed()) end_with(pr::PictureOutcome::kMemoryLimit);
    const vk::media::RenderedPreview& made = **rendition;
    head.outcome = pr::PictureOutcome::kRendition;
    head.mime = made.mime_type == "image/png" ? pr::PictureMime::kPng : pr::PictureMime::kJpeg;
    head.width = made.width;
    head.height = made.height;
    head.preview_width = made.preview_width;
    head.preview_height = made.preview_height;
    head.length = made.bytes.size();
    answer(head, made.bytes);
  }
  _exit(0);
}
