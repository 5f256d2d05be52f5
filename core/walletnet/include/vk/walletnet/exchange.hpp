// The one door to the network helper for code below the program shell: the carrier-seal client
// and the update and wallet code hand a request through it and get the reply's data (or the
// channel's failure text). vornakite-app's helper process client implements it.
#pragma once

#include <expected>
#include <string>

#include "vk/codec/json.hpp"
#include "vk/walletnet/requests.hpp"
#include "vk/walletnet/responses.hpp"

namespace vk::walletnet {

class HelperExchange {
 public:
  virtual ~HelperExchange() = default;
  // One request and its answer: the answer's "data", or the failure text of the channel, of the
  // helper or of the server.
  virtual std::expected<codec::json::Value, std::string> helper_request(const Request& request) = 0;
};

// A carrier-seal request through the helper: the signed answer as the server gave it. A "data"
// that is not a signed answer fails as "failed to parse net-helper response".
[[nodiscard]] inline std::expected<StegoSealSignedResponse, std::string> stegoseal_exchange(
    HelperExchange& helper, const Request& request) {
  auto data = helper.helper_request(request);
  if (!data) return std::unexpected(std::move(data.error()));
  auto signed_response = read_signed_response(*data);
  if (!signed_response) return std::unexpected(std::string("failed to parse net-helper response"));
  return std::move(*signed_response);
}

}  // namespace vk::walletnet
