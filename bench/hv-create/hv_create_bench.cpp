// Timing helper of run.sh: creates a legacy container of a given size (low Argon2id costs) and
// times v14 metadata commits against plain positional writes of the commit's own bytes with three
// fsyncs.
//   bench_hv_create create <folder> <bytes>   prints the seconds of the creation
//   bench_hv_create commit <folder> <rounds>  prints "<commit> <same writes> <one write>" seconds
//                                             per round, after a few untimed rounds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    const auto single_path = (folder / "hv-commit-single.bin").string();
    std::filesystem::remove(path);
    auto created = hv::create_container_v14(options(path, 64 * hv::kMiB, true));
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
    hv::OpenContainer& c = *created;
    const hv::V14Layout layout = c.v14->layout;
    const auto area = static_cast<std::size_t>(layout.area_len);
    // The plain writes go to copies of the container: files of the same size, laid out on the
    // disk the same way, written at the same places. Each writer has a file of its own, written
    // once a round like the container: a file written again within the clock tick of its last
    // write keeps its modification time, and its fsync then skips the journal commit.
    const auto copy_of_container = [&path](const std::string& copy) {
      std::error_code copied;
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                                 copied);
      if (copied) return -1;
      const int copy_fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
      if (copy_fd >= 0 && ::fsync(copy_fd) != 0) {
        ::close(copy_fd);
        return -1;
      }
      return copy_fd;
    };
    const int fd = copy_of_container(plain_path);
    const int single_fd = copy_of_container(single_path);
    if (fd < 0 || single_fd < 0) return 1;
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (reader < 0) return 1;
    std::vector<std::uint8_t> area_bytes(area);
    std::array<std::vector<std::uint8_t>, 3> slot_bytes;
    for (auto& slot : slot_bytes) slot.resize(hv::kHeaderSlotLen);
    const auto write_to = [](int to, const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
      return ::pwrite(to, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
             static_cast<ssize_t>(bytes.size());
    };
    const auto write_at = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
      return write_to(fd, bytes, at);
    };
    constexpr std::uint64_t kWarmUp = 3;
    for (std::uint64_t round = 0; round < kWarmUp + n; ++round) {
      c.volume->info.used = round;
      c.dirty = true;
      // The slots the commit writes before its second fsync: the stale ones, else the one the
      // new generation's parity picks.
      const std::uint64_t generation = c.v14->generation + 1;
      std::vector<int> first;
      std::vector<int> second;
      for (int i = 0; i < 3; ++i) {
        if (c.v14->stale[static_cast<std::size_t>(i)]) first.push_back(i);
      }
      if (first.empty()) first.push_back(generation % 2 == 0 ? 0 : 2);
      for (int i = 0; i < 3; ++i) {
        if (std::find(first.begin(), first.end(), i) == first.end()) second.push_back(i);
      }
      auto start = Clock::now();
      if (!hv::commit_v14_metadata(c)) return 1;
      const double commit = seconds_since(start);
      // The commit's own bytes, read back untimed.
      const std::uint64_t area_at = layout.area(generation);
      if (::pread(reader, area_bytes.data(), area, static_cast<off_t>(area_at)) !=
          static_cast<ssize_t>(area))
        return 1;
      for (int i = 0; i < 3; ++i) {
        auto& slot = slot_bytes[static_cast<std::size_t>(i)];
        if (::pread(reader, slot.data(), slot.size(), static_cast<off_t>(layout.slot(i))) !=
            static_cast<ssize_t>(slot.size()))
          return 1;
      }
      // The same bytes at the same places in the commit's order: the area, fsync, the first
      // slots, fsync, the other slots one write each, fsync.
      start = Clock::now();
      if (!write_at(area_bytes, area_at) || ::fsync(fd) != 0) return 1;
      for (const auto* batch : {&first, &second}) {
        for (int i : *batch) {
          if (!write_at(slot_bytes[static_cast<std::size_t>(i)], layout.slot(i))) return 1;
        }
        if (::fsync(fd) != 0) return 1;
      }
      const double plain = seconds_since(start);
      // The literal baseline: one write of the area, then three fsyncs.
      start = Clock::now();
      if (!write_to(single_fd, area_bytes, area_at)) return 1;
      for (int sync = 0; sync < 3; ++sync) {
        if (::fsync(single_fd) != 0) return 1;
      }
      const double single = seconds_since(start);
      if (round >= kWarmUp) std::printf("%.6f %.6f %.6f\n", commit, plain, single);
    }
    ::close(reader);
    ::close(fd);
    ::close(single_fd);
    std::filesystem::remove(plain_path);
    std::filesystem::remove(single_path);
    std::filesystem::remove(path);
    return 0;
  }
  return 2;
}
