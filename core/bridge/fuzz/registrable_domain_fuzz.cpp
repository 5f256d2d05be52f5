// Any host gives a registrable domain, which is always a suffix of the host; hosts of fuzzed
// addresses go the same way, and the look-alike check runs on them without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vk/bridge/lookalike.hpp"
#include "vk/bridge/matching.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const std::string domain = vk::bridge::registrable_domain(host);
  if (!host.ends_with(domain)) std::abort();
  if (const auto extracted = vk::bridge::extract_url_host(host)) {
    const std::string d = vk::bridge::registrable_domain(*extracted);
    if (!extracted->ends_with(d)) std::abort();
    static const std::vector<std::string> known = {"example.com", "xn--mnchen-3ya.de", " ",
                                                   "co.uk"};
    (void)vk::bridge::check_lookalike_domain(*extracted, known);
  }
  return 0;
}
