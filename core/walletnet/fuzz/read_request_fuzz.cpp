// Request bodies as the helper decodes them: any bytes give a request or a failure text, and a
// decoded request written again decodes to the same action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/walletnet/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = vk::walletnet::read_request(std::span(data, size));
  if (!request) return 0;
  auto text = vk::walletnet::serialize_ipc_request(*request);
  if (!text) std::abort();
  auto again = vk::walletnet::read_request(*text);
  if (!again || again->action != request->action) std::abort();
  if (vk::walletnet::record_json(again->record) != vk::walletnet::record_json(request->record)) {
    std::abort();
  }
  (void)vk::walletnet::read_request(std::span(data, size), {127, true});
  return 0;
}
