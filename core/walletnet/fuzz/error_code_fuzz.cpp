// Server answers: the coded-refusal test and the signed-answer reader over any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vk/walletnet/responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vk::walletnet::has_error_code(text);
  (void)vk::walletnet::read_stegoseal_signed_response(text);
  return 0;
}
