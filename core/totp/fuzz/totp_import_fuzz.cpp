// Any input gives an account or one of the import errors; an account always carries a secret that
// builds a generator with its own parameters, and parameters inside the clamps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/totp/import.hpp"
#include "vk/totp/totp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = vk::totp::parse_totp_import_text(input);
  if (!result) return 0;
  if (result->digits < 6 || result->digits > 8 || result->period < 15 || result->period > 60) {
    std::abort();
  }
  auto g = vk::totp::totp_from_base32(
      result->secret.view(),
      {result->period, result->digits, vk::totp::parse_totp_algorithm(result->algorithm)});
  if (!g) std::abort();
  return 0;
}
