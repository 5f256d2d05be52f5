#include "vk/hardware/binding_seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Seals in software under a fixed key: authenticated like the real blob, so a damaged file does
// not open, and a blob from another "machine" (another key) does not either.
class SoftSealBackend final : public TpmBackend {
 public:
  explicit SoftSealBackend(std::uint8_t machine = 1) { key_.fill(machine); }
  TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  HwResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data) override {
    ++seals;
    if (fail_seal) return std::unexpected(HardwareError::security_module("seal failed"));
    auto out = vk::crypto::chacha20poly1305_seal(key_, data, {});
    if (!out) return std::unexpected(HardwareError::security_module("seal failed"));
    return *out;
  }
  HwResult<vk::memory::SecretBuffer> unseal(std::span<const std::uint8_t> blob) override {
    ++unseals;
    auto out = vk::crypto::chacha20poly1305_open(key_, blob, {});
    if (!out) return std::unexpected(HardwareError::security_module("unseal failed"));
    return std::move(*out);
  }
  bool usable() const override { return is_usable; }
  HwResult<std::uint64_t> read_counter() override { return 0; }
  HwResult<std::uint64_t> advance_counter() override { return 0; }
  HwResult<void> ensure_counter() override { return {}; }

  bool is_usable = true;
  bool fail_seal = false;
  int seals = 0;
  int unseals = 0;

 private:
  std::array<std::uint8_t, 32> key_{};
};

Bytes bytes_of(const vk::memory::SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

class BindingSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME");
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  fs::path folder() const { return home_.path() / ".vornakite"; }
  fs::path slot_a() const { return folder() / std::string(kBindingSeedSlotA); }
  fs::path slot_b() const { return folder() / std::string(kBindingSeedSlotB); }

  // Every entry of the folder with its bytes (folders as "<dir>"), to prove nothing changed.
  std::map<std::string, Bytes> folder_listing() const {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      out[e.path().filename()] = e.is_directory() ? Bytes{'d', 'i', 'r'} : vk::test::read_file(e);
    }
    return out;
  }

  Bytes first_load() {
    auto seed = load_hardware_binding_seed(backend_);
    EXPECT_TRUE(seed.has_value()) << (seed ? "" : seed.error().message());
    return seed ? bytes_of(*seed) : Bytes{};
  }

  vk::test::TempDir home_;
  std::string old_home_;
  SoftSealBackend backend_;
};

TEST_F(BindingSeedTest, FirstRunCreatesTwoIdenticalPrivateSlotsAndReloadsTheSameSeed) {
  const Bytes seed = first_load();
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_NE(seed, Bytes(32, 0));
  ASSERT_TRUE(fs::exists(slot_a()));
  EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));
  for (const auto& p : {slot_a(), slot_b()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }
  struct stat dir {};
  ASSERT_EQ(::stat(folder().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // Only the two slots: no temporary is left behind.
  EXPECT_EQ(folder_listing().size(), 2u);

  auto again = load_hardware_binding_seed(backend_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bytes_of(*again), seed);
}

TEST_F(BindingSeedTest, IntactSlotAIsEnoughAndBothSlotsGetAFreshSealing) {
  const Bytes seed = first_load();
  const Bytes before = vk::test::read_file(slot_a());
  vk::test::write_file(slot_b(), {1, 2, 3});  // B damaged: must not even be looked at
  backend_.unseals = 0;
  auto again = load_hardware_binding_seed(backend_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bytes_of(*again), seed);
  EXPECT_EQ(backend_.unseals, 1);
  EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));
  EXPECT_NE(vk::test::read_file(slot_a()), before);  // fresh nonce: a new sealing
}

// Slot A in every broken form, slot B intact: B's seed comes back and A is repaired, except a
// folder in A's place, which stays as it is.
TEST_F(BindingSeedTest, BrokenSlotAFallsBackToSlotBAndIsRepaired) {
  enum class Damage { Deleted, Empty, TooLarge, Garbage, ForeignMachine, Short, Long, Folder };
  for (const auto damage : {Damage::Deleted, Damage::Empty, Damage::TooLarge, Damage::Garbage,
                            Damage::ForeignMachine, Damage::Short, Damage::Long, Damage::Folder}) {
    SCOPED_TRACE(static_cast<int>(damage));
    fs::remove_all(folder());
    const Bytes seed = first_load();
    SoftSealBackend other_machine(2);
    switch (damage) {
      case Damage::Deleted:
        fs::remove(slot_a());
        break;
      case Damage::Empty:
        vk::test::write_file(slot_a(), {});
        break;
      case Damage::TooLarge:
        vk::test::write_file(slot_a(), Bytes(4097, 7));
        break;
      case Damage::Garbage:
        vk::test::write_file(slot_a(), Bytes(100, 7));
        break;
      case Damage::ForeignMachine:
        vk::test::write_file(slot_a(), *other_machine.seal(Bytes(32, 9)));
        break;
      case Damage::Short:
        vk::test::write_file(slot_a(), *backend_.seal(Bytes(31, 9)));
        break;
      case Damage::Long:
        vk::test::write_file(slot_a(), *backend_.seal(Bytes(33, 9)));
        break;
      case Damage::Folder:
        fs::remove(slot_a());
        fs::create_directory(slot_a());
        break;
    }
    const Bytes b_before = vk::test::read_file(slot_b());
    auto loaded = load_hardware_binding_seed(backend_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(bytes_of(*loaded), seed);
    EXPECT_NE(vk::test::read_file(slot_b()), b_before);
    if (damage == Damage::Folder) {
      EXPECT_TRUE(fs::is_directory(slot_a()));
      EXPECT_EQ(folder_listing().size(), 2u);  // the failed slot's temporary is gone
    } else {
      EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));
    }
  }
}

TEST_F(BindingSeedTest, DamagedSlotWithoutAWorkingOneFailsAndChangesNothing) {
  const struct {
    const char* name;
    bool b_present;
  } cases[] = {{"A damaged, B missing", false}, {"both damaged", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    (void)first_load();
    vk::test::write_file(slot_a(), Bytes(64, 1));
    if (c.b_present) {
      vk::test::write_file(slot_b(), Bytes(64, 2));
    } else {
      fs::remove(slot_b());
    }
    const auto before = folder_listing();
    backend_.seals = 0;
    auto loaded = load_hardware_binding_seed(backend_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, HardwareErrorKind::SecurityModuleError);
    EXPECT_EQ(loaded.error().text, "existing hardware binding blob is unreadable or invalid");
    EXPECT_EQ(folder_listing(), before);
    EXPECT_EQ(backend_.seals, 0);  // no new seed was made
  }
}

// A sealing failure is the load's result, whether the seed is being made or repaired, and
// leaves the slot files as they were.
TEST_F(BindingSeedTest, SealingFailureIsReturnedAndWritesNothing) {
  const struct {
    const char* name;
    bool seed_exists;
  } cases[] = {{"first use", false}, {"repair", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    std::map<std::string, Bytes> before;
    if (c.seed_exists) {
      (void)first_load();
      fs::remove(slot_b());
      before = folder_listing();
    }
    backend_.fail_seal = true;
    auto loaded = load_hardware_binding_seed(backend_);
    backend_.fail_seal = false;
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text, "seal failed");
    if (c.seed_exists) {
      EXPECT_EQ(folder_listing(), before);
    } else {
      EXPECT_FALSE(fs::exists(slot_a()));
      EXPECT_FALSE(fs::exists(slot_b()));
    }
  }
}

// Threads that all ask for the seed on first use get one and the same seed.
TEST_F(BindingSeedTest, ConcurrentFirstLoadsAgreeOnOneSeed) {
  constexpr int kThreads = 8;
  std::vector<Bytes> seeds(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto seed = load_hardware_binding_seed(backend_);
      if (seed) seeds[i] = bytes_of(*seed);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seeds[0].size(), 32u);
  for (const auto& seed : seeds) EXPECT_EQ(seed, seeds[0]);
  EXPECT_EQ(first_load(), seeds[0]);
}

TEST_F(BindingSeedTest, UnusableBackendOrMissingHomeTouchesNoFile) {
  backend_.is_usable = false;
  auto unusable = load_hardware_binding_seed(backend_);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().kind, HardwareErrorKind::SecurityModuleUnavailable);
  EXPECT_FALSE(fs::exists(folder()));

  backend_.is_usable = true;
  unsetenv("HOME");
  auto no_home = load_hardware_binding_seed(backend_);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().text, "No writable home directory for hardware binding");
}

// Runs `body` in a child that has given up root, so that folder permissions really apply (the
// test machines run as root, which writes into read-only folders). Returns the child's status.
int run_unprivileged(const fs::path& home, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
    }
    setenv("HOME", home.c_str(), 1);
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(BindingSeedTest, ReadOnlyHomeStillGivesAnExistingSeedButCannotCreateOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to an unprivileged child";
  // A home folder the unprivileged child can reach, outside the test's private (0700) one.
  const fs::path home = fs::temp_directory_path() / ("vk-seed-ro-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".vornakite");
  ::chmod(home.c_str(), 0755);
  const fs::path folder = home / ".vornakite";
  const Bytes seed = [&] {
    setenv("HOME", home.c_str(), 1);
    return first_load();
  }();
  // The folder stays root's (so the child can neither write into it nor change its mode); the
  // slot files become the child's so that it can read them.
  for (const auto& name : {kBindingSeedSlotA, kBindingSeedSlotB}) {
    (void)::chown((folder / std::string(name)).c_str(), 65534, 65534);
  }
  ::chmod(folder.c_str(), 0555);

  const int existing = run_unprivileged(home, [&] {
    auto loaded = load_hardware_binding_seed(backend_);
    if (!loaded) return 1;
    return bytes_of(*loaded) == seed ? 0 : 2;
  });
  EXPECT_EQ(existing, 0);

  for (const auto& name : {kBindingSeedSlotA, kBindingSeedSlotB}) {
    ::chmod(folder.c_str(), 0700);
    fs::remove(folder / std::string(name));
  }
  ::chmod(folder.c_str(), 0555);
  const int fresh = run_unprivileged(home, [&] {
    auto loaded = load_hardware_binding_seed(backend_);
    if (loaded) return 1;
    return loaded.error().text == "failed to persist hardware binding blob" ? 0 : 2;
  });
  EXPECT_EQ(fresh, 0);
  ::chmod(folder.c_str(), 0700);
  fs::remove_all(home);
}

}  // namespace
}  // namespace vk::hardware
