// Any label decodes to well-formed UTF-8 or fails; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vk/bridge/lookalike.hpp"
#include "vk/codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const auto decoded = vk::bridge::decode_punycode_label("xn--" + raw);
  if (decoded && !vk::codec::is_valid_utf8(*decoded)) std::abort();
  const auto unchanged = vk::bridge::decode_punycode_label(raw);
  if (!raw.starts_with("xn--") && (!unchanged || *unchanged != raw)) std::abort();
  return 0;
}
