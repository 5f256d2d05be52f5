// add_to_hidden_vault through the dispatcher: a cached source file of <MiB> mebibytes added to an
// open v14 vault in <folder>. Prints the seconds of the add alone (set-up excluded).
// Usage: bench_hv_add <folder> <MiB>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../common/command_call.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace {

using vk::bench::call;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_hv_add <folder> <MiB>\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::uint64_t mib = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t bytes = mib * 1048576;
  // The key derivation is not what is measured.
  vk::hidden_vault::testing::set_argon2_override(vk::hidden_vault::testing::cheap_argon2());

  const std::vector<std::uint8_t> ark(32, 0x42);
  auto state = std::make_shared<vk::app::AppState>();
  (void)state->is_unlocked.with([](bool& v) { v = true; });
  vk::app::store_unlocked_ark(*state, vk::memory::copy_secret_from_slice(ark));

  const std::string container = folder + "/hv-add-bench.iso";
  {
    vk::hidden_vault::ContainerCreateOptions o;
    o.path = container;
    o.size = ((bytes + bytes / 16) / 1048576 + 32) * 1048576;
    o.v14 = true;
    o.with_outer_password("bench password").with_ark(vk::memory::copy_secret_from_slice(ark));
    auto created = vk::hidden_vault::create_container_v14(std::move(o));
    if (!created) {
      std::cerr << "create: " << created.error().message() << "\n";
      return 1;
    }
  }
  const std::string source = folder + "/hv-add-source.bin";
  {
    std::vector<char> block(1048576);
    std::uint32_t x = 1;
    for (auto& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  {
    // Read once, so the source comes from the page cache.
    std::ifstream in(source, std::ios::binary);
    std::vector<char> block(1048576);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  auto opened = call(state, "open_hidden_vault",
                     {{"request", {{"path", container}, {"password", "bench password"}}}});
  if (!opened.first) {
    std::cerr << "open: " << opened.second.dump() << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto added =
      call(state, "add_to_hidden_vault", {{"filePath", source}, {"vaultPath", "/bench.bin"}});
  const auto end = std::chrono::steady_clock::now();
  if (!added.first) {
    std::cerr << "add: " << added.second.dump() << "\n";
    return 1;
  }
  std::printf("%.6f\n", std::chrono::duration<double>(end - start).count());
  (void)call(state, "close_hidden_vault", nlohmann::json::object());
  std::remove(container.c_str());
  std::remove(source.c_str());
  return 0;
}
