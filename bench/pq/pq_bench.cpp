// Post-quantum key generation rate: ML-KEM-1024 and ML-DSA-87 from fixed seeds (the sampling and
// arithmetic cost, without the OS random source) and through the OS-seeded generators.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "vk/crypto/hydra.hpp"
#include "vk/crypto/mldsa.hpp"
#include "vk/crypto/mlkem.hpp"

namespace {

void BM_MlKem1024KeyGen(benchmark::State& state) {
  std::array<std::uint8_t, vk::crypto::kMlKem1024SeedSize> seed{};
  for (auto _ : state) {
    ++seed[0];
    auto pair = vk::crypto::ml_kem_1024_keygen_from_seed(seed);
    benchmark::DoNotOptimize(pair);
  }
  state.counters["keygen/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlKem1024KeyGen);

void BM_MlDsa87KeyGen(benchmark::State& state) {
  std::array<std::uint8_t, vk::crypto::kMlDsa87SeedSize> seed{};
  for (auto _ : state) {
    ++seed[0];
    auto pair = vk::crypto::ml_dsa_87_keygen_from_seed(seed);
    benchmark::DoNotOptimize(pair);
  }
  state.counters["keygen/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlDsa87KeyGen);

void BM_GenerateMlKem1024(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = vk::crypto::generate_ml_kem_1024();
    benchmark::DoNotOptimize(pair);
  }
  state.counters["keygen/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateMlKem1024);

void BM_GenerateMlDsa87(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = vk::crypto::generate_ml_dsa_87();
    benchmark::DoNotOptimize(pair);
  }
  state.counters["keygen/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateMlDsa87);

}  // namespace

BENCHMARK_MAIN();
