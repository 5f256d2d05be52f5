// The address work of the wallet pages: one page of 50 receiving addresses of an account, and
// the summaries of 64 stored accounts (each read back from its stored bytes, rebuilt and given
// its first address). The accounts are the 64 children of the master key of the second BIP-32
// test vector, so the Node anchor (node/anchor.mjs) derives exactly the same keys.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vk/walletlink/watch/xpub.hpp"

using namespace vk::walletlink;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> unhex(const std::string& h) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return a;
}

// The parent key of the fourth non-hardened step in the committed BIP-32 vectors (vector 2's
// master key), read without a JSON library: its two hex fields follow "parent".
ExtendedPublicKey master_key() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/bip32_public_steps.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::size_t at = text.find("xpub661MyMwAqRbcFW31");
  at = text.rfind("\"parent\"", at);
  auto field = [&](const char* name) {
    const auto k = text.find(std::string("\"") + name + "\": \"", at);
    const auto start = text.find('"', text.find(':', k)) + 1;
    return text.substr(start, text.find('"', start) - start);
  };
  ExtendedPublicKey k;
  k.chain_code = unhex<32>(field("chain_code"));
  k.public_key = *decode_curve_point(unhex<33>(field("key")));
  return k;
}

std::vector<Bytes> stored_accounts() {
  const auto master = master_key();
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto child = *derive_child_public_key(master, i);
    CryptoHdKey key;
    key.key_data = child.public_key.compressed;
    key.chain_code = child.chain_code;
    key.use_info = CryptoCoinInfo{60, std::nullopt};
    key.parent_fingerprint = child.parent_fingerprint;
    out.push_back(*encode_hdkey_cbor(key));
  }
  return out;
}

void BM_AddressPage(benchmark::State& state) {
  const auto stored = stored_accounts();
  const auto account = *build_watch_account(*parse_crypto_hdkey(*decode_cbor_item(stored[0])), std::nullopt);
  for (auto _ : state) {
    std::string page;
    for (std::uint32_t i = 0; i < 50; ++i) write_eip55_address(*derive_watch_address(account, i), page);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AddressPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_AccountSummaries(benchmark::State& state) {
  const auto stored = stored_accounts();
  for (auto _ : state) {
    std::string firsts;
    for (const auto& bytes : stored) {
      const auto account = *build_watch_account(*parse_crypto_hdkey(*decode_cbor_item(bytes)), std::nullopt);
      write_eip55_address(*derive_watch_address(account, 0), firsts);
    }
    benchmark::DoNotOptimize(firsts);
  }
}
BENCHMARK(BM_AccountSummaries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
