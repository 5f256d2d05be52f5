// The strict base64 reader: whatever decodes is the one canonical text of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/codec/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = vk::codec::base64_decode_strict(text);
  if (bytes && vk::codec::base64_encode(*bytes) != text) std::abort();
  std::uint8_t exact[32];
  if (vk::codec::base64_decode_exact(text, exact) != (bytes && bytes->size() == 32)) std::abort();
  if (!bytes && size <= 48) {
    // Encoding the input as bytes always decodes back.
    auto again = vk::codec::base64_decode_strict(
        vk::codec::base64_encode(std::span<const std::uint8_t>(data, size)));
    if (!again || *again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  }
  return 0;
}
