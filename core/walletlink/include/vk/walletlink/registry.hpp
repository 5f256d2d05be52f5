// The registry items of an account export (crypto-hdkey #6.303, crypto-keypath #6.304,
// crypto-coin-info #6.305, crypto-output #6.308, crypto-account #6.311 and the script
// expressions 400-405, 409, 410) read into records, and keys written back in one canonical form.
// Anything that marks itself as a master or private key is refused: no private key ever
// becomes a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vk/walletlink/cbor_item.hpp"
#include "vk/walletlink/fountain/decoder.hpp"

namespace vk::walletlink {

inline constexpr std::uint64_t kTagHdKey = 303;
inline constexpr std::uint64_t kTagKeyPath = 304;
inline constexpr std::uint64_t kTagCoinInfo = 305;
inline constexpr std::uint64_t kTagOutput = 308;
inline constexpr std::uint64_t kTagAccount = 311;

struct CryptoCoinInfo {
  std::optional<std::uint32_t> coin_type;
  std::optional<std::int64_t> network;
  friend bool operator==(const CryptoCoinInfo&, const CryptoCoinInfo&) = default;
};

struct PathComponent {
  enum class Kind : std::uint8_t { Index, Range, Wildcard };
  Kind kind = Kind::Index;
  std::uint32_t index = 0;  // Index
  std::uint32_t low = 0;    // Range
  std::uint32_t high = 0;   // Range
  bool hardened = false;

  static PathComponent plain(std::uint32_t i, bool hardened) {
    return {Kind::Index, i, 0, 0, hardened};
  }
  static PathComponent range(std::uint32_t low, std::uint32_t high, bool hardened) {
    return {Kind::Range, 0, low, high, hardened};
  }
  static PathComponent wildcard(bool hardened) { return {Kind::Wildcard, 0, 0, 0, hardened}; }
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

struct CryptoKeyPath {
  std::vector<PathComponent> components;
  std::optional<std::uint32_t> source_fingerprint;
  std::optional<std::uint8_t> depth;
  friend bool operator==(const CryptoKeyPath&, const CryptoKeyPath&) = default;
};

struct CryptoHdKey {
  std::array<std::uint8_t, 33> key_data{};
  std::optional<std::array<std::uint8_t, 32>> chain_code;
  std::optional<CryptoCoinInfo> use_info;
  std::optional<CryptoKeyPath> origin;
  std::optional<CryptoKeyPath> children;
  std::optional<std::uint32_t> parent_fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> note;
  friend bool operator==(const CryptoHdKey&, const CryptoHdKey&) = default;
};

enum class ScriptExpression : std::uint16_t {
  Sh = 400,
  Wsh = 401,
  Pk = 402,
  Pkh = 403,
  Wpkh = 404,
  Combo = 405,
  Tr = 409,
  Cosigner = 410,
};

struct OutputDescriptor {
  std::vector<ScriptExpression> scripts;  // outermost first, 1..4
  CryptoHdKey key;
};

inline constexpr std::size_t kMaxDescriptors = 64;

struct CryptoAccount {
  std::uint32_t master_fingerprint = 0;
  std::vector<OutputDescriptor> descriptors;  // 1..64
};

[[nodiscard]] Result<CryptoHdKey> parse_crypto_hdkey(const CborValue& map);
[[nodiscard]] Result<CryptoKeyPath> parse_crypto_keypath(const CborValue& tagged);
[[nodiscard]] Result<CryptoAccount> parse_crypto_account(const CborValue& item);
[[nodiscard]] Result<OutputDescriptor> parse_output_descriptor(const CborValue& element);
// The message of a UR of type bytes: a byte string (at most two more inside it) holding a
// crypto-hdkey or crypto-account, tagged or as a bare map.
[[nodiscard]] Result<DecodedUr> import_ur_bytes(ByteView message);

[[nodiscard]] CborValue hdkey_to_cbor_value(const CryptoHdKey& key);
[[nodiscard]] CborValue keypath_to_cbor_value(const CryptoKeyPath& path);
[[nodiscard]] CborValue account_to_cbor_value(const CryptoAccount& account);
// The canonical bytes of a key: what a stored account keeps.
[[nodiscard]] Result<Bytes> encode_hdkey_cbor(const CryptoHdKey& key);
[[nodiscard]] Result<DecodedUr> encode_hdkey_export(const CryptoHdKey& key);
[[nodiscard]] Result<DecodedUr> encode_account_export(const CryptoAccount& account);

}  // namespace vk::walletlink
