// What every reader of the library shares: one CBOR item from a byte string, maps keyed by
// unsigned integers, and the writer of canonical bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/codec/cbor.hpp"
#include "vk/walletlink/error.hpp"

namespace vk::walletlink {

using CborValue = vk::codec::cbor::Value;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <class T>
using Result = std::expected<T, WalletLinkError>;

// Exactly one item: any reader refusal is "malformed CBOR", bytes after it are refused.
[[nodiscard]] Result<CborValue> decode_cbor_item(ByteView bytes);

struct UintKeyedEntry {
  std::uint64_t key;
  const CborValue* value;  // points into the item given to read_uint_keyed_map
};

// The entries of a map whose keys must all be unsigned integers, in wire order. Not a map or a
// key of another kind fails with `not_map_detail`; a repeated key with "duplicate map key"; the
// first faulty entry decides.
[[nodiscard]] Result<std::vector<UintKeyedEntry>> read_uint_keyed_map(
    const CborValue& item, std::string_view not_map_detail);

[[nodiscard]] Result<Bytes> encode_cbor_value(const CborValue& value);

}  // namespace vk::walletlink
