// A domain found in the table is one of its hosts; a detection flag is set exactly when a domain
// was derived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/totp/domain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto found = vk::totp::lookup_issuer_domain(input);
  if (!found.auto_detected && !found.domain.empty()) std::abort();
  if (found.auto_detected && input.find('.') == std::string_view::npos) {
    bool in_table = false;
    for (const auto& row : vk::totp::issuer_domain_table()) in_table |= row.host == found.domain;
    if (!in_table) std::abort();
  }
  return 0;
}
