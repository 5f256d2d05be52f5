#include <gtest/gtest.h>

#include "vk/walletlink/registry.hpp"
#include "walletlink_test_support.hpp"

namespace vk::walletlink {
namespace {

using test::hex;
using test::unhex;
using V = CborValue;

const nlohmann::json& examples() {
  static const nlohmann::json j = test::load_vectors("registry_examples.json");
  return j;
}

V u(std::uint64_t n) { return V::unsigned_int(n); }
V map(std::vector<std::pair<V, V>> e) { return V::map(std::move(e)); }
V bytes(std::size_t n, std::uint8_t first) {
  Bytes b(n, 0x11);
  if (n) b[0] = first;
  return V::byte_string(b);
}
V key33() { return bytes(33, 0x03); }
V keypath(std::vector<V> components, std::optional<std::uint64_t> sfp = std::nullopt) {
  std::vector<std::pair<V, V>> e{{u(1), V::array(std::move(components))}};
  if (sfp) e.emplace_back(u(2), u(*sfp));
  return V::tagged(304, map(std::move(e)));
}

std::string display_of(const Result<CryptoHdKey>& r) { return r ? "ok" : r.error().display(); }

TEST(CborItem, DecodeAndMapRules) {
  auto empty = decode_cbor_item({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(command_error_text(empty.error()), "Wallet link error: invalid CBOR structure: malformed CBOR");
  EXPECT_EQ(decode_cbor_item(unhex("0102")).error().display(),
            "invalid CBOR structure: trailing bytes after item");
  EXPECT_EQ(decode_cbor_item(unhex("01"))->number, 1u);
  EXPECT_EQ(decode_cbor_item(unhex("62c328")).error().display(), "invalid CBOR structure: malformed CBOR");

  struct Case {
    const char* hex;
    const char* display;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a201000100", "invalid CBOR structure: duplicate map key"},
      {"a1616100", "invalid CBOR structure: D"},
      {"a12000", "invalid CBOR structure: D"},
      {"8100", "invalid CBOR structure: D"},
      {"a0", nullptr},
      {"a3616100010001 00", nullptr},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    std::erase(h, ' ');
    auto item = decode_cbor_item(unhex(h));
    ASSERT_TRUE(item.has_value()) << h;
    auto r = read_uint_keyed_map(*item, "D");
    if (std::string_view(c.hex) == "a3616100010001 00") {
      // text key first, then 1, then 1 again: the text key is reported, not the repeat
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "invalid CBOR structure: D");
    } else if (c.display) {
      ASSERT_FALSE(r.has_value()) << h;
      EXPECT_EQ(r.error().display(), c.display);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->empty());
    }
  }
  EXPECT_EQ(hex(*encode_cbor_value(map({{u(3), V::byte_string(Bytes{1})}}))), "a1034101");
}

TEST(Registry, PublishedHdKeyExamples) {
  // The master key of the first example is private: refused outright.
  auto master = parse_crypto_hdkey(*decode_cbor_item(unhex(examples()["hdkey_master_private"].get<std::string>())));
  ASSERT_FALSE(master.has_value());
  EXPECT_EQ(master.error().kind, WalletLinkErrorKind::PrivateKeyMaterial);
  EXPECT_EQ(master.error().display(), "payload contains private key material; rejected (invariant I1)");

  const auto published = unhex(examples()["hdkey_public_testnet"].get<std::string>());
  auto key = parse_crypto_hdkey(*decode_cbor_item(published));
  ASSERT_TRUE(key.has_value()) << key.error().display();
  EXPECT_EQ(key->parent_fingerprint, 0xe9181cf3u);
  EXPECT_EQ(key->use_info->network, 1);
  EXPECT_FALSE(key->use_info->coin_type.has_value());
  ASSERT_EQ(key->origin->components.size(), 5u);
  EXPECT_EQ(key->origin->components[0], PathComponent::plain(44, true));
  EXPECT_EQ(key->origin->components[4], PathComponent::plain(1, false));
  EXPECT_EQ(*encode_hdkey_cbor(*key), published);

  // Its single-part UR text carries the same bytes.
  auto parsed = parse_ur_text(examples()["hdkey_public_testnet_ur"].get<std::string>());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ur_type, "crypto-hdkey");
  EXPECT_EQ(parsed->payload, published);
}

TEST(Registry, PublishedAccountExample) {
  const auto published = unhex(examples()["account"].get<std::string>());
  auto item = decode_cbor_item(published);
  ASSERT_TRUE(item.has_value());
  // The value model keeps everything: written back it is the published bytes.
  EXPECT_EQ(*encode_cbor_value(*item), published);

  auto account = parse_crypto_account(*item);
  ASSERT_TRUE(account.has_value()) << account.error().display();
  EXPECT_EQ(account->master_fingerprint, 0x37b5eed4u);
  ASSERT_EQ(account->descriptors.size(), 7u);
  EXPECT_EQ(account->descriptors[0].scripts, std::vector{ScriptExpression::Pkh});
  EXPECT_EQ(account->descriptors[4].scripts,
            (std::vector{ScriptExpression::Sh, ScriptExpression::Wsh, ScriptExpression::Cosigner}));
  EXPECT_EQ(account->descriptors[6].scripts, std::vector{ScriptExpression::Tr});

  // The canonical account leaves out the crypto-output tags; with them put back around each
  // descriptor it is byte for byte the published export.
  V canonical = account_to_cbor_value(*account);
  for (auto& d : canonical.entries[1].second.items) d = V::tagged(308, std::move(d));
  EXPECT_EQ(hex(*encode_cbor_value(canonical)), hex(published));

  auto ur = parse_ur_text(examples()["account_ur"].get<std::string>());
  ASSERT_TRUE(ur.has_value());
  EXPECT_EQ(ur->payload, published);
}

TEST(Registry, HdKeyEntryTable) {
  struct Case {
    std::string name;
    V item;
    std::string display;
  };
  const Case cases[] = {
      {"is-private false", map({{u(2), V::boolean_value(false)}, {u(3), key33()}}), "ok"},
      {"is-private true", map({{u(2), V::boolean_value(true)}, {u(3), key33()}}),
       "payload contains private key material; rejected (invariant I1)"},
      {"is-master true", map({{u(1), V::boolean_value(true)}, {u(3), key33()}}),
       "payload contains private key material; rejected (invariant I1)"},
      {"is-master int", map({{u(1), u(0)}, {u(3), key33()}}), "invalid CBOR structure: is-master must be bool"},
      {"00 prefix", map({{u(3), bytes(33, 0x00)}}),
       "payload contains private key material; rejected (invariant I1)"},
      {"04 prefix", map({{u(3), bytes(33, 0x04)}}),
       "payload contains private key material; rejected (invariant I1)"},
      {"32 bytes", map({{u(3), bytes(32, 0x02)}}), "invalid registry item: key-data must be 33 bytes"},
      {"65 bytes", map({{u(3), bytes(65, 0x04)}}), "invalid registry item: key-data must be 33 bytes"},
      {"text key", map({{u(3), V::text_string("k")}}), "invalid CBOR structure: key-data must be bytes"},
      {"only name", map({{u(9), V::text_string("n")}}), "invalid registry item: hdkey requires key-data"},
      {"unknown first", map({{u(99), u(0)}, {u(3), bytes(32, 2)}}), "invalid CBOR structure: unknown hdkey map key"},
      {"length first", map({{u(3), bytes(32, 2)}, {u(99), u(0)}}), "invalid registry item: key-data must be 33 bytes"},
      {"chain 31", map({{u(3), key33()}, {u(4), bytes(31, 1)}}), "invalid registry item: chain-code must be 32 bytes"},
      {"coin untagged", map({{u(3), key33()}, {u(5), map({})}}),
       "invalid CBOR structure: expected #6.305 crypto-coin-info"},
      {"coin 60", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(1), u(60)}}))}}), "ok"},
      {"coin 2^31", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(1), u(1ULL << 31)}}))}}),
       "invalid registry item: coin type out of range"},
      {"coin 2^32", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(1), u(1ULL << 32)}}))}}),
       "invalid CBOR structure: coin type must be uint31"},
      {"coin -1", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(1), V::integer(-1)}}))}}),
       "invalid CBOR structure: coin type must be uint31"},
      {"network -1", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(2), V::integer(-1)}}))}}), "ok"},
      {"network -2^64", map({{u(3), key33()}, {u(5), V::tagged(305, map({{u(2), V::negative_from_raw(~0ULL)}}))}}),
       "invalid CBOR structure: network must be an integer"},
      {"parent 0", map({{u(3), key33()}, {u(8), u(0)}}), "invalid registry item: parent-fingerprint must be non-zero"},
      {"parent 2^32", map({{u(3), key33()}, {u(8), u(1ULL << 32)}}),
       "invalid CBOR structure: parent-fingerprint must be uint32"},
      {"note int", map({{u(3), key33()}, {u(10), u(1)}}), "invalid CBOR structure: note must be text"},
      {"duplicate", map({{u(3), key33()}, {u(3), key33()}}), "invalid CBOR structure: duplicate map key"},
      {"not a map", V::array({}), "invalid CBOR structure: hdkey must be a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_of(parse_crypto_hdkey(c.item)), c.display);
  }
}

TEST(Registry, KeyPathTable) {
  auto T = V::boolean_value(true);
  auto F = V::boolean_value(false);
  struct Case {
    std::string name;
    V item;
    std::string display;
  };
  const Case cases[] = {
      {"three hardened", keypath({u(44), T, u(60), T, u(0), T}), "ok"},
      {"wildcard", keypath({V::array({}), F}), "ok"},
      {"range", keypath({V::array({u(0), u(9)}), F}), "ok"},
      {"range reversed", keypath({V::array({u(9), u(0)}), F}), "invalid registry item: child index out of range"},
      {"range of three", keypath({V::array({u(0), u(1), u(2)}), F}), "invalid registry item: unsupported path component"},
      {"index 2^31", keypath({u(2147483648ULL), F}), "invalid registry item: child index out of range"},
      {"index 2^32", keypath({u(4294967296ULL), F}), "invalid CBOR structure: child-index"},
      {"negative index", keypath({V::integer(-1), F}), "invalid CBOR structure: child-index"},
      {"odd", keypath({u(44)}), "invalid CBOR structure: components must be (component, hardened) pairs"},
      {"hardened int", keypath({u(44), u(1)}), "invalid CBOR structure: is-hardened must be bool"},
      {"range low text", keypath({V::array({V::text_string("a"), u(1)}), F}), "invalid CBOR structure: range low"},
      {"range high neg", keypath({V::array({u(0), V::integer(-1)}), F}), "invalid CBOR structure: range high"},
      {"master path", keypath({}, 0x1234), "ok"},
      {"empty", keypath({}), "invalid registry item: empty keypath requires a source-fingerprint"},
      {"zero fingerprint", keypath({}, 0), "invalid registry item: source-fingerprint must be non-zero"},
      {"untagged", map({{u(1), V::array({})}}), "invalid CBOR structure: expected #6.304 crypto-keypath"},
      {"depth 256", V::tagged(304, map({{u(1), V::array({u(1), F})}, {u(3), u(256)}})),
       "invalid CBOR structure: depth must be uint8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_crypto_keypath(c.item);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.display);
  }
}

V hdkey_tagged() { return V::tagged(303, map({{u(3), key33()}})); }

TEST(Registry, DescriptorsAndAccounts) {
  struct Case {
    std::string name;
    V item;
    std::string display;
  };
  auto nest = [](std::vector<std::uint64_t> tags, V inner) {
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) inner = V::tagged(*it, std::move(inner));
    return inner;
  };
  const Case cases[] = {
      {"wpkh", nest({404}, hdkey_tagged()), "ok"},
      {"output wpkh", nest({308, 404}, hdkey_tagged()), "ok"},
      {"four scripts", nest({400, 401, 400, 404}, hdkey_tagged()), "ok"},
      {"five scripts", nest({400, 401, 400, 401, 404}, hdkey_tagged()),
       "invalid registry item: script expression nesting too deep"},
      {"bare key", hdkey_tagged(), "invalid registry item: output descriptor requires a script expression"},
      {"multi", nest({406}, hdkey_tagged()), "invalid registry item: unsupported script expression or key type"},
      {"other key", nest({404, 306}, map({})), "invalid registry item: unsupported script expression or key type"},
      {"map inside", nest({404}, map({})), "invalid CBOR structure: expected tagged script expression or crypto-hdkey"},
      {"not tagged", map({}), "invalid CBOR structure: expected tagged script expression or crypto-hdkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_output_descriptor(c.item);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.display);
  }
  auto two = parse_output_descriptor(nest({400, 404}, hdkey_tagged()));
  EXPECT_EQ(two->scripts, (std::vector{ScriptExpression::Sh, ScriptExpression::Wpkh}));

  auto descriptors = [&](std::size_t n) {
    std::vector<V> d(n, nest({404}, hdkey_tagged()));
    return V::array(std::move(d));
  };
  const Case accounts[] = {
      {"65 descriptors", map({{u(1), u(1)}, {u(2), descriptors(65)}}), "invalid registry item: too many output descriptors"},
      {"64 descriptors", map({{u(1), u(1)}, {u(2), descriptors(64)}}), "ok"},
      {"none", map({{u(1), u(1)}, {u(2), descriptors(0)}}), "invalid registry item: account requires 1..=64 output descriptors"},
      {"fingerprint 0", V::tagged(311, map({{u(1), u(0)}, {u(2), descriptors(1)}})), "ok"},
      {"no fingerprint", map({{u(2), descriptors(1)}}), "invalid registry item: account requires master-fingerprint"},
      {"no descriptors", map({{u(1), u(1)}}), "invalid registry item: account requires output-descriptors"},
      {"unknown key", map({{u(1), u(1)}, {u(3), u(0)}}), "invalid CBOR structure: unknown account map key"},
      {"two tags", V::tagged(311, V::tagged(311, map({}))), "invalid CBOR structure: account must be a map"},
  };
  for (const auto& c : accounts) {
    SCOPED_TRACE(c.name);
    auto r = parse_crypto_account(c.item);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.display);
  }
}

TEST(Registry, BytesUnwrapping) {
  const Bytes key_map = *encode_cbor_value(map({{u(3), key33()}}));
  const Bytes tagged = *encode_cbor_value(hdkey_tagged());
  auto wrap = [](const Bytes& b) { return *encode_cbor_value(V::byte_string(b)); };

  auto a = import_ur_bytes(wrap(tagged));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ur_type, "crypto-hdkey");
  EXPECT_EQ(a->message, key_map);
  EXPECT_TRUE(import_ur_bytes(wrap(wrap(key_map))).has_value());
  EXPECT_EQ(import_ur_bytes(wrap(wrap(wrap(key_map)))).error().display(),
            "invalid CBOR structure: ur:bytes nesting deeper than allowed");
  EXPECT_EQ(import_ur_bytes(wrap(Bytes{0x01})).error().display(),
            "invalid CBOR structure: ur:bytes payload is not a crypto-hdkey or crypto-account export");
  EXPECT_EQ(import_ur_bytes(*encode_cbor_value(map({{u(1), V::boolean_value(true)}, {u(3), key33()}})))
                .error()
                .display(),
            "invalid CBOR structure: ur:bytes map is neither crypto-hdkey nor crypto-account");
  const Bytes account = *encode_cbor_value(map({{u(1), u(7)}, {u(2), V::array({V::tagged(404, hdkey_tagged())})}}));
  auto acc = import_ur_bytes(wrap(account));
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ(acc->ur_type, "crypto-account");
  EXPECT_EQ(acc->message, account);
}

TEST(Registry, CanonicalWritingIgnoresTheWalletsEncoding) {
  // Entries 10, 9, 3 with a false is-private and an indefinite key: written as 3, 9, 10.
  const V wallet = map({{u(10), V::text_string("note")},
                        {u(9), V::text_string("name")},
                        {u(2), V::boolean_value(false)},
                        {u(3), key33()}});
  auto key = parse_crypto_hdkey(wallet);
  ASSERT_TRUE(key.has_value());
  const Bytes once = *encode_hdkey_cbor(*key);
  const V written = *decode_cbor_item(once);
  ASSERT_EQ(written.entries.size(), 3u);
  EXPECT_EQ(written.entries[0].first.number, 3u);
  EXPECT_EQ(written.entries[1].first.number, 9u);
  EXPECT_EQ(written.entries[2].first.number, 10u);
  EXPECT_EQ(*encode_hdkey_cbor(*parse_crypto_hdkey(written)), once);

  // The same key with long heads and an indefinite map reads back to the same bytes.
  Bytes odd = {0xbf, 0x18, 0x03, 0x58, 0x21};
  odd.push_back(0x03);
  odd.insert(odd.end(), 32, 0x11);
  odd.insert(odd.end(), {0x09, 0x64, 'n', 'a', 'm', 'e', 0x0a, 0x64, 'n', 'o', 't', 'e', 0xff});
  EXPECT_EQ(*encode_hdkey_cbor(*parse_crypto_hdkey(*decode_cbor_item(odd))), once);
}

}  // namespace
}  // namespace vk::walletlink
