// The wallet-network client of vornakite-net-helper: the rule every Ethereum node endpoint must
// pass, one JSON-RPC client per chain (its own libcurl multi handle, request numbering and the
// one-time check that an endpoint serves the expected chain), the reading of a JSON-RPC reply and
// the decoding of quantities and account addresses.
//
// All calls of one phase run together on the helper's single thread: the client drives one easy
// handle per post under curl_multi_poll, and its multi handle keeps the reused connections.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/codec/json.hpp"
#include "vk/url/url.hpp"

namespace vk::net_helper {

struct RpcPost;  // one HTTP post under way

inline constexpr std::size_t kRpcBodyCap = 262'144;

enum class WalletNetErrorKind : std::uint8_t {
  InvalidEndpoint,
  InvalidChainConfig,
  ClientInit,
  ChainIdMismatch,
  Transport,
  Timeout,
  HttpStatus,
  ResponseTooLarge,
  MalformedResponse,
  NodeError,
  NumericRange,
  InvalidInput,
};

struct WalletNetError {
  WalletNetErrorKind kind = WalletNetErrorKind::Transport;
  std::string text;            // reason or library message
  std::uint64_t reported = 0;  // ChainIdMismatch
  std::uint64_t expected = 0;  // ChainIdMismatch
  std::uint16_t status = 0;    // HttpStatus
  std::int64_t code = 0;       // NodeError

  // The text the error reads when shown.
  [[nodiscard]] std::string message() const;

  static WalletNetError invalid_endpoint(std::string reason);
  static WalletNetError invalid_chain_config(std::string reason);
  static WalletNetError client_init(std::string library_message);
  static WalletNetError chain_id_mismatch(std::uint64_t reported, std::uint64_t expected);
  static WalletNetError transport(std::string library_message);
  static WalletNetError timeout();
  static WalletNetError http_status(std::uint16_t status);
  static WalletNetError response_too_large();
  static WalletNetError malformed(std::string reason);
  static WalletNetError node_error(std::int64_t code, std::string message);
  static WalletNetError numeric_range();
  static WalletNetError invalid_input(std::string reason);
};

template <typename T>
using RpcResult = std::expected<T, WalletNetError>;

using Address = std::array<std::uint8_t, 20>;
__extension__ using u128 = unsigned __int128;  // a GNU type; -Wpedantic knows it under this mark

// https anywhere; plain http only to a loopback host (localhost, 127.x.y.z, [::1]).
[[nodiscard]] RpcResult<url::Url> validate_rpc_endpoint(std::string_view endpoint);

// Whether the address a plain-http connection reached is a loopback one (127.0.0.0/8, ::1, or
// an IPv4-mapped 127 address): an admitted "localhost" must really lead there.
[[nodiscard]] bool is_loopback_peer(std::string_view ip);

// The reply of request `expected_id`: its "result" (any value), or the error it carries.
[[nodiscard]] RpcResult<codec::json::Value> parse_rpc_response(const codec::json::Value& reply,
                                                               std::uint64_t expected_id);
// A reply body: one JSON value, strictly read; a member given twice anywhere makes it unreadable.
[[nodiscard]] RpcResult<codec::json::Value> parse_rpc_body(std::string_view body,
                                                           std::uint64_t expected_id);

// The significant hexadecimal digits of a quantity ("0x" and at least one digit; empty for 0).
[[nodiscard]] RpcResult<std::string> parse_quantity(const codec::json::Value& value);
[[nodiscard]] RpcResult<std::uint64_t> quantity_to_u64(std::string_view digits);
[[nodiscard]] RpcResult<u128> quantity_to_u128(std::string_view digits);
// Decimal digits without leading zeros ("0" for zero).
[[nodiscard]] std::string u128_to_decimal(u128 value);

[[nodiscard]] RpcResult<Address> validate_address(std::string_view text);

// "0x" and 40 lower-case digits; the block as "0x" and lower-case digits without leading zeros.
[[nodiscard]] std::string address_param(const Address& address);
[[nodiscard]] std::string block_param(std::uint64_t block);

// Per-client HTTP settings beyond the fixed ones.
struct RpcClientOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{10'000};
  // Test builds: the only trust anchor instead of the system store, as a file, or as its PEM
  // text read before the helper confined itself (which takes precedence).
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;
};

// One call of a batch: the endpoint and the method with its params (compact JSON array).
struct RpcCallSpec {
  std::size_t endpoint = 0;
  std::string method;
  std::string params_json = "[]";
};

class RpcClient {
 public:
  static RpcResult<std::unique_ptr<RpcClient>> create(std::vector<url::Url> endpoints,
                                                      std::uint64_t chain_id,
                                                      RpcClientOptions options);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  [[nodiscard]] std::size_t endpoint_count() const { return endpoints_.size(); }
  [[nodiscard]] std::uint64_t chain_id() const { return chain_id_; }
  [[nodiscard]] bool verified(std::size_t index) const;

  // One call (its chain check first while the endpoint is not verified).
  RpcResult<codec::json::Value> call(std::size_t index, std::string_view method,
                                     std::string_view params_json = "[]");
  RpcResult<std::uint64_t> block_number(std::size_t index);
  RpcResult<u128> balance_at(std::size_t index, const Address& address, std::uint64_t block);

  // All calls together, until every one has ended or `deadline` passes. Nothing when the
  // deadline was reached (every call still open is abandoned); else the results in call order.
  std::optional<std::vector<RpcResult<codec::json::Value>>> run_batch(
      const std::vector<RpcCallSpec>& calls,
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  RpcClient(std::vector<url::Url> endpoints, std::uint64_t chain_id, RpcClientOptions options);
  std::unique_ptr<RpcPost> start_post(std::size_t endpoint, std::string_view method,
                                      std::string_view params_json);
  RpcResult<codec::json::Value> finish_post(RpcPost& post, int curl_result);
  void set_verified(std::size_t index);

  std::vector<url::Url> endpoints_;
  std::vector<std::string> endpoint_hrefs_;
  std::uint64_t chain_id_;
  RpcClientOptions options_;
  void* multi_ = nullptr;  // CURLM*
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex verified_lock_;
  std::vector<bool> verified_;
};

}  // namespace vk::net_helper
