// Timing helper of run.sh: creates a legacy container of a given size (low Argon2id costs) and
// times v14 metadata commits against plain positional writes of the same length with three fsyncs.
//   bench_hv_create create <folder> <bytes>   prints the seconds of the creation
//   bench_hv_create commit <folder> <rounds>  prints "<commit> <same writes> <one write>" seconds
//                                             per round
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace hv = vk::hidden_vault;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

vk::memory::SecretBuffer random_key() {
  auto key = vk::crypto::generate_random_secret(32);
  if (!key) std::exit(2);
  return std::move(*key);
}

hv::ContainerCreateOptions options(const std::string& path, std::uint64_t size, bool v14) {
  hv::ContainerCreateOptions o;
  o.path = path;
  o.size = size;
  o.v14 = v14;
  o.custom_argon2 = vk::crypto::Argon2idParams{32, 1024, 1, 1};
  o.with_outer_password("benchmark password").with_ark(random_key());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s create|commit <folder> <bytes|rounds>\n", argv[0]);
    return 2;
  }
#if defined(VORNAKITE_TEST_HOOKS)
  // The fixed envelope-root cost is not what this measures.
  hv::testing::set_argon2_override(vk::crypto::Argon2idParams{32, 1024, 1, 1});
#endif
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  if (mode == "create") {
    const auto path = (folder / "hv-create-bench.zip").string();
    std::filesystem::remove(path);
    const auto start = Clock::now();
    auto created = hv::create_container_v14(options(path, n, false));
    const double t = seconds_since(start);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
    std::printf("%.6f\n", t);
    return 0;
  }
  if (mode == "commit") {
    const auto path = (folder / "hv-commit-bench.vhd").string();
    const auto plain_path = (folder / "hv-commit-plain.bin").string();
    std::filesystem::remove(path);
    auto created = hv::create_container_v14(options(path, 64 * hv::kMiB, true));
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
    hv::OpenContainer& c = *created;
    const std::uint64_t area = c.v14->layout.area_len;
    std::vector<std::uint8_t> bytes(area + 8192, 0x5a);
    const int fd = ::open(plain_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4 * hv::kMiB) != 0) return 1;
    for (std::uint64_t round = 0; round < n; ++round) {
      c.volume->info.used = round;
      c.dirty = true;
      auto start = Clock::now();
      if (!hv::commit_v14_metadata(c)) return 1;
      const double commit = seconds_since(start);
      start = Clock::now();
      // The same bytes in the commit's order: the area, then one header slot, then two, each
      // step followed by its fsync.
      const std::size_t lens[3] = {area, 4096, 8192};
      std::size_t at = 0;
      for (std::size_t len : lens) {
        if (::pwrite(fd, bytes.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len))
          return 1;
        if (::fsync(fd) != 0) return 1;
        at += len;
      }
      const double plain = seconds_since(start);
      // The literal baseline: one write of the area, then three fsyncs.
      start = Clock::now();
      if (::pwrite(fd, bytes.data(), area, 0) != static_cast<ssize_t>(area)) return 1;
      for (int sync = 0; sync < 3; ++sync) {
        if (::fsync(fd) != 0) return 1;
      }
      std::printf("%.6f %.6f %.6f\n", commit, plain, seconds_since(start));
    }
    ::close(fd);
    std::filesystem::remove(plain_path);
    std::filesystem::remove(path);
    return 0;
  }
  return 2;
}
