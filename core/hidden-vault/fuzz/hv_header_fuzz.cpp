// Arbitrary opened plain texts through the locator, v14 header and legacy header checks. Whatever
// is accepted must seal and open back to the same record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vk/hidden_vault/headers.hpp"

using namespace vk::hidden_vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  for (int i = 0; i < 8; ++i) file_size = (file_size << 8) | data[i];
  const std::span<const std::uint8_t> plain(data + 8, size - 8);
  const std::vector<std::uint8_t> key(32, 0x42);

  auto locator = parse_v14_locator_plain(plain, file_size);
  if (locator) {
    auto sealed = seal_v14_locator(*locator, key);
    if (!sealed) __builtin_trap();
    auto opened = open_v14_locator(*sealed, key, file_size);
    if (!opened || !*opened || !(**opened == *locator)) __builtin_trap();
  }
  if (auto h = parse_v14_header_plain(plain)) {
    auto slot = seal_v14_header(*h, key);
    if (!slot) __builtin_trap();
    auto back = open_v14_header(*slot, key);
    if (!back || !(*back == *h)) __builtin_trap();
  }
  if (auto h = parse_v13_header_plain(plain)) {
    auto sealed = seal_v13_header(*h, key, kOuterHeaderAadV13);
    if (!sealed) __builtin_trap();
    auto back = open_v13_header(*sealed, key, kOuterHeaderAadV13);
    if (!back || !(*back == *h)) __builtin_trap();
  }
  return 0;
}
