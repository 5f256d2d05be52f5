// The signature-counter store's plain-text reader (version byte and JSON record), as it meets a
// file that unsealed but holds anything at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/hardware/fido_counters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto store = vk::hardware::parse_fido_counter_plain(input)) {
    // Whatever the reader accepts, the writer writes back to the same counters.
    const auto encoded = vk::hardware::encode_fido_counter_plain(*store);
    auto again = vk::hardware::parse_fido_counter_plain(encoded);
    if (!again || !(*again == *store)) std::abort();
  }
  return 0;
}
