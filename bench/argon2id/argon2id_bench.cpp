// Argon2id at 8 passes and 4 lanes: our argon2id_derive, each of its block-compression variants,
// libargon2 through its C interface, and Debian's `argon2` command, timed in one run. The
// argument is the memory in MiB; run.sh picks the sizes and prints our time over the command's.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"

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

void BM_Variant(benchmark::State& state, vk::crypto::argon2::Fill fill) {
  namespace a2 = vk::crypto::argon2;
  if (!a2::fill_supported(fill)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const a2::Inputs in{.password = vk::crypto::as_bytes(kPassword),
                      .salt = vk::crypto::as_bytes(kSalt),
                      .memory_kib = memory_kib(state),
                      .passes = kPasses,
                      .lanes = kLanes};
  const unsigned threads = std::min(kLanes, std::max(1u, std::thread::hardware_concurrency()));
  std::uint8_t tag[32];
  for (auto _ : state) {
    if (!a2::derive(in, tag, {.fill = fill, .max_threads = threads}))
      state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(tag);
  }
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
BENCHMARK_CAPTURE(BM_Variant, portable, vk::crypto::argon2::Fill::portable)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, sse2, vk::crypto::argon2::Fill::sse2)->Apply(configure);
BENCHMARK_CAPTURE(BM_Variant, avx2, vk::crypto::argon2::Fill::avx2)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
