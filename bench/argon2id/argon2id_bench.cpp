// Argon2id at 8 passes and 4 lanes: our argon2id_derive, each of its block-compression variants,
// libargon2 through its C interface, and Debian's `argon2` command, timed in one run. The
// argument is the memory in MiB; run.sh picks the sizes and prints our time over the command's.
// Beside them:
//   BM_InCache: each variant over the same number of blocks as 1 GiB x 8 passes, on a memory
//     that stays in the caches (the argument, in MiB; the passes grow as it shrinks): the fill's
//     own floor, without the waits for main memory;
//   BM_PinCalibration: the PIN's pass-count calibration (256 MiB, 4 lanes, aimed at 8 s) run with
//     one variant; the counter `passes` is the count it answers, `last_passes` and `last_ms` the
//     last derivation it timed.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/ark_backend.hpp"

namespace {

constexpr std::uint32_t kPasses = 8;
constexpr std::uint32_t kLanes = 4;
const std::string kPassword = "correct horse battery";
const std::string kSalt = "0123456789abcdef";

std::uint32_t memory_kib(const benchmark::State& state) {
  return static_cast<std::uint32_t>(state.range(0)) * 1024;
}

void BM_Ours(benchmark::State& state) {
  const vk::crypto::Argon2idParams params{32, memory_kib(state), kPasses, kLanes};
  for (auto _ : state) {
    auto key = vk::crypto::argon2id_derive(vk::crypto::as_bytes(kPassword),
                                           vk::crypto::as_bytes(kSalt), params);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}

namespace a2 = vk::crypto::argon2;

bool derive_with(a2::Fill fill, std::uint32_t memory, std::uint32_t passes) {
  const a2::Inputs in{.password = vk::crypto::as_bytes(kPassword),
                      .salt = vk::crypto::as_bytes(kSalt),
                      .memory_kib = memory,
                      .passes = passes,
                      .lanes = kLanes};
  const unsigned threads = std::min(kLanes, std::max(1u, std::thread::hardware_concurrency()));
  std::uint8_t tag[32];
  const bool done = a2::derive(in, tag, {.fill = fill, .max_threads = threads}).has_value();
  benchmark::DoNotOptimize(tag);
  return done;
}

void BM_Variant(benchmark::State& state, a2::Fill fill) {
  if (!a2::fill_supported(fill)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  for (auto _ : state) {
    if (!derive_with(fill, memory_kib(state), kPasses)) state.SkipWithError("derivation failed");
  }
}

// As many blocks as 1 GiB x 8 passes, over a memory of the argument's size.
void BM_InCache(benchmark::State& state, a2::Fill fill) {
  if (!a2::fill_supported(fill)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const auto passes = static_cast<std::uint32_t>(1024 * kPasses / state.range(0));
  for (auto _ : state) {
    if (!derive_with(fill, memory_kib(state), passes)) state.SkipWithError("derivation failed");
  }
}

void BM_PinCalibration(benchmark::State& state, a2::Fill fill) {
  if (!a2::fill_supported(fill)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  constexpr std::uint32_t kPinMemoryKib = 262144;
  std::uint32_t passes = 0;
  std::uint64_t last_ms = 0;
  std::uint32_t last_count = 0;
  for (auto _ : state) {
    passes = vk::hardware::calibrate_pin_iterations(
        [&](std::uint32_t count) -> std::optional<std::uint64_t> {
          const auto start = std::chrono::steady_clock::now();
          if (!derive_with(fill, kPinMemoryKib, count)) return std::nullopt;
          last_count = count;
          last_ms =
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
          return last_ms;
        });
  }
  state.counters["passes"] = passes;
  // The last derivation it timed: how long a PIN unlock at that count waits.
  state.counters["last_passes"] = last_count;
  state.counters["last_ms"] = static_cast<double>(last_ms);
}

void BM_Libargon2(benchmark::State& state) {
  std::uint8_t tag[32];
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = tag;
    ctx.outlen = sizeof tag;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kPassword.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(kPassword.size());
    ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kSalt.data()));
    ctx.saltlen = static_cast<std::uint32_t>(kSalt.size());
    ctx.t_cost = kPasses;
    ctx.m_cost = memory_kib(state);
    ctx.lanes = kLanes;
    ctx.threads = kLanes;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("libargon2 failed");
    benchmark::DoNotOptimize(tag);
  }
}

void BM_Argon2Command(benchmark::State& state) {
  // -k is in KiB, -p lanes and threads.
  const std::string command = "printf '" + kPassword + "' | argon2 " + kSalt + " -id -t " +
                              std::to_string(kPasses) + " -k " + std::to_string(memory_kib(state)) +
                              " -p " + std::to_string(kLanes) + " -l 32 -r >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("argon2 command failed");
  }
}

// One derivation per repetition, three repetitions, the median kept (run.sh reads it).
void configure(benchmark::internal::Benchmark* b) {
  b->ArgName("MiB")->Arg(256)->Arg(1024)->Arg(2048);
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

BENCHMARK(BM_Ours)->Apply(configure);
BENCHMARK(BM_Libargon2)->Apply(configure);
BENCHMARK(BM_Argon2Command)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, portable, a2::Fill::portable)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, sse2, a2::Fill::sse2)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, avx2, a2::Fill::avx2)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, avx512, a2::Fill::avx512)->Apply(configure);

// 2 to 16 MiB: every size fits the last-level cache; the smaller ones pay a barrier every 128 to
// 512 blocks and the larger ones spill out of the cores' own caches.
void configure_in_cache(benchmark::internal::Benchmark* b) {
  b->ArgName("MiB")->Arg(2)->Arg(4)->Arg(8)->Arg(16);
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}
BENCHMARK_CAPTURE(BM_InCache, avx2, a2::Fill::avx2)->Apply(configure_in_cache);
BENCHMARK_CAPTURE(BM_InCache, avx512, a2::Fill::avx512)->Apply(configure_in_cache);

// Each calibration times three derivations (8 passes and two larger counts), so once each.
void configure_calibration(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_PinCalibration, avx2, a2::Fill::avx2)->Apply(configure_calibration);
BENCHMARK_CAPTURE(BM_PinCalibration, avx512, a2::Fill::avx512)->Apply(configure_calibration);

}  // namespace

BENCHMARK_MAIN();
