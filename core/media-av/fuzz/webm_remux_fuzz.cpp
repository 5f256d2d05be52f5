// Any byte string ends in a WebM file that starts with the fixed header, or in a MediaError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vk/media/webm_remux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = vk::media::remux_to_webm({data, size});
  if (!out) {
    if (out.error().message.empty()) std::abort();
    return 0;
  }
  const auto header = vk::media::build_webm_ebml_header();
  if (out->size() < header.size() + 12 || out->size() > vk::media::kWebmOutputLimit) std::abort();
  if (std::memcmp(out->data(), header.data(), header.size()) != 0) std::abort();
  return 0;
}
