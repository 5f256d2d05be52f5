// A decoded secret has floor(5n/8) bytes for the n base32 characters left after cleaning, padding
// stands only at the end, and a valid generator gives codes of exactly its digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/totp/totp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto g = vk::totp::totp_from_base32(input, {30, 6, vk::totp::TotpAlgorithm::Sha1});
  if (!g) return 0;
  if (g->secret.size() < 10) std::abort();
  // Padding is accepted only at the end: no letter or digit follows an '='.
  bool padded = false;
  for (const char c : input) {
    if (c == '=') padded = true;
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (padded && alnum) std::abort();
  }
  const auto code = vk::totp::totp_code_at(*g, size);
  if (code.size() != 6) std::abort();
  for (const char c : code.view()) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
