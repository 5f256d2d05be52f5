// The two parsers of machine-bound files: the App Root Key record, and the sealed blob layout up
// to the point where the chip would be asked (an empty context handle stops it there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/sealed_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto decoded = vk::hardware::decode_ark_blob(input)) {
    // Whatever the reader accepts, the writer writes back to the same record.
    auto encoded = vk::hardware::encode_ark_blob(*decoded);
    if (!encoded) std::abort();
    auto again = vk::hardware::decode_ark_blob(*encoded);
    if (!again || !(*again == *decoded)) std::abort();
  }
  (void)vk::hardware::open_vkse_envelope(vk::hardware::TpmContextHandle{}, input);
  return 0;
}
