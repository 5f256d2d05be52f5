/*
 * Tests the sealed list of carrier position keys, kept newest first, capped at sixteen and written
 * to two slot files. The fixture points HOME at a temporary folder and passes a software sealing
 * backend to the load and store functions. Tests then damage, block or remove slots and check both
 * what loading returns and what the next store writes. Later ones cover keys that are drawn but
 * not committed, stores from several threads, and a child process killed in the middle of storing.
 */
#include "vk/hardware/position_keys.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Implements the TPM interface with ChaCha20-Poly1305 in software. The cipher authenticates its
// data, so a damaged blob fails to open and comes back as an error instead of as wrong bytes. Two
// switches let a test make the backend unusable or make sealing fail.
class SoftSealBackend final : public TpmBackend {
 public:
  // Every instance gets the same key, so a blob sealed by one can be opened by another.
  SoftSealBackend() { key_.fill(5); }
  TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  HwResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data) override {
    if (fail_seal) return std::unexpected(HardwareError::security_module("seal failed"));
    return *vk::crypto::chacha20poly1305_seal(key_, data, {});
  }
  HwResult<vk::memory::SecretBuffer> unseal(std::span<const std::uint8_t> blob) override {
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

 private:
  Key key_{};
};

// Puts n into the first four bytes, lowest byte first, so that a test can read the number back:
// 258 gives 02 01 00 00. The fixed last byte keeps key_n(0) from being all zeros.
Key key_n(std::uint32_t n) {
  Key k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
  k[31] = 0xEE;
  return k;
}

// Copies the keys into plain arrays so that whole lists can be compared with ==. The copy does not
// check lengths, so a key must not exceed 32 bytes.
std::vector<Key> as_keys(const CarrierPositionKeys& list) {
  std::vector<Key> out;
  for (const auto& k : list) {
    Key copy{};
    std::copy(k.bytes().begin(), k.bytes().end(), copy.begin());
    out.push_back(copy);
  }
  return out;
}

class PositionKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME");
    // The slot paths follow HOME, so this must happen before a test loads or stores anything.
    setenv("HOME", home_.path().c_str(), 1);
  }
  // Runs even after a fatal assertion, and also puts HOME back for the test that unsets it.
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  fs::path slot_a() const { return home_.path() / ".vornakite" / std::string(kPositionKeysSlotA); }
  fs::path slot_b() const { return home_.path() / ".vornakite" / std::string(kPositionKeysSlotB); }

  // A failed load is recorded as a test failure and returned as an empty list. Tests that expect
  // loading to fail therefore call the library function directly.
  std::vector<Key> load() {
    auto list = load_carrier_position_keys_with(backend_);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().message());
    return list ? as_keys(*list) : std::vector<Key>{};
  }
  void store(const Key& k) {
    auto r = store_carrier_position_key_with(backend_, k);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The sealed record as it would be stored: version, count, keys.
  Bytes sealed_record(std::uint8_t version, std::uint8_t count, std::size_t keys, bool extra) {
    // The count byte and the number of keys are set separately, so a record can be malformed and
    // still be sealed correctly. Version 1, count 2, two keys and the extra byte make 2 + 64 + 1 =
    // 67 bytes, one more than the count allows.
    Bytes r{version, count};
    for (std::size_t i = 0; i < keys; ++i) {
      // Numbers from 900 up differ from the keys the test stores, so a record accepted by mistake
      // would show in the loaded list.
      const Key k = key_n(900 + static_cast<std::uint32_t>(i));
      r.insert(r.end(), k.begin(), k.end());
    }
    if (extra) r.push_back(0);
    return *backend_.seal(r);
  }

  vk::test::TempDir home_;
  std::string old_home_;
  SoftSealBackend backend_;
};

TEST_F(PositionKeysTest, FirstStoreWritesTwoIdenticalPrivateSlots) {
  // Having no slots yet is not an error: loading succeeds with an empty list.
  EXPECT_TRUE(load().empty());
  store(key_n(1));
  EXPECT_EQ(load(), std::vector<Key>{key_n(1)});
  ASSERT_TRUE(fs::exists(slot_a()));
  EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));
  EXPECT_EQ(fs::status(slot_a()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(slot_a().parent_path()).permissions(), fs::perms::owner_all);
  // No temporary is left beside the slots.
  EXPECT_EQ(std::distance(fs::directory_iterator(slot_a().parent_path()), {}), 2);
}

TEST_F(PositionKeysTest, KeepsTheSixteenNewestNewestFirstAndIgnoresRepeats) {
  // One store more than the list can hold, so key 1 drops out and keys 17 down to 2 remain.
  for (std::uint32_t i = 1; i <= 17; ++i) store(key_n(i));
  std::vector<Key> expected;
  for (std::uint32_t i = 17; i >= 2; --i) expected.push_back(key_n(i));
  EXPECT_EQ(load(), expected);

  const Bytes before = vk::test::read_file(slot_a());
  store(key_n(10));  // already listed: nothing is written, the order stays
  EXPECT_EQ(vk::test::read_file(slot_a()), before);
  EXPECT_EQ(load(), expected);
}

TEST_F(PositionKeysTest, DamagedSlotsAreSkipped) {
  store(key_n(1));
  store(key_n(2));
  const std::vector<Key> both{key_n(2), key_n(1)};
  // Slot A decides whenever it opens and is well formed, even if its list is empty; B is used only
  // when A is missing or rejected. The count 17 record really holds 17 keys, so it is the limit of
  // sixteen that rules it out.
  const struct {
    const char* name;
    std::optional<Bytes> a;  // nothing: slot removed
    // Here nothing means the intact bytes, unlike slot A, where it means no file.
    std::optional<Bytes> b;
    std::vector<Key> expected;
  } cases[] = {
      {"A garbage, B intact", Bytes(80, 1), std::nullopt, both},
      {"A empty", Bytes{}, std::nullopt, both},
      {"A count 17", sealed_record(1, 17, 17, false), std::nullopt, both},
      {"A one byte too long", sealed_record(1, 2, 2, true), std::nullopt, both},
      {"A version 2", sealed_record(2, 1, 1, false), std::nullopt, both},
      {"A missing", std::nullopt, std::nullopt, both},
      {"A valid empty list wins over B", sealed_record(1, 0, 0, false), std::nullopt, {}},
      {"both damaged", Bytes(80, 1), Bytes(80, 2), {}},
  };
  // Taken before the loop damages anything, since slot B is restored from it in each round that
  // leaves B intact.
  const Bytes good = vk::test::read_file(slot_a());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::test::write_file(slot_b(), c.b ? *c.b : good);
    if (c.a) {
      vk::test::write_file(slot_a(), *c.a);
    } else {
      fs::remove(slot_a());
    }
    EXPECT_EQ(load(), c.expected);
  }
  // After both were damaged, the next store starts a list of one and rewrites both slots.
  store(key_n(3));
  EXPECT_EQ(load(), std::vector<Key>{key_n(3)});
  EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));

  // Slot A damaged, slot B intact: the next store builds on B's list and repairs A.
  vk::test::write_file(slot_a(), Bytes(80, 1));
  store(key_n(4));
  // Key 3 can only have come from slot B. Had the damaged A been taken as an empty list, key 4
  // would stand alone.
  EXPECT_EQ(load(), (std::vector<Key>{key_n(4), key_n(3)}));
  EXPECT_EQ(vk::test::read_file(slot_a()), vk::test::read_file(slot_b()));
}

TEST_F(PositionKeysTest, OneWritableSlotIsEnough) {
  store(key_n(1));
  fs::remove(slot_a());
  // A file cannot replace a directory even when the tests run as root, whom permission bits would
  // not stop.
  fs::create_directory(slot_a());  // A cannot be replaced
  store(key_n(2));
  // Key 1 survives because the store read it from slot B, and loading now has to get past the
  // directory at A as well.
  EXPECT_EQ(load(), (std::vector<Key>{key_n(2), key_n(1)}));

  fs::remove(slot_b());
  fs::create_directory(slot_b());
  // With both slots blocked the key would be kept nowhere, so the store must report failure
  // instead of success.
  auto none = store_carrier_position_key_with(backend_, key_n(3));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "could not persist carrier position keys");
}

TEST_F(PositionKeysTest, BackendFailures) {
  backend_.is_usable = false;
  auto load_failed = load_carrier_position_keys_with(backend_);
  ASSERT_FALSE(load_failed.has_value());
  EXPECT_EQ(load_failed.error().kind, HardwareErrorKind::SecurityModuleUnavailable);
  auto store_failed = store_carrier_position_key_with(backend_, key_n(1));
  ASSERT_FALSE(store_failed.has_value());
  EXPECT_EQ(store_failed.error().kind, HardwareErrorKind::SecurityModuleUnavailable);

  backend_.is_usable = true;
  backend_.fail_seal = true;
  auto seal_failed = store_carrier_position_key_with(backend_, key_n(1));
  ASSERT_FALSE(seal_failed.has_value());
  // The backend's own error reaches the caller unchanged, and the check below shows that a failed
  // seal leaves no slot file behind.
  EXPECT_EQ(seal_failed.error().text, "seal failed");
  EXPECT_FALSE(fs::exists(slot_a()));

  unsetenv("HOME");
  auto no_home = carrier_position_key_slot_paths();
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().text, "No writable home directory for hardware binding");
}

TEST_F(PositionKeysTest, FailedPictureCreationsLeaveNoKeyAndEvictNothing) {
  // The list is filled to its limit, so a single stray key would push out key 1 and be noticed.
  for (std::uint32_t i = 1; i <= 16; ++i) store(key_n(i));
  const std::vector<Key> full = load();
  ASSERT_EQ(full.size(), 16u);

  // Creation that fails after drawing its key: the pending key is dropped without a commit.
  const auto failing_creation = [] {
    // The pending key is destroyed when the lambda returns, on either path, without having been
    // committed.
    auto pending = create_carrier_position_key();
    if (!pending) return false;
    return false;  // e.g. the picture could not be written
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(failing_creation());
  EXPECT_EQ(load(), full);

  auto pending = create_carrier_position_key();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->key().size(), 32u);
  EXPECT_EQ(load(), full);  // nothing stored before the commit
  ASSERT_TRUE(pending->commit_with(backend_).has_value());
  const auto after = load();
  ASSERT_EQ(after.size(), 16u);
  EXPECT_TRUE(
      std::equal(pending->key().bytes().begin(), pending->key().bytes().end(), after[0].begin()));
  // The new key takes the front and the rest move down one place: entries 1 to 15 equal the old
  // entries 0 to 14, and the oldest key is gone.
  EXPECT_EQ(std::vector<Key>(after.begin() + 1, after.end()),
            std::vector<Key>(full.begin(), full.end() - 1));
}

TEST_F(PositionKeysTest, OverlappingStoresKeepEveryKey) {
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 4; ++i) {
        // The numbers run from 100 to 115, sixteen different keys that just fill the list. Nothing
        // is evicted, so a store that overwrote another thread's update would leave the list
        // short.
        EXPECT_TRUE(store_carrier_position_key_with(backend_, key_n(100 + 4 * t + i)).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = load();
  ASSERT_EQ(list.size(), 16u);
  // The order between threads is not fixed, so the list is sorted, which also brings duplicates
  // next to each other for the check below.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
}

// A store killed at a random moment leaves each slot holding the list before or after one of
// the stores, never a partly written file, and loading gives one of those lists.
TEST_F(PositionKeysTest, KilledStoreLeavesOldOrNewList) {
  // Makes sure both slots exist before the first kill, as each round requires.
  store(key_n(0));
  std::uint32_t next = 1;
  const auto valid_list = [](const std::vector<Key>& list) {
    // Must be key_n(j), key_n(j-1), ... for some j: a list that some completed store wrote.
    if (list.empty()) return false;
    // Reverses key_n to get the newest number. If it is 3, the list must be keys 3, 2, 1, 0; if it
    // is 20, the sixteen keys 20 down to 5.
    const std::uint32_t top = list[0][0] | list[0][1] << 8 | list[0][2] << 16 | list[0][3] << 24;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] != key_n(top - static_cast<std::uint32_t>(i))) return false;
    }
    return list.size() == std::min<std::size_t>(16, top + 1);
  };
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no end, so only the signal should stop the child.
      for (std::uint32_t i = next;; ++i) {
        // Leaves at once, without running destructors or exit handlers copied from the parent. A
        // normal exit also makes the signal check below fail, which is how the parent learns of a
        // failed store.
        if (!store_carrier_position_key_with(backend_, key_n(i))) _exit(3);
      }
    }
    // The delay varies between 5 and 26 ms so that kills land at different points of a store;
    // round 4 gives 5 + 28 % 23 = 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round % 23));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been waited for by now, so nothing is still writing when the slots are read.
    ASSERT_TRUE(WIFSIGNALED(status)) << "store loop ended on its own";

    for (const auto& slot : {slot_a(), slot_b()}) {
      SCOPED_TRACE(slot.filename().string());
      ASSERT_TRUE(fs::exists(slot));
      // Each slot is opened directly, because loading would hide a broken slot A by falling back
      // to B.
      auto opened = backend_.unseal(vk::test::read_file(slot));
      ASSERT_TRUE(opened.has_value()) << "slot left broken";
    }
    const auto list = load();
    ASSERT_TRUE(valid_list(list)) << "round " << round;
    // The child's progress is known only from the disk. Going on from the newest stored key keeps
    // the numbers unbroken, which the list check relies on.
    next = (list[0][0] | list[0][1] << 8 | list[0][2] << 16 | list[0][3] << 24) + 1;
    // Temporaries of the killed store may remain (start-up sweeps `.vktmp-` files); remove them so
    // that the next round starts clean.
    for (const auto& e : fs::directory_iterator(slot_a().parent_path())) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      if (e.path().filename().string().rfind(".vktmp-", 0) == 0) fs::remove(e.path());
    }
  }
}

}  // namespace
}  // namespace vk::hardware
