// Device binding proofs of any shape: a fingerprint, when there is one, is 64 lower-case digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/stegoseal/attempt_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view proof(reinterpret_cast<const char*>(data), size);
  if (auto fingerprint = vk::stegoseal::device_key_fingerprint(proof)) {
    if (fingerprint->size() != 64) std::abort();
    for (const char c : *fingerprint) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
  }
  return 0;
}
