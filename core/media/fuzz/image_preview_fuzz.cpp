// decode_image_preview per extension: the first byte picks the extension, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vk/media/preview_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kNames[] = {"a.png", "a.jpg", "a.gif", "a.webp",
                                           "a.tif", "a.bmp", "a.ico"};
  if (size < 1) return 0;
  const char* name = kNames[data[0] % 7];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  (void)vk::media::decode_image_preview(name, bytes, 320);
  return 0;
}
