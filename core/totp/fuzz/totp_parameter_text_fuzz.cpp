// Read, write, read again: the second reading equals the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/totp/parameter_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = vk::totp::parse_totp_parameter_text(input);
  if (first.digits < 6 || first.digits > 10 || first.period < 15 || first.period > 120)
    std::abort();
  const auto again =
      vk::totp::parse_totp_parameter_text(vk::totp::format_totp_parameter_text(first));
  if (!(again == first)) std::abort();
  return 0;
}
