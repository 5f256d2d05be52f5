// The wallet balance query against three loopback JSON-RPC stand-ins that answer after 50 ms,
// ten addresses, next to curl --parallel sending the same 33 requests to the same stand-ins.
// The balance requests carry the agreed height, so curl sends them as the query does: the three
// height requests together, then the thirty balance requests together. Target: the query within
// 1.3 times curl's wall time (the calls of a phase overlap instead of queueing).
//
//   bench_quorum [--benchmark_repetitions=N ...]      (needs node and curl on PATH)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk/net_helper/balance_quorum.hpp"

namespace fs = std::filesystem;
using namespace vk::net_helper;

namespace {

constexpr int kDelayMs = 50;

struct Standins {
  fs::path dir;
  pid_t pid = -1;
  int stdin_fd = -1;
  std::vector<std::string> urls;
  std::string ca_file;

  Standins() {
    char tmpl[] = "/tmp/vk-bench-quorum-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "config.json")
        << R"({"endpoints":[{"delay_ms":50},{"delay_ms":50},{"delay_ms":50}]})";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VK_SOURCE_DIR) + "/tests/standin-maker/rpc_server.mjs";
    const std::string config = (dir / "config.json").string();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("node", "node", script.c_str(), "--dir", dir.c_str(), "--config", config.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // {"ready":true,"ports":[a,b,c],"ca_file":"..."}
    const auto ports_at = line.find('[');
    const auto ports_end = line.find(']');
    if (ports_at == std::string::npos) throw std::runtime_error("the RPC stand-in did not start");
    std::string ports = line.substr(ports_at + 1, ports_end - ports_at - 1);
    for (std::size_t at = 0; at <= ports.size();) {
      const auto comma = ports.find(',', at);
      urls.push_back("https://127.0.0.1:" + ports.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    const auto ca_key = line.find("\"ca_file\":\"") + 11;
    ca_file = line.substr(ca_key, line.find('"', ca_key) - ca_key);
  }
  ~Standins() {
    close(stdin_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

Standins& standins() {
  static Standins s;
  return s;
}

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02d", i);
    out.push_back("0x" + std::string(38, 'a') + tail);
  }
  return out;
}

double quorum_seconds = 0;
double curl_seconds = 0;

void BM_Quorum(benchmark::State& state) {
  auto& s = standins();
  QuorumSettings settings;
  settings.chains = {{1, s.urls}};
  settings.ca_file = s.ca_file;
  ChainStateTable table;
  const vk::walletnet::WalletBalancesRequest request{1, addresses()};
  // The helper keeps its clients: chain checks and connections belong to the first request.
  if (!wallet_balances_quorum(table, request, settings)) state.SkipWithError("query failed");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = wallet_balances_quorum(table, request, settings);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || !(*r)[0].confirmed) state.SkipWithError("no confirmed balance");
  }
  quorum_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Quorum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int run_curl(const std::vector<std::string>& bodies, const std::vector<std::string>& urls) {
  // Options after --next start afresh: each transfer carries its own.
  std::string command = "curl --silent --parallel --parallel-immediate --parallel-max 64";
  const std::string each = " --silent --show-error --fail --cacert '" + standins().ca_file + "'";
  bool first = true;
  for (const auto& body : bodies) {
    for (const auto& url : urls) {
      if (!first) command += " --next";
      first = false;
      command +=
          each + " -o /dev/null -H 'Content-Type: application/json' --data '" + body + "' " + url;
    }
  }
  command += " > /dev/null 2>&1";  // the exit status tells a failure
  return std::system(command.c_str());
}

void BM_CurlParallel(benchmark::State& state) {
  auto& s = standins();
  const std::vector<std::string> heights = {
      R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})"};
  std::vector<std::string> balances;
  int id = 2;
  for (const auto& a : addresses()) {
    balances.push_back(R"({"id":)" + std::to_string(id++) +
                       R"(,"jsonrpc":"2.0","method":"eth_getBalance","params":[")" + a +
                       R"(","0x64"]})");
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (run_curl(heights, s.urls) != 0 || run_curl(balances, s.urls) != 0)
      state.SkipWithError("curl failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  curl_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (quorum_seconds > 0 && curl_seconds > 0) {
    const double ratio = quorum_seconds / curl_seconds;
    std::printf("quorum %.1f ms, curl --parallel %.1f ms, ratio %.2f (target at most 1.30): %s\n",
                quorum_seconds * 1e3, curl_seconds * 1e3, ratio, ratio <= 1.3 ? "met" : "MISSED");
    return ratio <= 1.3 ? 0 : 2;
  }
  return 0;
}
