// Scanned texts, one per line, fed to one scan's decoder: parsing, fountain parts, reduction and
// the part budget must hold against any sequence without crashing or growing unbounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/walletlink/fountain/decoder.hpp"

using namespace vk::walletlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  UrDecoder decoder;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    (void)parse_ur_text(line);
    const bool was_complete = decoder.is_complete();
    auto r = decoder.receive_ur_part(line);
    if (was_complete && (!r || *r)) std::abort();  // a finished decoder takes nothing more
    if (auto n = decoder.expected_parts(); n && decoder.received_parts() > *n) std::abort();
  }
  (void)std::move(decoder).take_ur_result();
  return 0;
}
