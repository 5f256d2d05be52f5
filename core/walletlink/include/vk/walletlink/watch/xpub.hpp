// Watch-only account keys and Ethereum addresses by BIP-32 public derivation; no private key
// is ever involved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vk/walletlink/registry.hpp"

namespace vk::walletlink {

// A point of secp256k1 other than infinity, held in its 33-byte compressed form. Only values
// that decoded as curve points are ever made.
struct CurvePoint {
  std::array<std::uint8_t, 33> compressed{};
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

struct ExtendedPublicKey {
  std::array<std::uint8_t, 32> chain_code{};
  CurvePoint public_key;
  std::uint8_t depth = 0;
  std::uint32_t child_number = 0;
  std::uint32_t parent_fingerprint = 0;
  friend bool operator==(const ExtendedPublicKey&, const ExtendedPublicKey&) = default;
};

struct WatchAccount {
  CurvePoint public_key;
  std::optional<ExtendedPublicKey> derivation_key;
  std::optional<std::string> name;
  std::optional<std::string> note;
  std::optional<std::string> origin_path;
  std::optional<std::vector<PathComponent>> children;
  std::optional<std::uint32_t> master_fingerprint;
  std::optional<std::uint32_t> coin_type;
};

using EthAddress = std::array<std::uint8_t, 20>;

inline constexpr std::uint32_t kEthereumCoinType = 60;
inline constexpr std::uint32_t kHardenedBit = 0x80000000u;

// Decodes a compressed SEC1 point (prefix 02 or 03).
[[nodiscard]] Result<CurvePoint> decode_curve_point(const std::array<std::uint8_t, 33>& sec1);
// The 65-byte uncompressed form 04 || X || Y.
[[nodiscard]] std::array<std::uint8_t, 65> uncompressed_form(const CurvePoint& point);

[[nodiscard]] Result<WatchAccount> build_watch_account(
    const CryptoHdKey& key, std::optional<std::uint32_t> master_fingerprint);

// One BIP-32 public derivation step (CKDpub).
[[nodiscard]] Result<ExtendedPublicKey> derive_child_public_key(const ExtendedPublicKey& parent,
                                                                std::uint32_t index);
[[nodiscard]] Result<EthAddress> derive_watch_address(const WatchAccount& account,
                                                      std::uint32_t address_index);
[[nodiscard]] Result<EthAddress> compute_key_address(const WatchAccount& account);
[[nodiscard]] EthAddress address_of_point(const CurvePoint& point);

// "0x" and 40 hexadecimal digits in EIP-55 casing.
[[nodiscard]] std::string format_eip55_address(const EthAddress& address);
// Appends the same 42 characters to `out`; the text form of an address wherever one is needed.
bool write_eip55_address(const EthAddress& address, std::string& out);

// The BIP-32 fingerprint of a key: the first four bytes of RIPEMD-160(SHA-256(compressed)).
[[nodiscard]] std::uint32_t key_fingerprint(const CurvePoint& point);

namespace detail {
// The tweak step of a derivation: point + tweak·G. Fails (UnusableChildKey) for a tweak not
// below the group order and for a sum at infinity; a zero tweak gives the point itself.
[[nodiscard]] Result<CurvePoint> add_tweak_times_generator(const CurvePoint& point,
                                                           const std::array<std::uint8_t, 32>& tweak);
}  // namespace detail

}  // namespace vk::walletlink
