// extract_url_host + registrable_domain over 100,000 web addresses generated with a fixed seed
// from the list's own rules (labels in front, ports, paths, upper case, some international names),
// against libpsl's psl_registrable_domain on the same hosts with the same list file; and parsing
// the embedded list against psl_load_file. After the Google Benchmark runs, the program prints
// both ratios from best-of-seven timings.
#include <benchmark/benchmark.h>
#include <libpsl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vk/bridge/matching.hpp"

namespace {

constexpr std::size_t kAddresses = 100000;

struct Corpus {
  std::vector<std::string> addresses;
  std::vector<std::string> hosts;  // extract_url_host of each address, for libpsl
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const auto rules = vk::bridge::load_public_suffix_set();
    std::vector<std::string> plain(rules.rules.begin(), rules.rules.end());
    std::vector<std::string> wildcard(rules.wildcard_rules.begin(), rules.wildcard_rules.end());
    std::vector<std::string> exception(rules.exception_rules.begin(), rules.exception_rules.end());
    std::sort(plain.begin(), plain.end());
    std::sort(wildcard.begin(), wildcard.end());
    std::sort(exception.begin(), exception.end());
    std::mt19937_64 rng(20260919);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const char* labels[] = {"shop",    "mail", "login",    "api",    "cdn",    "example",
                            "my-site", "a1",   "accounts", "secure", "static", "news"};
    const char* idn[] = {"m\u00FCnchen", "\u043F\u0440\u0438\u043C\u0435\u0440", "\u4F8B\u3048",
                         "b\u00FCcher"};
    while (out.addresses.size() < kAddresses) {
      std::string suffix;
      const std::size_t kind = pick(100);
      if (kind < 90) {
        suffix = plain[pick(plain.size())];
      } else if (kind < 98) {
        suffix =
            std::string(labels[pick(std::size(labels))]) + "." + wildcard[pick(wildcard.size())];
      } else {
        suffix = exception[pick(exception.size())];
      }
      std::string host = suffix;
      const std::size_t front = 1 + pick(3);
      for (std::size_t i = 0; i < front; ++i) {
        std::string label =
            pick(20) == 0 ? idn[pick(std::size(idn))] : labels[pick(std::size(labels))];
        label.push_back('.');
        host.insert(0, label);
      }
      if (pick(4) == 0) host.insert(0, std::string_view("www."));
      if (pick(5) == 0) {
        for (char& ch : host) {
          if (ch >= 'a' && ch <= 'z' && pick(3) == 0) ch = static_cast<char>(ch - 0x20);
        }
      }
      std::string address = pick(3) == 0 ? std::string() : std::string("https://");
      address += host;
      if (pick(4) == 0) {
        address += ':';
        address += std::to_string(1024 + pick(60000));
      }
      if (pick(2) == 0) {
        address += "/path/";
        address += std::to_string(pick(1000));
        address += "?q=";
        address += std::to_string(pick(99));
      }
      auto extracted = vk::bridge::extract_url_host(address);
      if (!extracted) continue;
      out.addresses.push_back(std::move(address));
      out.hosts.push_back(std::move(*extracted));
    }
    return out;
  }();
  return c;
}

psl_ctx_t* libpsl() {
  static psl_ctx_t* ctx = psl_load_file(VK_PSL_FILE);
  return ctx;
}

std::size_t run_ours() {
  std::size_t total = 0;
  for (const auto& address : corpus().addresses) {
    const auto host = vk::bridge::extract_url_host(address);
    if (host) total += vk::bridge::registrable_domain(*host).size();
  }
  return total;
}

std::size_t run_libpsl() {
  std::size_t total = 0;
  for (const auto& host : corpus().hosts) {
    const char* d = psl_registrable_domain(libpsl(), host.c_str());
    if (d != nullptr) total += std::char_traits<char>::length(d);
  }
  return total;
}

std::size_t load_ours() {
  return vk::bridge::load_public_suffix_set().rules.size();
}

std::size_t load_libpsl() {
  psl_ctx_t* ctx = psl_load_file(VK_PSL_FILE);
  const std::size_t n = static_cast<std::size_t>(psl_suffix_count(ctx));
  psl_free(ctx);
  return n;
}

void BM_HostAndRegistrableDomain(benchmark::State& state) {
  corpus();
  (void)vk::bridge::registrable_domain("warm.up");
  for (auto _ : state) benchmark::DoNotOptimize(run_ours());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAddresses));
}
BENCHMARK(BM_HostAndRegistrableDomain)->Unit(benchmark::kMillisecond);

void BM_LibpslRegistrableDomain(benchmark::State& state) {
  corpus();
  libpsl();
  for (auto _ : state) benchmark::DoNotOptimize(run_libpsl());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAddresses));
}
BENCHMARK(BM_LibpslRegistrableDomain)->Unit(benchmark::kMillisecond);

void BM_ParseEmbeddedList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_ours());
}
BENCHMARK(BM_ParseEmbeddedList)->Unit(benchmark::kMillisecond);

void BM_LibpslLoadFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_libpsl());
}
BENCHMARK(BM_LibpslLoadFile)->Unit(benchmark::kMillisecond);

template <typename F>
double best_of_seven(F f) {
  double best = 1e300;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = best_of_seven(run_ours);
  const double theirs = best_of_seven(run_libpsl);
  const double load = best_of_seven(load_ours);
  const double psl_load = best_of_seven(load_libpsl);
  std::printf(
      "host + registrable domain: %.2f ms, libpsl %.2f ms, ratio %.2f (target at most 1.5)\n", ours,
      theirs, ours / theirs);
  std::printf("list parsing: %.2f ms, libpsl load %.2f ms, ratio %.2f (target at most 2)\n", load,
              psl_load, load / psl_load);
  return 0;
}
