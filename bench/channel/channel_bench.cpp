// The program's cost of one call over the sealed page channel: the call's text opened and an
// answer of the same size sealed, for texts of 64 B to 4 KiB, and the greeting that agrees the
// keys once per page load. The page's side (ChaCha20-Poly1305 in script in the web process) is
// timed in the page itself: bench/channel/page-cost.sh prints its figures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sealed_channel.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"

namespace {

using vk::app::ChannelDirection;
using vk::app::SealedChannel;

// A page's greeting: the public half of a fresh P-256 key, and the page's key for its calls.
struct Page {
  std::string greeting;
  vk::memory::SecretBuffer calls_key;
};

Page make_page_and(std::optional<SealedChannel::Accepted>& accepted) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::array<std::uint8_t, 65> own{};
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", own.data(), own.size(), &size);
  Page page{vk::codec::base64_encode(own), {}};
  accepted = SealedChannel::accept(page.greeting);
  const auto theirs = vk::codec::base64_decode_strict(accepted->program_public_base64);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(from);
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", group, 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(theirs->data()),
                                        theirs->size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_derive_init(derive);
  EVP_PKEY_derive_set_peer(derive, peer);
  std::array<std::uint8_t, 32> shared{};
  std::size_t shared_size = shared.size();
  EVP_PKEY_derive(derive, shared.data(), &shared_size);
  std::vector<std::uint8_t> salt(own.begin(), own.end());
  salt.insert(salt.end(), theirs->begin(), theirs->end());
  page.calls_key = std::move(*vk::crypto::hkdf_sha256(
      shared, salt, vk::crypto::as_bytes("vornakite.page-channel.calls.v2"), 32));
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_CTX_free(from);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(key);
  return page;
}

std::string page_seal(const Page& page, std::uint64_t n, const std::string& text) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  auto sealed = vk::crypto::chacha20poly1305_seal_with_nonce(
      page.calls_key.bytes(), nonce, vk::crypto::as_bytes(text),
      vk::crypto::as_bytes("vornakite.page-channel.calls.v2"));
  return vk::codec::base64_encode(std::span<const std::uint8_t>(*sealed).subspan(12));
}

void BM_Greeting(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<SealedChannel::Accepted> accepted;
    Page page = make_page_and(accepted);
    benchmark::DoNotOptimize(accepted);
  }
}
BENCHMARK(BM_Greeting)->Unit(benchmark::kMicrosecond);

// One call: its text opened, an answer of the same size sealed.
void BM_OneCall(benchmark::State& state) {
  std::optional<SealedChannel::Accepted> accepted;
  Page page = make_page_and(accepted);
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  // The page's sealed calls, made beforehand in the order the program opens them.
  std::vector<std::string> calls;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (calls.empty()) {
      for (int i = 0; i < 4096; ++i) calls.push_back(page_seal(page, n++, text));
      std::reverse(calls.begin(), calls.end());
    }
    std::string call = std::move(calls.back());
    calls.pop_back();
    state.ResumeTiming();
    auto opened = accepted->channel.open_call(call);
    auto answer = accepted->channel.seal(ChannelDirection::Answers, *opened);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_OneCall)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
