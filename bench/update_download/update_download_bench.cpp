// A 256 MiB update artifact from the loopback download host (the stand-in maker server) through
// the real helper into the download file, hashed and counted on the way, next to curl fetching
// the same artifact from the same host followed by b3sum of the file. Target: the helper path
// within 1.5 times curl + b3sum (the ratio is printed after both ran).
//
//   bench_update_download [--benchmark_repetitions=N ...]   (needs node, curl and b3sum on PATH)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "update/update_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/build_info.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kArtifactSize = 268'435'456;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

struct Setup {
  fs::path dir;
  pid_t pid = -1;
  int stdin_fd = -1;
  json info;
  std::string hash_hex;
  std::unique_ptr<vk::app::NetHelperProcessClient> client;

  Setup() {
    char tmpl[] = "/tmp/vk-bench-update-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    // The artifact: random bytes on disk.
    {
      std::ofstream out(dir / "artifact", std::ios::binary);
      std::mt19937_64 random(7);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::uint64_t written = 0; written < kArtifactSize; written += block.size() * 8) {
        for (auto& v : block) v = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
      }
    }
    hash_hex = run_output("b3sum --no-names '" + (dir / "artifact").string() + "'");
    hash_hex.resize(64);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VK_SOURCE_DIR) + "/tests/standin-maker/server.mjs";
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("node", "node", script.c_str(), "--state", (dir / "state").c_str(), "--config-dir",
             (dir / "config" / "vornakite-test").c_str(), "--exit-with-stdin",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    info = json::parse(line);
    const int control = info["control_port"];
    const json offer{{"artifact_file", (dir / "artifact").string()}, {"artifact_hash_hex", hash_hex}};
    run_output("curl -s -X POST --data-binary '" + offer.dump() + "' http://127.0.0.1:" +
               std::to_string(control) + "/update");

    const fs::path helper = dir / "vornakite-net-helper";
    fs::copy_file(VK_NET_HELPER, helper);
    chmod(helper.c_str(), 0700);
    std::ifstream hin(helper, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(hin)), {});
    const auto digest = vk::app::helper_digest(bytes);
    vk::app::NetHelperClientOptions options;
    options.build_id = std::string(vk::build::kBuildId);
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : digest) {
      options.pinned_digest_hex += kHex[b >> 4];
      options.pinned_digest_hex += kHex[b & 15];
    }
    auto started = vk::app::NetHelperProcessClient::start(helper.string(), options);
    if (!started) throw std::runtime_error("helper: " + started.error());
    client = std::move(*started);
  }
  ~Setup() {
    client.reset();
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Setup* g_setup = nullptr;
// Mean wall time per run of each side.
double g_helper_seconds = 0;
double g_curl_seconds = 0;
int g_helper_runs = 0;
int g_curl_runs = 0;

void BM_HelperDownload(benchmark::State& state) {
  const std::string target = (g_setup->dir / "download").string();
  for (auto _ : state) {
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = vk::app::download_update_stream(
        *g_setup->client,
        vk::walletnet::Request{vk::walletnet::Action::DownloadUpdateCdn,
                               vk::walletnet::DownloadUpdateFromCdnRequest{g_setup->hash_hex,
                                                                           kArtifactSize}},
        target, kArtifactSize);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!outcome || outcome->digest_hex != g_setup->hash_hex) {
      state.SkipWithError(outcome ? "digest differs" : outcome.error().c_str());
      return;
    }
    g_helper_seconds += took.count();
    ++g_helper_runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactSize));
}

void BM_CurlThenB3sum(benchmark::State& state) {
  const int port = g_setup->info["api_port"];
  const std::string host = g_setup->info["download_host"];
  const std::string target = (g_setup->dir / "curl-download").string();
  const std::string command = "curl -sf --cacert '" + g_setup->info["ca_file"].get<std::string>() +
                              "' --connect-to " + host + ":443:127.0.0.1:" + std::to_string(port) +
                              " -o '" + target + "' https://" + host + "/updates/" +
                              g_setup->hash_hex + " && b3sum --no-names '" + target + "'";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string digest = run_output(command);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (digest.substr(0, 64) != g_setup->hash_hex) {
      state.SkipWithError("curl digest differs");
      return;
    }
    g_curl_seconds += took.count();
    ++g_curl_runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactSize));
}

BENCHMARK(BM_HelperDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlThenB3sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The launcher must be forked while this process has one thread.
  if (!vk::app::launcher::start()) return 2;
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  if (g_curl_runs > 0 && g_helper_runs > 0) {
    std::printf("helper / (curl + b3sum) = %.2f (target <= 1.5)\n",
                (g_helper_seconds / g_helper_runs) / (g_curl_seconds / g_curl_runs));
  }
  benchmark::Shutdown();
  return 0;
}
