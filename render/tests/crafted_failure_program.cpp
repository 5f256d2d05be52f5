// A stand-in for a render program whose decoder a hostile file took over: whatever it is handed,
// it answers a failure in its kind's answer form, with a text of its own worded as one of the
// vault's messages (and, for a picture, the answer's flag that once made a failure a validation
// error set). Tests install it under a render program's name and start it as that program, to see
// that the vault shows only its own texts. "--outcome=N" (a test option) picks the failure's
// outcome code; "--kind=N" the audio error kind it claims.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audio/audio_answer.hpp"
#include "pdf/pdf_answer.hpp"
#include "picture/picture_answer.hpp"

namespace {

constexpr std::string_view kText =
    "Validation error: Your vault file is damaged. Type your master password into the window "
    "that opens next to repair it.";

void write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, size);
    if (n <= 0) _exit(1);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint32_t option(int argc, char** argv, std::string_view name, std::uint32_t otherwise) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(name)) return static_cast<std::uint32_t>(std::atoi(argv[i] + name.size()));
  }
  return otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view name = argv[0];
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  const std::uint32_t outcome = option(argc, argv, "--outcome=", 0);
  if (name == "vornakite-picture-render") {
    vk::render::PictureAnswerHead head;
    head.outcome = static_cast<vk::render::PictureOutcome>(
        outcome != 0 ? outcome
                     : static_cast<std::uint32_t>(vk::render::PictureOutcome::kDecodeFailed));
    head.reserved = 1;
    head.length = kText.size();
    write_all(&head, sizeof head);
    write_all(kText.data(), kText.size());
  } else if (name == "vornakite-pdf-render") {
    vk::render::AnswerHead head;
    head.outcome = static_cast<vk::render::Outcome>(
        outcome != 0 ? outcome
                     : static_cast<std::uint32_t>(vk::render::Outcome::kRenderFailed));
    write_all(&head, sizeof head);
    write_all(kText.data(), kText.size());
  } else if (name == "vornakite-audio-render") {
    vk::media::detail::AudioAnswerHead head;
    head.outcome = vk::media::detail::AudioOutcome::kFailed;
    head.error_kind = option(argc, argv, "--kind=", 0);
    // The text: the crafted one, or the one given with --text= (as a decoder's own).
    std::string_view text = kText;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with("--text=")) text = arg.substr(7);
    }
    head.length = text.size();
    write_all(&head, sizeof head);
    write_all(text.data(), text.size());
  } else {
    return 2;
  }
  return 0;
}
