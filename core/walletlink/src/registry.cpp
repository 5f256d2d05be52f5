#include "vk/walletlink/registry.hpp"

#include <algorithm>
#include <limits>

namespace vk::walletlink {

namespace {

using Kind = CborValue::Kind;
constexpr std::uint64_t k2p31 = 1ULL << 31;
constexpr std::uint64_t k2p32 = 1ULL << 32;

std::unexpected<WalletLinkError> cbor_error(std::string_view detail) {
  return std::unexpected(make_error(WalletLinkErrorKind::InvalidCbor, detail));
}
std::unexpected<WalletLinkError> registry_error(std::string_view detail) {
  return std::unexpected(make_error(WalletLinkErrorKind::InvalidRegistryItem, detail));
}
std::unexpected<WalletLinkError> private_key() {
  return std::unexpected(make_error(WalletLinkErrorKind::PrivateKeyMaterial));
}

bool is_uint_below(const CborValue& v, std::uint64_t limit) {
  return v.kind == Kind::Unsigned && v.number < limit;
}

Result<CryptoCoinInfo> parse_coin_info(const CborValue& map) {
  auto entries = read_uint_keyed_map(map, "coininfo must be a map");
  if (!entries) return std::unexpected(entries.error());
  CryptoCoinInfo out;
  for (const auto& [key, value] : *entries) {
    switch (key) {
      case 1:
        if (!is_uint_below(*value, k2p32)) return cbor_error("coin type must be uint31");
        if (value->number >= k2p31) return registry_error("coin type out of range");
        out.coin_type = static_cast<std::uint32_t>(value->number);
        break;
      case 2: {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (value->kind == Kind::Unsigned && value->number <= kMax) {
          out.network = static_cast<std::int64_t>(value->number);
        } else if (value->kind == Kind::Negative && value->number <= kMax) {
          out.network = -1 - static_cast<std::int64_t>(value->number);
        } else {
          return cbor_error("network must be an integer");
        }
        break;
      }
      default:
        return cbor_error("unknown coininfo map key");
    }
  }
  return out;
}

std::optional<ScriptExpression> script_of(std::uint64_t tag) {
  switch (tag) {
    case 400:
    case 401:
    case 402:
    case 403:
    case 404:
    case 405:
    case 409:
    case 410:
      return static_cast<ScriptExpression>(tag);
    default:
      return std::nullopt;
  }
}

constexpr std::size_t kMaxScriptNesting = 4;

Result<DecodedUr> import_ur_bytes_at(ByteView message, int level) {
  if (level == 3) return cbor_error("ur:bytes nesting deeper than allowed");
  auto item = decode_cbor_item(message);
  if (!item) return std::unexpected(item.error());
  switch (item->kind) {
    case Kind::Bytes:
      return import_ur_bytes_at(item->bytes, level + 1);
    case Kind::Tag:
      if (item->number == kTagHdKey) {
        auto key = parse_crypto_hdkey(item->tag_content());
        if (!key) return std::unexpected(key.error());
        return encode_hdkey_export(*key);
      }
      if (item->number == kTagAccount) {
        auto account = parse_crypto_account(item->tag_content());
        if (!account) return std::unexpected(account.error());
        return encode_account_export(*account);
      }
      break;
    case Kind::Map: {
      // Which reader refused the map says nothing useful, so neither error is passed on.
      if (auto key = parse_crypto_hdkey(*item)) return encode_hdkey_export(*key);
      if (auto account = parse_crypto_account(*item)) return encode_account_export(*account);
      return cbor_error("ur:bytes map is neither crypto-hdkey nor crypto-account");
    }
    default:
      break;
  }
  return cbor_error("ur:bytes payload is not a crypto-hdkey or crypto-account export");
}

CborValue component_value(const PathComponent& c) {
  switch (c.kind) {
    case PathComponent::Kind::Index:
      return CborValue::unsigned_int(c.index);
    case PathComponent::Kind::Range:
      return CborValue::array({CborValue::unsigned_int(c.low), CborValue::unsigned_int(c.high)});
    case PathComponent::Kind::Wildcard:
      break;
  }
  return CborValue::array({});
}

}  // namespace

Result<CryptoHdKey> parse_crypto_hdkey(const CborValue& map) {
  auto entries = read_uint_keyed_map(map, "hdkey must be a map");
  if (!entries) return std::unexpected(entries.error());
  CryptoHdKey out;
  bool has_key = false;
  for (const auto& [key, value] : *entries) {
    switch (key) {
      case 1:
        if (value->kind != Kind::Bool) return cbor_error("is-master must be bool");
        if (value->boolean) return private_key();
        break;
      case 2:
        if (value->kind != Kind::Bool) return cbor_error("is-private must be bool");
        if (value->boolean) return private_key();
        break;
      case 3:
        if (value->kind != Kind::Bytes) return cbor_error("key-data must be bytes");
        if (value->bytes.size() != 33) return registry_error("key-data must be 33 bytes");
        std::copy(value->bytes.begin(), value->bytes.end(), out.key_data.begin());
        has_key = true;
        break;
      case 4: {
        if (value->kind != Kind::Bytes) return cbor_error("chain-code must be bytes");
        if (value->bytes.size() != 32) return registry_error("chain-code must be 32 bytes");
        std::array<std::uint8_t, 32> cc{};
        std::copy(value->bytes.begin(), value->bytes.end(), cc.begin());
        out.chain_code = cc;
        break;
      }
      case 5: {
        if (!value->is_tag(kTagCoinInfo)) return cbor_error("expected #6.305 crypto-coin-info");
        auto info = parse_coin_info(value->tag_content());
        if (!info) return std::unexpected(info.error());
        out.use_info = *info;
        break;
      }
      case 6:
      case 7: {
        auto path = parse_crypto_keypath(*value);
        if (!path) return std::unexpected(path.error());
        (key == 6 ? out.origin : out.children) = std::move(*path);
        break;
      }
      case 8:
        if (!is_uint_below(*value, k2p32)) return cbor_error("parent-fingerprint must be uint32");
        out.parent_fingerprint = static_cast<std::uint32_t>(value->number);
        break;
      case 9:
        if (value->kind != Kind::Text) return cbor_error("name must be text");
        out.name = value->text;
        break;
      case 10:
        if (value->kind != Kind::Text) return cbor_error("note must be text");
        out.note = value->text;
        break;
      default:
        return cbor_error("unknown hdkey map key");
    }
  }
  if (!has_key) return registry_error("hdkey requires key-data");
  // 00 marks a private key in this registry; anything else but a compressed point is refused
  // the same way, so no secret can pass as a key.
  if (out.key_data[0] != 0x02 && out.key_data[0] != 0x03) return private_key();
  if (out.parent_fingerprint && *out.parent_fingerprint == 0) {
    return registry_error("parent-fingerprint must be non-zero");
  }
  return out;
}

Result<CryptoKeyPath> parse_crypto_keypath(const CborValue& tagged) {
  if (!tagged.is_tag(kTagKeyPath)) return cbor_error("expected #6.304 crypto-keypath");
  auto entries = read_uint_keyed_map(tagged.tag_content(), "keypath must be a map");
  if (!entries) return std::unexpected(entries.error());
  CryptoKeyPath out;
  for (const auto& [key, value] : *entries) {
    switch (key) {
      case 1: {
        if (value->kind != Kind::Array) return cbor_error("components must be an array");
        if (value->items.size() % 2 != 0) {
          return cbor_error("components must be (component, hardened) pairs");
        }
        std::vector<PathComponent> components;
        for (std::size_t i = 0; i < value->items.size(); i += 2) {
          const CborValue& c = value->items[i];
          const CborValue& h = value->items[i + 1];
          if (h.kind != Kind::Bool) return cbor_error("is-hardened must be bool");
          if (c.kind == Kind::Unsigned || c.kind == Kind::Negative) {
            if (!is_uint_below(c, k2p32)) return cbor_error("child-index");
            components.push_back(PathComponent::plain(static_cast<std::uint32_t>(c.number), h.boolean));
          } else if (c.kind == Kind::Array && c.items.empty()) {
            components.push_back(PathComponent::wildcard(h.boolean));
          } else if (c.kind == Kind::Array && c.items.size() == 2) {
            if (!is_uint_below(c.items[0], k2p32)) return cbor_error("range low");
            if (!is_uint_below(c.items[1], k2p32)) return cbor_error("range high");
            components.push_back(PathComponent::range(static_cast<std::uint32_t>(c.items[0].number),
                                                      static_cast<std::uint32_t>(c.items[1].number),
                                                      h.boolean));
          } else {
            return registry_error("unsupported path component");
          }
        }
        out.components = std::move(components);
        break;
      }
      case 2:
        if (!is_uint_below(*value, k2p32)) return cbor_error("source-fingerprint must be uint32");
        out.source_fingerprint = static_cast<std::uint32_t>(value->number);
        break;
      case 3:
        if (!is_uint_below(*value, 256)) return cbor_error("depth must be uint8");
        out.depth = static_cast<std::uint8_t>(value->number);
        break;
      default:
        return cbor_error("unknown keypath map key");
    }
  }
  if (out.source_fingerprint && *out.source_fingerprint == 0) {
    return registry_error("source-fingerprint must be non-zero");
  }
  if (out.components.empty() && !out.source_fingerprint) {
    return registry_error("empty keypath requires a source-fingerprint");
  }
  for (const auto& c : out.components) {
    const bool bad = (c.kind == PathComponent::Kind::Index && c.index >= k2p31) ||
                     (c.kind == PathComponent::Kind::Range && (c.low >= c.high || c.high >= k2p31));
    if (bad) return registry_error("child index out of range");
  }
  return out;
}

Result<CryptoAccount> parse_crypto_account(const CborValue& item) {
  const CborValue& map = item.is_tag(kTagAccount) ? item.tag_content() : item;
  auto entries = read_uint_keyed_map(map, "account must be a map");
  if (!entries) return std::unexpected(entries.error());
  CryptoAccount out;
  bool has_fingerprint = false;
  bool has_descriptors = false;
  for (const auto& [key, value] : *entries) {
    switch (key) {
      case 1:
        if (!is_uint_below(*value, k2p32)) return cbor_error("master-fingerprint must be uint32");
        out.master_fingerprint = static_cast<std::uint32_t>(value->number);
        has_fingerprint = true;
        break;
      case 2: {
        if (value->kind != Kind::Array) return cbor_error("output-descriptors must be an array");
        if (value->items.size() > kMaxDescriptors) return registry_error("too many output descriptors");
        std::vector<OutputDescriptor> descriptors;
        descriptors.reserve(value->items.size());
        for (const auto& element : value->items) {
          auto d = parse_output_descriptor(element);
          if (!d) return std::unexpected(d.error());
          descriptors.push_back(std::move(*d));
        }
        out.descriptors = std::move(descriptors);
        has_descriptors = true;
        break;
      }
      default:
        return cbor_error("unknown account map key");
    }
  }
  if (!has_fingerprint) return registry_error("account requires master-fingerprint");
  if (!has_descriptors) return registry_error("account requires output-descriptors");
  if (out.descriptors.empty()) return registry_error("account requires 1..=64 output descriptors");
  return out;
}

Result<OutputDescriptor> parse_output_descriptor(const CborValue& element) {
  const CborValue* at = element.is_tag(kTagOutput) ? &element.tag_content() : &element;
  if (at->kind != Kind::Tag) return cbor_error("expected tagged script expression or crypto-hdkey");
  if (at->number == kTagHdKey) return registry_error("output descriptor requires a script expression");
  OutputDescriptor out;
  for (;;) {
    if (at->kind != Kind::Tag) return cbor_error("expected tagged script expression or crypto-hdkey");
    if (at->number == kTagHdKey) break;
    const auto script = script_of(at->number);
    if (!script) return registry_error("unsupported script expression or key type");
    if (out.scripts.size() == kMaxScriptNesting) {
      return registry_error("script expression nesting too deep");
    }
    out.scripts.push_back(*script);
    at = &at->tag_content();
  }
  auto key = parse_crypto_hdkey(at->tag_content());
  if (!key) return std::unexpected(key.error());
  out.key = std::move(*key);
  return out;
}

Result<DecodedUr> import_ur_bytes(ByteView message) { return import_ur_bytes_at(message, 0); }

CborValue keypath_to_cbor_value(const CryptoKeyPath& path) {
  std::vector<CborValue> components;
  for (const auto& c : path.components) {
    components.push_back(component_value(c));
    components.push_back(CborValue::boolean_value(c.hardened));
  }
  std::vector<std::pair<CborValue, CborValue>> entries;
  entries.emplace_back(CborValue::unsigned_int(1), CborValue::array(std::move(components)));
  if (path.source_fingerprint) {
    entries.emplace_back(CborValue::unsigned_int(2), CborValue::unsigned_int(*path.source_fingerprint));
  }
  if (path.depth) entries.emplace_back(CborValue::unsigned_int(3), CborValue::unsigned_int(*path.depth));
  return CborValue::tagged(kTagKeyPath, CborValue::map(std::move(entries)));
}

CborValue hdkey_to_cbor_value(const CryptoHdKey& key) {
  std::vector<std::pair<CborValue, CborValue>> e;
  auto put = [&](std::uint64_t k, CborValue v) { e.emplace_back(CborValue::unsigned_int(k), std::move(v)); };
  put(3, CborValue::byte_string(key.key_data));
  if (key.chain_code) put(4, CborValue::byte_string(*key.chain_code));
  if (key.use_info) {
    std::vector<std::pair<CborValue, CborValue>> info;
    if (key.use_info->coin_type) {
      info.emplace_back(CborValue::unsigned_int(1), CborValue::unsigned_int(*key.use_info->coin_type));
    }
    if (key.use_info->network) {
      info.emplace_back(CborValue::unsigned_int(2), CborValue::integer(*key.use_info->network));
    }
    put(5, CborValue::tagged(kTagCoinInfo, CborValue::map(std::move(info))));
  }
  if (key.origin) put(6, keypath_to_cbor_value(*key.origin));
  if (key.children) put(7, keypath_to_cbor_value(*key.children));
  if (key.parent_fingerprint) put(8, CborValue::unsigned_int(*key.parent_fingerprint));
  if (key.name) put(9, CborValue::text_string(*key.name));
  if (key.note) put(10, CborValue::text_string(*key.note));
  return CborValue::map(std::move(e));
}

CborValue account_to_cbor_value(const CryptoAccount& account) {
  std::vector<CborValue> descriptors;
  for (const auto& d : account.descriptors) {
    CborValue v = CborValue::tagged(kTagHdKey, hdkey_to_cbor_value(d.key));
    for (auto it = d.scripts.rbegin(); it != d.scripts.rend(); ++it) {
      v = CborValue::tagged(static_cast<std::uint64_t>(*it), std::move(v));
    }
    descriptors.push_back(std::move(v));
  }
  std::vector<std::pair<CborValue, CborValue>> e;
  e.emplace_back(CborValue::unsigned_int(1), CborValue::unsigned_int(account.master_fingerprint));
  e.emplace_back(CborValue::unsigned_int(2), CborValue::array(std::move(descriptors)));
  return CborValue::map(std::move(e));
}

Result<Bytes> encode_hdkey_cbor(const CryptoHdKey& key) {
  return encode_cbor_value(hdkey_to_cbor_value(key));
}

Result<DecodedUr> encode_hdkey_export(const CryptoHdKey& key) {
  auto bytes = encode_hdkey_cbor(key);
  if (!bytes) return std::unexpected(bytes.error());
  return DecodedUr{"crypto-hdkey", std::move(*bytes)};
}

Result<DecodedUr> encode_account_export(const CryptoAccount& account) {
  auto bytes = encode_cbor_value(account_to_cbor_value(account));
  if (!bytes) return std::unexpected(bytes.error());
  return DecodedUr{"crypto-account", std::move(*bytes)};
}

}  // namespace vk::walletlink
