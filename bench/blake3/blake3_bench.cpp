// BLAKE3 throughput on 64 MiB through the toolkit, against Debian's b3sum on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "vk/crypto/crypto.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;
const char* kPath = "/tmp/vk-bench-blake3.bin";

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kSize);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::ofstream(kPath, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    return d;
  }();
  return data;
}

void BM_Toolkit(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vk::crypto::blake3_hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// b3sum reads the file (from the page cache after the first run); single-threaded like ours.
void BM_B3sum(benchmark::State& state) {
  input();
  for (auto _ : state) {
    if (std::system("b3sum --num-threads 1 /tmp/vk-bench-blake3.bin >/dev/null") != 0)
      state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Toolkit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B3sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
