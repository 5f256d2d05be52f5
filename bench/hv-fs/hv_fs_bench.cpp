// Timing helper of run.sh: writes <MiB> MiB into a file of a fresh v14 volume with
// write_vault_file_chunk in 1 MiB chunks plus one flush_container, then reads it back with
// read_vault_file in 1 MiB windows (the page cache holds the container by then).
//   bench_hv_fs <folder> <MiB>   prints "<write seconds> <read seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace hv = vk::hidden_vault;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* step, const hv::HiddenVaultError& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <MiB>\n", argv[0]);
    return 2;
  }
#if defined(VORNAKITE_TEST_HOOKS)
  hv::testing::CheapArgon2 cheap;  // the derivations are not what is measured
#endif
  const std::uint64_t mib = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t total = mib * hv::kMiB;
  const std::string path = (std::filesystem::path(argv[1]) / "hv-fs-bench.vhd").string();
  std::filesystem::remove(path);

  auto key = vk::crypto::generate_random_secret(32);
  if (!key) return 2;
  hv::ContainerCreateOptions o;
  o.path = path;
  o.size = total + total / 16 + 16 * hv::kMiB;
  o.v14 = true;
  o.with_outer_password("benchmark password").with_ark(std::move(*key));
  auto c = hv::create_container_v14(std::move(o));
  if (!c) fail("create", c.error());
  c->volume->info.capacity = c->placement->length;

  std::vector<std::uint8_t> chunk(hv::kMiB);
  if (vk::crypto::fill_os_random(chunk) != 0) return 2;
  if (auto r = hv::create_vault_file_entry(*c, "/big.bin", total); !r)
    fail("create file", r.error());

  const auto w0 = Clock::now();
  for (std::uint64_t at = 0; at < total; at += hv::kMiB) {
    if (auto r = hv::write_vault_file_chunk(*c, "/big.bin", at, chunk); !r)
      fail("write", r.error());
  }
  if (auto r = hv::flush_container(*c); !r) fail("flush", r.error());
  const double write_s = seconds_since(w0);

  const auto r0 = Clock::now();
  for (std::uint64_t at = 0; at < total; at += hv::kMiB) {
    auto got = hv::read_vault_file(*c, "/big.bin", at, hv::kMiB);
    if (!got) fail("read", got.error());
    if (got->size() != hv::kMiB) return 3;
  }
  const double read_s = seconds_since(r0);
  std::printf("%.6f %.6f\n", write_s, read_s);
  hv::drop_container(std::move(*c));
  std::filesystem::remove(path);
  return 0;
}
