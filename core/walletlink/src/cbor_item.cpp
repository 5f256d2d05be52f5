#include "vk/walletlink/cbor_item.hpp"

#include <unordered_set>

namespace vk::walletlink {

Result<CborValue> decode_cbor_item(ByteView bytes) {
  auto r = vk::codec::cbor::read_item(bytes);
  // The reader's own wording is dropped: it would only describe hostile input to the page.
  if (!r) return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, "malformed CBOR"));
  if (r->consumed != bytes.size()) {
    return std::unexpected(
        make_error(WalletLinkErrorKind::InvalidCbor, "trailing bytes after item"));
  }
  return std::move(r->value);
}

Result<std::vector<UintKeyedEntry>> read_uint_keyed_map(const CborValue& item,
                                                        std::string_view not_map_detail) {
  if (item.kind != CborValue::Kind::Map) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, not_map_detail));
  }
  std::vector<UintKeyedEntry> out;
  out.reserve(item.entries.size());
  std::unordered_set<std::uint64_t> seen;
  for (const auto& [key, value] : item.entries) {
    if (key.kind != CborValue::Kind::Unsigned) {
      return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, not_map_detail));
    }
    if (!seen.insert(key.number).second) {
      return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, "duplicate map key"));
    }
    out.push_back({key.number, &value});
  }
  return out;
}

Result<Bytes> encode_cbor_value(const CborValue& value) {
  auto w = vk::codec::cbor::write_item(value);
  if (!w) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, "serialization failed"));
  }
  return std::move(*w);
}

}  // namespace vk::walletlink
