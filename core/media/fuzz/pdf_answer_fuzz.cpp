// The PDF render program's answer as the vault reads it, from a program taken over by the
// document it draws: the first byte picks the page asked for, the rest is the answer. Whatever
// it says, a page taken is a picture within the preview's box, of a page the document has.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "answer_file.hpp"
#include "answer_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto page = static_cast<std::uint16_t>(data[0] % 4);
  const int fd = vk::media::fuzz::answer_file(data + 1, size - 1);
  if (fd < 0) return 0;
  const auto deadline = vk::media::render_launch::Clock::now() + std::chrono::seconds(30);
  const auto got = vk::media::answer_readers::read_pdf_answer(fd, page, deadline, nullptr);
  close(fd);
  if (!got) return 0;
  const auto& picture = got->picture;
  if (picture.bytes.empty() || picture.preview_width == 0 || picture.preview_height == 0 ||
      picture.preview_width > vk::media::kPdfLongestSide ||
      picture.preview_height > vk::media::kPdfLongestSide || page >= got->page_count)
    std::abort();
  return 0;
}
