#include <gtest/gtest.h>

#include "vk/walletlink/watch/xpub.hpp"
#include "walletlink_test_support.hpp"

namespace vk::walletlink {
namespace {

using test::hex;
using test::unhex;

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  std::array<std::uint8_t, N> a{};
  const auto b = unhex(h);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

TEST(Bip32, PublicStepsOfTheTestVectors) {
  const auto j = test::load_vectors("bip32_public_steps.json");
  for (const auto& s : j["steps"]) {
    SCOPED_TRACE(s["source"]["child_xpub"].get<std::string>());
    ExtendedPublicKey parent;
    parent.depth = s["parent"]["depth"].get<std::uint8_t>();
    parent.chain_code = arr<32>(s["parent"]["chain_code"].get<std::string>());
    parent.public_key = *decode_curve_point(arr<33>(s["parent"]["key"].get<std::string>()));
    auto child = derive_child_public_key(parent, s["index"].get<std::uint32_t>());
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->depth, s["child"]["depth"].get<int>());
    EXPECT_EQ(child->child_number, s["child"]["child_number"].get<std::uint32_t>());
    EXPECT_EQ(hex(child->chain_code), s["child"]["chain_code"].get<std::string>());
    EXPECT_EQ(hex(child->public_key.compressed), s["child"]["key"].get<std::string>());
    char fp[9];
    std::snprintf(fp, sizeof fp, "%08x", child->parent_fingerprint);
    EXPECT_EQ(fp, s["child"]["parent_fingerprint"].get<std::string>());
  }
}

const std::array<std::uint8_t, 33> kG = arr<33>("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

TEST(Bip32, TweakStep) {
  const CurvePoint g = *decode_curve_point(kG);
  // A zero tweak leaves the point as it is.
  auto same = detail::add_tweak_times_generator(g, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, g);
  // One: G + G = 2G.
  std::array<std::uint8_t, 32> one{};
  one[31] = 1;
  EXPECT_EQ(hex(detail::add_tweak_times_generator(g, one)->compressed),
            "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  // n and above are refused; n - 1 with G sums to infinity, refused the same way.
  auto n = arr<32>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  auto n_minus_1 = n;
  n_minus_1[31] = 0x40;
  std::array<std::uint8_t, 32> all_ones;
  all_ones.fill(0xff);
  for (const auto& t : {n, all_ones, n_minus_1}) {
    auto r = detail::add_tweak_times_generator(g, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "derivation produced an unusable child key; skip this index per BIP-32");
  }
}

TEST(Bip32, StepLimits) {
  ExtendedPublicKey k;
  k.public_key = *decode_curve_point(kG);
  EXPECT_EQ(derive_child_public_key(k, 0x80000000u).error().kind, WalletLinkErrorKind::HardenedFromPublicKey);
  k.depth = 255;
  EXPECT_EQ(derive_child_public_key(k, 0).error().display(), "derivation path too deep");
  k.depth = 254;
  EXPECT_EQ(derive_child_public_key(k, 0)->depth, 255);
}

TEST(Eip55, PublishedExamples) {
  const char* examples[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (const char* e : examples) {
    std::string lower(e + 2);
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    const auto a = arr<20>(lower);
    EXPECT_EQ(format_eip55_address(a), e);
    std::string buf = "to ";
    EXPECT_TRUE(write_eip55_address(a, buf));
    EXPECT_EQ(buf, std::string("to ") + e);
  }
}

TEST(Eip55, AddressOfAKnownKey) {
  // The key of secret 1 is G; its Ethereum address is well known.
  EXPECT_EQ(format_eip55_address(address_of_point(*decode_curve_point(kG))),
            "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
}

CryptoHdKey account_key() {
  CryptoHdKey k;
  k.key_data = kG;
  k.chain_code = arr<32>("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
  CryptoKeyPath origin;
  origin.components = {PathComponent::plain(44, true), PathComponent::plain(60, true),
                       PathComponent::plain(0, true)};
  origin.source_fingerprint = 0x12345678;
  k.origin = origin;
  return k;
}

TEST(WatchAccount, BuiltFromAnExport) {
  auto a = build_watch_account(account_key(), std::nullopt);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->coin_type, 60u);
  EXPECT_EQ(a->derivation_key->depth, 3);
  EXPECT_EQ(a->derivation_key->child_number, 0x80000000u);
  EXPECT_EQ(a->origin_path, "44'/60'/0'");
  EXPECT_EQ(a->master_fingerprint, 0x12345678u);
  EXPECT_EQ(build_watch_account(account_key(), 7u)->master_fingerprint, 7u);

  auto no_point = account_key();
  no_point.key_data = arr<33>("02ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(build_watch_account(no_point, std::nullopt).error().display(),
            "invalid secp256k1 public key: key-data is not a point on secp256k1");
}

TEST(WatchAccount, CoinTypeTable) {
  auto with_origin = [](std::vector<PathComponent> path, std::optional<CryptoCoinInfo> info = std::nullopt) {
    auto k = account_key();
    k.origin->components = std::move(path);
    k.use_info = info;
    return build_watch_account(k, std::nullopt)->coin_type;
  };
  auto h = [](std::uint32_t i) { return PathComponent::plain(i, true); };
  EXPECT_EQ(with_origin({h(84), h(0), h(0)}), 0u);
  EXPECT_EQ(with_origin({h(86), h(0), h(0)}), 0u);
  EXPECT_EQ(with_origin({h(44), h(60), h(0)}, CryptoCoinInfo{}), 0u);  // coin info without a type
  EXPECT_EQ(with_origin({h(44), h(0)}, CryptoCoinInfo{60, std::nullopt}), 60u);
  EXPECT_EQ(with_origin({PathComponent::plain(44, false), h(60), h(0)}), std::nullopt);
  EXPECT_EQ(with_origin({h(44), PathComponent::wildcard(true), h(0)}), std::nullopt);
  EXPECT_EQ(with_origin({h(99), h(60), h(0)}), std::nullopt);
  // Bitcoin multisig purposes name their coin too.
  EXPECT_EQ(with_origin({h(45)}), 0u);
  EXPECT_EQ(with_origin({h(48), h(0), h(0), h(2)}), 0u);
  EXPECT_EQ(with_origin({h(48), h(60), h(0), h(2)}), 60u);
  EXPECT_EQ(with_origin({h(48), PathComponent::plain(0, false)}), std::nullopt);
}

TEST(WatchAccount, OriginRules) {
  auto k = account_key();
  k.origin->components.push_back(PathComponent::wildcard(false));
  EXPECT_EQ(build_watch_account(k, std::nullopt).error().display(),
            "invalid registry item: origin path must be concrete (no wildcard/range)");
  k.chain_code.reset();
  auto no_chain = build_watch_account(k, std::nullopt);
  ASSERT_TRUE(no_chain.has_value());
  EXPECT_EQ(no_chain->origin_path, "44'/60'/0'/*");
  EXPECT_FALSE(no_chain->derivation_key.has_value());

  auto deep = account_key();
  deep.origin->components.assign(256, PathComponent::plain(1, false));
  EXPECT_EQ(build_watch_account(deep, std::nullopt).error().kind, WalletLinkErrorKind::PathTooDeep);
  deep.origin->depth = 9;
  EXPECT_EQ(build_watch_account(deep, std::nullopt)->derivation_key->depth, 9);

  auto ranges = account_key();
  ranges.origin->components = {PathComponent::range(1, 5, true), PathComponent::plain(3, false)};
  EXPECT_EQ(build_watch_account(ranges, std::nullopt)->origin_path, "1-5'/3");
  auto empty = account_key();
  empty.origin->components.clear();
  EXPECT_EQ(build_watch_account(empty, std::nullopt)->origin_path, "");
}

TEST(WatchAccount, AddressTemplates) {
  const auto base = *build_watch_account(account_key(), std::nullopt);
  auto with_children = [&](std::vector<PathComponent> t) {
    auto a = base;
    a.children = std::move(t);
    return a;
  };
  auto by_path = [&](std::vector<std::uint32_t> path) {
    ExtendedPublicKey k = *base.derivation_key;
    for (auto i : path) k = *derive_child_public_key(k, i);
    return address_of_point(k.public_key);
  };
  EXPECT_EQ(*derive_watch_address(base, 5), by_path({0, 5}));
  EXPECT_EQ(*derive_watch_address(with_children({PathComponent::plain(0, false), PathComponent::wildcard(false)}), 5),
            by_path({0, 5}));
  EXPECT_EQ(*derive_watch_address(with_children({PathComponent::wildcard(false), PathComponent::wildcard(false)}), 3),
            by_path({3, 3}));
  EXPECT_EQ(derive_watch_address(base, 0x80000000u).error().kind, WalletLinkErrorKind::HardenedFromPublicKey);

  const auto range = with_children({PathComponent::range(0, 9, false)});
  EXPECT_EQ(*derive_watch_address(range, 9), by_path({9}));
  EXPECT_EQ(derive_watch_address(range, 10).error().display(),
            "invalid registry item: address index outside the children range");
  const std::string count_error = "invalid registry item: children template must have 1..=8 components";
  EXPECT_EQ(derive_watch_address(with_children({}), 0).error().display(), count_error);
  EXPECT_EQ(derive_watch_address(with_children(std::vector(9, PathComponent::plain(0, true))), 0).error().display(),
            count_error);
  EXPECT_EQ(derive_watch_address(with_children({PathComponent::plain(1, true), PathComponent::range(5, 6, false)}), 0)
                .error()
                .kind,
            WalletLinkErrorKind::HardenedFromPublicKey);
  EXPECT_EQ(derive_watch_address(with_children({PathComponent::plain(0, false), PathComponent::plain(1, false)}), 0)
                .error()
                .display(),
            "invalid registry item: children template has no wildcard component");

  auto bitcoin = base;
  bitcoin.coin_type = 0;
  const std::string not_evm = "not an EVM account: export declares a non-Ethereum SLIP-44 coin type";
  EXPECT_EQ(derive_watch_address(bitcoin, 0).error().display(), not_evm);
  EXPECT_EQ(compute_key_address(bitcoin).error().display(), not_evm);
  auto unknown = base;
  unknown.coin_type.reset();
  EXPECT_TRUE(derive_watch_address(unknown, 0).has_value());

  auto no_chain = base;
  no_chain.derivation_key.reset();
  EXPECT_EQ(derive_watch_address(no_chain, 0).error().display(),
            "hd key has no chain code; child derivation unavailable");
  EXPECT_EQ(format_eip55_address(*compute_key_address(no_chain)), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
}

}  // namespace
}  // namespace vk::walletlink
