// Argon2id at the master-password cost (1 GiB, 8 passes, 4 lanes) through the toolkit's wrapper,
// and the same derivation through Debian's `argon2` command, timed in one run. The wrapper must
// not be slower than the command; run.sh prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "vk/crypto/crypto.hpp"

namespace {

constexpr std::uint32_t kMemoryKib = 1u << 20;
constexpr std::uint32_t kPasses = 8;
constexpr std::uint32_t kLanes = 4;

void BM_Wrapper(benchmark::State& state) {
  const vk::crypto::Argon2idParams params{32, kMemoryKib, kPasses, kLanes};
  for (auto _ : state) {
    auto key = vk::crypto::argon2id_derive(vk::crypto::as_bytes("correct horse battery"),
                                           vk::crypto::as_bytes("0123456789abcdef"), params);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}

void BM_Argon2Command(benchmark::State& state) {
  for (auto _ : state) {
    // -k is in KiB, -p lanes and threads, as the wrapper uses.
    const int rc = std::system(
        "printf 'correct horse battery' | argon2 0123456789abcdef -id -t 8 -k 1048576 -p 4 -l 32 -r "
        ">/dev/null");
    if (rc != 0) state.SkipWithError("argon2 command failed");
  }
}

BENCHMARK(BM_Wrapper)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Argon2Command)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
