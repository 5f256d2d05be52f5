#include "vk/walletlink/watch/xpub.hpp"

#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/keccak.hpp"

namespace vk::walletlink {

namespace {

// The order n of the secp256k1 group, big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

const secp256k1_context* context() {
  // Created once and only read afterwards: libsecp256k1 allows concurrent use of a context for
  // everything but randomisation, which this library never does.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

std::optional<secp256k1_pubkey> parse_point(const CurvePoint& p) {
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(context(), &key, p.compressed.data(), p.compressed.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

CurvePoint compress(const secp256k1_pubkey& key) {
  CurvePoint out;
  std::size_t len = out.compressed.size();
  secp256k1_ec_pubkey_serialize(context(), out.compressed.data(), &len, &key, SECP256K1_EC_COMPRESSED);
  return out;
}

std::unexpected<WalletLinkError> unusable() {
  return std::unexpected(make_error(WalletLinkErrorKind::UnusableChildKey));
}

std::array<std::uint8_t, 20> ripemd160(vk::crypto::ByteView data) {
  std::array<std::uint8_t, 20> out{};
  // Fetched once: a provider look-up per digest would cost more than the digest itself.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "RIPEMD160", nullptr), &EVP_MD_free);
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1 ||
      len != out.size()) {
    // Every OpenSSL 3 build this program supports carries RIPEMD-160 in its default provider;
    // a missing digest is a broken installation, not an input error.
    std::abort();
  }
  return out;
}

std::string component_text(const PathComponent& c) {
  std::string s;
  switch (c.kind) {
    case PathComponent::Kind::Index:
      s = std::to_string(c.index);
      break;
    case PathComponent::Kind::Range:
      s = std::to_string(c.low) + "-" + std::to_string(c.high);
      break;
    case PathComponent::Kind::Wildcard:
      s = "*";
      break;
  }
  if (c.hardened) s.push_back('\'');
  return s;
}

bool hardened_plain(const PathComponent& c) { return c.kind == PathComponent::Kind::Index && c.hardened; }

// The coin type an origin path implies, by the purpose of its first component.
std::optional<std::uint32_t> coin_type_from_origin(const std::vector<PathComponent>& path) {
  if (path.empty() || !hardened_plain(path[0])) return std::nullopt;
  const std::uint32_t purpose = path[0].index;
  // Bitcoin multisig purposes: 45' names no coin at all (it is Bitcoin's), 48' carries the
  // coin in its second component like the single-key purposes.
  if (purpose == 45) return 0;
  if (path.size() < 2 || !hardened_plain(path[1])) return std::nullopt;
  switch (purpose) {
    case 44:
    case 48:
    case 49:
    case 84:
    case 86:
      return path[1].index;
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace detail {

Result<CurvePoint> add_tweak_times_generator(const CurvePoint& point,
                                             const std::array<std::uint8_t, 32>& tweak) {
  // Compared here rather than left to the library, so the refusal of a tweak at or above the
  // order does not depend on how the library treats it.
  if (!std::lexicographical_compare(tweak.begin(), tweak.end(), kGroupOrder.begin(), kGroupOrder.end())) {
    return unusable();
  }
  auto key = parse_point(point);
  if (!key) return unusable();
  if (secp256k1_ec_pubkey_tweak_add(context(), &*key, tweak.data()) != 1) return unusable();
  return compress(*key);
}

}  // namespace detail

Result<CurvePoint> decode_curve_point(const std::array<std::uint8_t, 33>& sec1) {
  CurvePoint p{sec1};
  if ((sec1[0] != 0x02 && sec1[0] != 0x03) || !parse_point(p)) {
    return std::unexpected(
        make_error(WalletLinkErrorKind::InvalidPublicKey, "key-data is not a point on secp256k1"));
  }
  return p;
}

std::array<std::uint8_t, 65> uncompressed_form(const CurvePoint& point) {
  std::array<std::uint8_t, 65> out{};
  auto key = parse_point(point);
  std::size_t len = out.size();
  if (key) secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &*key, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::uint32_t key_fingerprint(const CurvePoint& point) {
  const auto sha = vk::crypto::sha256(point.compressed);
  const auto rip = ripemd160(sha);
  return (std::uint32_t{rip[0]} << 24) | (std::uint32_t{rip[1]} << 16) | (std::uint32_t{rip[2]} << 8) |
         std::uint32_t{rip[3]};
}

Result<WatchAccount> build_watch_account(const CryptoHdKey& key,
                                         std::optional<std::uint32_t> master_fingerprint) {
  auto point = decode_curve_point(key.key_data);
  if (!point) return std::unexpected(point.error());
  WatchAccount out;
  out.public_key = *point;

  if (key.chain_code) {
    ExtendedPublicKey xpub;
    xpub.chain_code = *key.chain_code;
    xpub.public_key = *point;
    if (key.origin) {
      if (key.origin->depth) {
        xpub.depth = *key.origin->depth;
      } else {
        if (key.origin->components.size() > 255) {
          return std::unexpected(make_error(WalletLinkErrorKind::PathTooDeep));
        }
        xpub.depth = static_cast<std::uint8_t>(key.origin->components.size());
      }
      if (!key.origin->components.empty()) {
        const auto& last = key.origin->components.back();
        if (last.kind != PathComponent::Kind::Index) {
          return std::unexpected(make_error(WalletLinkErrorKind::InvalidRegistryItem,
                                            "origin path must be concrete (no wildcard/range)"));
        }
        xpub.child_number = last.index | (last.hardened ? kHardenedBit : 0);
      }
    }
    xpub.parent_fingerprint = key.parent_fingerprint.value_or(0);
    out.derivation_key = xpub;
  }

  if (key.origin) {
    std::string path;
    for (std::size_t i = 0; i < key.origin->components.size(); ++i) {
      if (i) path.push_back('/');
      path += component_text(key.origin->components[i]);
    }
    out.origin_path = std::move(path);
  }
  out.name = key.name;
  out.note = key.note;
  if (key.children) out.children = key.children->components;

  if (master_fingerprint) {
    out.master_fingerprint = master_fingerprint;
  } else if (key.origin && key.origin->source_fingerprint) {
    out.master_fingerprint = key.origin->source_fingerprint;
  }

  if (key.use_info) {
    out.coin_type = key.use_info->coin_type.value_or(0);
  } else if (key.origin) {
    out.coin_type = coin_type_from_origin(key.origin->components);
  }
  return out;
}

Result<ExtendedPublicKey> derive_child_public_key(const ExtendedPublicKey& parent, std::uint32_t index) {
  if (index >= kHardenedBit) return std::unexpected(make_error(WalletLinkErrorKind::HardenedFromPublicKey));
  if (parent.depth == 255) return std::unexpected(make_error(WalletLinkErrorKind::PathTooDeep));

  std::array<std::uint8_t, 37> data{};
  std::copy(parent.public_key.compressed.begin(), parent.public_key.compressed.end(), data.begin());
  for (int i = 0; i < 4; ++i) data[33 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  const auto i64 = vk::crypto::hmac_sha512(parent.chain_code, data);

  std::array<std::uint8_t, 32> il{};
  std::copy(i64.begin(), i64.begin() + 32, il.begin());
  auto child_point = detail::add_tweak_times_generator(parent.public_key, il);
  if (!child_point) return std::unexpected(child_point.error());

  ExtendedPublicKey child;
  std::copy(i64.begin() + 32, i64.end(), child.chain_code.begin());
  child.public_key = *child_point;
  child.depth = static_cast<std::uint8_t>(parent.depth + 1);
  child.child_number = index;
  child.parent_fingerprint = key_fingerprint(parent.public_key);
  return child;
}

namespace {

Result<void> require_evm(const WatchAccount& account) {
  if (account.coin_type && *account.coin_type != kEthereumCoinType) {
    return std::unexpected(make_error(WalletLinkErrorKind::NotEvmAccount,
                                      "export declares a non-Ethereum SLIP-44 coin type"));
  }
  return {};
}

}  // namespace

Result<EthAddress> derive_watch_address(const WatchAccount& account, std::uint32_t address_index) {
  VK_TRY(require_evm(account));
  if (!account.derivation_key) return std::unexpected(make_error(WalletLinkErrorKind::NoChainCode));

  std::vector<std::uint32_t> steps;
  if (!account.children) {
    steps = {0, address_index};
  } else {
    const auto& t = *account.children;
    if (t.empty() || t.size() > 8) {
      return std::unexpected(make_error(WalletLinkErrorKind::InvalidRegistryItem,
                                        "children template must have 1..=8 components"));
    }
    bool variable = false;
    for (const auto& c : t) {
      if (c.hardened) return std::unexpected(make_error(WalletLinkErrorKind::HardenedFromPublicKey));
      switch (c.kind) {
        case PathComponent::Kind::Index:
          steps.push_back(c.index);
          break;
        case PathComponent::Kind::Range:
          if (address_index < c.low || address_index > c.high) {
            return std::unexpected(make_error(WalletLinkErrorKind::InvalidRegistryItem,
                                              "address index outside the children range"));
          }
          steps.push_back(address_index);
          variable = true;
          break;
        case PathComponent::Kind::Wildcard:
          steps.push_back(address_index);
          variable = true;
          break;
      }
    }
    if (!variable) {
      return std::unexpected(make_error(WalletLinkErrorKind::InvalidRegistryItem,
                                        "children template has no wildcard component"));
    }
  }

  ExtendedPublicKey key = *account.derivation_key;
  for (std::uint32_t step : steps) {
    auto child = derive_child_public_key(key, step);
    if (!child) return std::unexpected(child.error());
    key = *child;
  }
  return address_of_point(key.public_key);
}

Result<EthAddress> compute_key_address(const WatchAccount& account) {
  VK_TRY(require_evm(account));
  return address_of_point(account.public_key);
}

EthAddress address_of_point(const CurvePoint& point) {
  const auto full = uncompressed_form(point);
  const auto digest = vk::crypto::keccak256(vk::crypto::ByteView(full.data() + 1, 64));
  EthAddress out{};
  std::copy(digest.begin() + 12, digest.end(), out.begin());
  return out;
}

bool write_eip55_address(const EthAddress& address, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char lower[40];
  for (std::size_t i = 0; i < 20; ++i) {
    lower[2 * i] = kHex[address[i] >> 4];
    lower[2 * i + 1] = kHex[address[i] & 15];
  }
  const auto digest = vk::crypto::keccak256(
      vk::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(lower), sizeof lower));
  out.append("0x");
  for (std::size_t i = 0; i < 40; ++i) {
    const std::uint8_t nibble = (i % 2 == 0) ? (digest[i / 2] >> 4) : (digest[i / 2] & 15);
    char c = lower[i];
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return true;
}

std::string format_eip55_address(const EthAddress& address) {
  std::string out;
  out.reserve(42);
  write_eip55_address(address, out);
  return out;
}

}  // namespace vk::walletlink
