// A decoded secret has floor(5n/8) bytes for the n base32 characters left after cleaning, padding
// stands only at the end and is exactly the count that completes the last group, and a valid
// generator gives codes of exactly its digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/totp/totp.hpp"

namespace {

bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The '=' that complete a last group of n % 8 characters; -1 where no padding can complete one.
int padding_for(std::size_t n) {
  switch (n % 8) {
    case 0: return 0;
    case 2: return 6;
    case 4: return 4;
    case 5: return 3;
    case 7: return 1;
    default: return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto g = vk::totp::totp_from_base32(input, {30, 6, vk::totp::TotpAlgorithm::Sha1});
  if (!g) return 0;
  if (g->secret.size() < 10) std::abort();
  // Padding is accepted only at the end: no letter or digit follows an '='.
  bool padded = false;
  bool ascii = true;
  std::size_t characters = 0;  // what is left after cleaning, padding not counted
  std::size_t padding = 0;
  for (const char c : input) {
    if (c == '=') padded = true;
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (padded && alnum) std::abort();
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c == '=') {
      ++padding;
    } else if (c != '-' && !ascii_white_space(c)) {
      ++characters;
    }
  }
  // Counted here only for ASCII input: Unicode white space and upper-casing can change how many
  // characters other text leaves behind.
  if (ascii) {
    if (g->secret.size() != characters * 5 / 8) std::abort();
    if (padding != 0 && static_cast<int>(padding) != padding_for(characters)) std::abort();
  }
  const auto code = vk::totp::totp_code_at(*g, size);
  if (code.size() != 6) std::abort();
  for (const char c : code.view()) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
