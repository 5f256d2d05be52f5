#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

bool constant_time_eq(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;  // lengths are public
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit comparison.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

bool constant_time_eq_byte(std::uint8_t a, std::uint8_t b) noexcept {
  std::uint8_t diff = static_cast<std::uint8_t>(a ^ b);
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

std::string capitalize_first_letter(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace vk::crypto
