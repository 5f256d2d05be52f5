// Any text gives an address or a failure; an address that parses serializes to a text that parses
// to the same address (and serializes the same way again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = vk::url::parse_url("https://user@base.example:8080/a/b/c?q#f");
  static const auto file_base = vk::url::parse_url("file:///C:/dir/file");
  for (const vk::url::Url* b : {static_cast<const vk::url::Url*>(nullptr), &*base, &*file_base}) {
    const auto url = vk::url::parse_url(input, b);
    if (!url) continue;
    const std::string href = url->href();
    const auto again = vk::url::parse_url(href);
    if (!again || !(*again == *url) || again->href() != href) std::abort();
  }
  return 0;
}
