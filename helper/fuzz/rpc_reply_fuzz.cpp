// Reply bodies from Ethereum nodes: the strict reply reader and the quantity decoders over any
// bytes. The first byte picks the request id the reply is read against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vk/net_helper/rpc_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t id = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto result = vk::net_helper::parse_rpc_body(body, id);
  if (!result) {
    (void)result.error().message();
    return 0;
  }
  auto digits = vk::net_helper::parse_quantity(*result);
  if (!digits) return 0;
  (void)vk::net_helper::quantity_to_u64(*digits);
  if (auto wide = vk::net_helper::quantity_to_u128(*digits))
    (void)vk::net_helper::u128_to_decimal(*wide);
  return 0;
}
