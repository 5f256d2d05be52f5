// CBOR items with the registry readers and the bytes-UR unwrapper: nothing may crash, and
// whatever reads must write back to bytes that read to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/walletlink/registry.hpp"

using namespace vk::walletlink;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_key(const CryptoHdKey& key) {
  auto bytes = encode_hdkey_cbor(key);
  require(bytes.has_value());
  auto again = decode_cbor_item(*bytes);
  require(again.has_value());
  auto reread = parse_crypto_hdkey(*again);
  require(reread.has_value() && *reread == key);
  require(*encode_hdkey_cbor(*reread) == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto item = decode_cbor_item(input);
  if (item) {
    // What was read writes in preferred form, and that form reads and writes back unchanged
    // (bytes are compared rather than values: every NaN writes as the one preferred NaN).
    auto written = encode_cbor_value(*item);
    if (written) {
      auto back = decode_cbor_item(*written);
      require(back.has_value());
      auto again = encode_cbor_value(*back);
      require(again.has_value() && *again == *written);
    }
    if (auto key = parse_crypto_hdkey(*item)) check_key(*key);
    if (item->is_tag(kTagHdKey)) {
      if (auto key = parse_crypto_hdkey(item->tag_content())) check_key(*key);
    }
    if (auto account = parse_crypto_account(*item)) {
      auto exported = encode_account_export(*account);
      require(exported.has_value());
      auto reread = parse_crypto_account(*decode_cbor_item(exported->message));
      require(reread.has_value() && reread->descriptors.size() == account->descriptors.size());
      for (const auto& d : account->descriptors) check_key(d.key);
    }
    (void)parse_crypto_keypath(*item);
    (void)parse_output_descriptor(*item);
  }
  if (auto ur = import_ur_bytes(input)) {
    auto again = decode_cbor_item(ur->message);
    require(again.has_value());
    if (ur->ur_type == "crypto-hdkey") {
      require(parse_crypto_hdkey(*again).has_value());
    } else {
      require(parse_crypto_account(*again).has_value());
    }
  }
  return 0;
}
