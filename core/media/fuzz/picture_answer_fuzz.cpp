// The picture render program's answer as the vault reads it, from a program taken over by the
// picture it decodes: the first byte picks the targets asked for (one or both), the rest is the
// answer. Whatever it says, a rendition taken stays within its target and the pixel limit.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "answer_file.hpp"
#include "answer_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint32_t kBoth[] = {1600, 320};
  const std::span<const std::uint32_t> targets =
      data[0] % 3 == 0 ? std::span(kBoth) : std::span(kBoth).subspan(data[0] % 3 - 1, 1);
  const int fd = vk::media::fuzz::answer_file(data + 1, size - 1);
  if (fd < 0) return 0;
  const auto deadline = vk::media::render_launch::Clock::now() + std::chrono::seconds(30);
  const auto got = vk::media::answer_readers::read_picture_answers(fd, targets, deadline, nullptr);
  close(fd);
  if (!got) return 0;
  if (got->size() != targets.size()) std::abort();
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& made = (*got)[i];
    if (!made) continue;
    if (made->bytes.empty() || made->preview_width == 0 || made->preview_height == 0 ||
        std::max(made->preview_width, made->preview_height) > targets[i] ||
        std::uint64_t{made->width} * made->height > vk::media::kMaxPreviewPixels)
      std::abort();
  }
  return 0;
}
