// The recovery blob reader and the opening of its payload under fixed key material. The seeds in
// corpus/recovery_blob/ are sealed under the same material, so mutations reach the cipher as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/crypto/hydra.hpp"

namespace {

constexpr std::uint8_t kKeyMaterialByte = 0x4B;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto parsed = vk::crypto::parse_recovery_blob(input);
  if (!parsed) return 0;
  if (parsed->data.empty() || parsed->data.size() > vk::crypto::kRecoveryBlobMaxData) std::abort();
  if (parsed->mode != input[0]) std::abort();
  if (!std::equal(parsed->data.begin(), parsed->data.end(), input.begin() + 5)) std::abort();

  const vk::crypto::Bytes material(32, kKeyMaterialByte);
  auto opened = vk::crypto::open_recovery_payload(*parsed, material);
  // Any mode but 1 is refused before a key is derived.
  if (parsed->mode != vk::crypto::kRecoveryBlobModeAes &&
      (opened || opened.error().kind != vk::crypto::CryptoErrorKind::UnsupportedVersion ||
       opened.error().version != parsed->mode)) {
    std::abort();
  }
  return 0;
}
