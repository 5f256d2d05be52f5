// Readers of what comes back over the helper channel and from the maker's API host: the reply
// envelope, the hello data, the server's signed carrier-seal answer, and the test that tells a
// coded refusal from a passing failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vk/codec/json.hpp"

namespace vk::walletnet {

inline constexpr std::uint32_t kIpcVersion = 2;

// The reply envelope as vornakite-app reads it: "success" required (boolean); "data" any value,
// "error" a text, each may be missing or null; unknown members skipped; a repeated member, a value
// of the wrong type, or anything but white space after the value makes the body unreadable. A JSON
// array of the three values in that order is read the same way.
struct IpcResponse {
  bool success = false;
  std::optional<codec::json::Value> data;
  std::optional<std::string> error;
};

[[nodiscard]] std::expected<IpcResponse, std::string> read_ipc_response_envelope(
    std::span<const std::uint8_t> body);

// The four decisions on a reply body:
//   unreadable (also when the data does not read as T) -> "failed to parse net-helper response";
//   success without data -> "net-helper success response missing data";
//   failure -> its "error", or "unknown net-helper error".
template <typename T>
using DataReader = std::function<std::expected<T, std::string>(const codec::json::Value&)>;

[[nodiscard]] std::expected<codec::json::Value, std::string> interpret_ipc_response(
    std::span<const std::uint8_t> body);

template <typename T>
[[nodiscard]] std::expected<T, std::string> interpret_ipc_response(
    std::span<const std::uint8_t> body, const DataReader<T>& read_data) {
  auto envelope = read_ipc_response_envelope(body);
  if (!envelope) return std::unexpected(std::string("failed to parse net-helper response"));
  if (envelope->success) {
    if (!envelope->data)
      return std::unexpected(std::string("net-helper success response missing data"));
    auto data = read_data(*envelope->data);
    if (!data) return std::unexpected(std::string("failed to parse net-helper response"));
    return std::move(*data);
  }
  if (envelope->error) return std::unexpected(std::move(*envelope->error));
  return std::unexpected(std::string("unknown net-helper error"));
}

// ---- hello --------------------------------------------------------------------------------------

struct NetHelperHello {
  std::uint32_t ipc_version = 0;
  std::string build_id;
  std::string self_blake3_hex;
};

[[nodiscard]] std::expected<NetHelperHello, std::string> read_net_helper_hello(
    const codec::json::Value& data);

// The failure a helper that could not confine itself answers every request with, its hello
// first, followed by the layer that failed in parentheses; such a helper serves nothing.
inline constexpr std::string_view kNotConfinedText = "net-helper could not confine itself";

// ---- Signed carrier-seal answer -----------------------------------------------------------------

struct StegoSealSignedResponse {
  std::string signed_payload;
  std::string signature_b64;
};

// From a value (the "data" of a helper reply, or the `signed_v2` member with its own name).
[[nodiscard]] std::expected<StegoSealSignedResponse, std::string> read_signed_response(
    const codec::json::Value& value, std::string_view struct_name = "StegoSealSignedResponse");
// From the whole answer text of the maker's server (white space around it only). Failures name
// the line and column.
[[nodiscard]] std::expected<StegoSealSignedResponse, std::string> read_stegoseal_signed_response(
    std::string_view text);

// ---- Coded refusals -----------------------------------------------------------------------------

// True when the whole text is one JSON value (the 128th nesting level refused, white space around
// it) that is an object with a member "code" holding a string of at least one character.
[[nodiscard]] bool has_error_code(std::string_view text);

// ---- End of a download stream
// --------------------------------------------------------------------

struct DownloadStreamEnd {
  std::uint64_t size_bytes = 0;
  std::string binary_hash_hex;
};

[[nodiscard]] std::expected<DownloadStreamEnd, std::string> read_download_stream_end(
    std::span<const std::uint8_t> body);

}  // namespace vk::walletnet
