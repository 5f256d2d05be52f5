// The checks a package passes before its passphrase is known: the package text and the file a
// user picked. The input is taken both as a package text and as the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/codec/base64.hpp"
#include "vk/exchange/package_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::exchange;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = decode_package_text(text)) {
    // Canonical base64: the bytes give back exactly the text.
    if (bytes->size() > kMaxPackageBytes || vk::codec::base64_encode(*bytes) != text) std::abort();
    (void)looks_like_package_file(*bytes);
  }
  const bool file = looks_like_package_file(std::span<const std::uint8_t>(data, size));
  if (file && (size < 3 || size > kMaxPackageBytes)) std::abort();
  return 0;
}
