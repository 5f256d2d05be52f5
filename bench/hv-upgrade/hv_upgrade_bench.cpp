// Timing helper of run.sh: fills a legacy container with files of mixed sizes in folders (not
// timed), then times its conversion to format 14 plus every background step (reseal, then wipe)
// back to back, without the pauses the application leaves between steps.
//   bench_hv_upgrade <folder> <bytes>   prints "<seconds> <file bytes stored>"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/upgrade.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace hv = vk::hidden_vault;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds of this process so far, user and system.
std::pair<double, double> cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

constexpr std::string_view kPassword = "benchmark password";

[[noreturn]] void fail(const char* what, const hv::HiddenVaultError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.diagnostic().c_str());
  std::exit(1);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills the volume to about nine tenths with files of mixed sizes spread over folders; gives the
// file bytes stored.
std::uint64_t fill(hv::OpenContainer& c, std::uint64_t size) {
  static constexpr std::array<std::uint64_t, 6> kSizes = {
      3 * hv::kMiB, 700 * 1024, 64 * 1024, 4096, hv::kVaultChunkLen + 1, 0};
  std::vector<std::uint8_t> block(3 * hv::kMiB);
  auto random = vk::crypto::generate_random_secret(block.size());
  if (!random) std::exit(2);
  std::copy_n(random->bytes().data(), block.size(), block.data());
  const std::uint64_t target = size / 10 * 9;
  std::uint64_t stored = 0;
  for (int folder = 0; folder < 16; ++folder) {
    if (auto ok = hv::create_vault_directory(c, "/d" + std::to_string(folder)); !ok) {
      fail("folder", ok.error());
    }
  }
  for (std::uint64_t i = 0; stored < target; ++i) {
    const std::uint64_t n = std::min(kSizes[i % kSizes.size()], target - stored);
    const std::string path = "/d" + std::to_string(i % 16) + "/f" + std::to_string(i);
    // Each file starts at another place of the random block, so no two files are alike.
    const std::uint64_t from = (i * 4099) % (block.size() - n + 1);
    if (auto ok = hv::overwrite_vault_file(c, path, {block.data() + from, n}); !ok) {
      fail("file", ok.error());
    }
    stored += n;
  }
  if (auto ok = hv::flush_container(c); !ok) fail("flush", ok.error());
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <bytes>\n", argv[0]);
    return 2;
  }
#if defined(VORNAKITE_TEST_HOOKS)
  // The fixed envelope-root cost is not what this measures.
  hv::testing::set_argon2_override(vk::crypto::Argon2idParams{32, 1024, 1, 1});
#endif
  const std::filesystem::path folder = argv[1];
  const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
  const auto path = (folder / "hv-upgrade-bench.iso").string();
  std::filesystem::remove(path);

  auto ark = vk::crypto::generate_random_secret(32);
  if (!ark) return 2;
  std::vector<std::uint8_t> material(ark->bytes().begin(), ark->bytes().end());
  hv::ContainerCreateOptions o;
  o.path = path;
  o.size = size;
  o.v14 = false;
  o.custom_argon2 = vk::crypto::Argon2idParams{32, 1024, 1, 1};
  o.with_outer_password(kPassword).with_ark(std::move(*ark));
  auto created = hv::create_container_v14(std::move(o));
  if (!created) fail("create", created.error());
  hv::drop_container(std::move(*created));
  auto opened = hv::open_container(path, bytes_of(kPassword), material);
  if (!opened) fail("open", opened.error());
  const std::uint64_t stored = fill(*opened, size);
  hv::drop_container(std::move(*opened));
  opened = hv::open_container(path, bytes_of(kPassword), material);
  if (!opened) fail("reopen", opened.error());

  // The upgrade lock: a second read-write descriptor holding the exclusive flock.
  const int lock_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "lock failed\n");
    return 1;
  }
  auto password = vk::memory::copy_secret_from_slice(bytes_of(kPassword));

  const auto cpu_start = cpu_seconds();
  const auto start = Clock::now();
  auto converted = hv::convert_container_to_v14(std::move(*opened), std::move(password),
                                                std::make_unique<hv::PosixFileIo>(lock_fd));
  if (!converted) fail("convert", converted.error());
  if (converted->kind != hv::ConversionOutcome::Kind::Converted || !converted->container) {
    std::fprintf(stderr, "not converted (kind %d, code %d, amount %llu)\n",
                 static_cast<int>(converted->kind), static_cast<int>(converted->code),
                 static_cast<unsigned long long>(converted->amount));
    return 1;
  }
  hv::OpenContainer c = std::move(*converted->container);
  const auto converted_at = Clock::now();
  std::uint64_t cursor = 0;
  int reseal_steps = 0;
  for (;; ++reseal_steps) {
    auto step = hv::run_upgrade_reseal_step(c, cursor);
    if (!step) fail("reseal", step.error());
    if (step->kind == hv::ResealStepOutcome::Kind::ResealDone) break;
    if (step->kind != hv::ResealStepOutcome::Kind::Advanced) {
      std::fprintf(stderr, "reseal ended with kind %d\n", static_cast<int>(step->kind));
      return 1;
    }
    cursor = step->next_cursor;
  }
  // The application's budget: half the data area, whole pages, 4 KiB to 64 MiB.
  const std::uint64_t region = c.placement ? c.placement->length : 0;
  const std::uint64_t budget =
      std::clamp<std::uint64_t>(region / 2 / 4096 * 4096, 4096, 67'108'864);
  const auto resealed_at = Clock::now();
  int wipe_steps = 0;
  for (;; ++wipe_steps) {
    auto step = hv::run_upgrade_wipe_step(c, budget);
    if (!step) fail("wipe", step.error());
    if (*step == hv::WipeStepOutcome::Finished) break;
    if (*step != hv::WipeStepOutcome::Advanced) {
      std::fprintf(stderr, "wipe ended with outcome %d\n", static_cast<int>(*step));
      return 1;
    }
  }
  const auto end = Clock::now();
  const auto cpu_end = cpu_seconds();
  const double t = std::chrono::duration<double>(end - start).count();
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  // Where the time went, for the reader of the run (stdout carries the figures run.sh reads).
  std::fprintf(stderr,
               "conversion %.3f s; reseal %.3f s in %d steps; wipe %.3f s in %d steps; "
               "CPU user %.3f s, system %.3f s\n",
               seconds(start, converted_at), seconds(converted_at, resealed_at), reseal_steps,
               seconds(resealed_at, end), wipe_steps, cpu_end.first - cpu_start.first,
               cpu_end.second - cpu_start.second);
  const bool clean = c.v14.has_value() && c.volume && !c.volume->upgrade;
  hv::drop_container(std::move(c));
  if (!clean) {
    std::fprintf(stderr, "upgrade work left after the last step\n");
    return 1;
  }
  std::printf("%.6f %llu\n", t, static_cast<unsigned long long>(stored));
  std::filesystem::remove(path);
  return 0;
}
