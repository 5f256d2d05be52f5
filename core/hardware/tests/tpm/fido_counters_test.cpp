// The signature-counter store on a real (software) TPM: what it refuses and records, the file it
// writes, the stores it treats as absent, planted links, failed writes and overlapping calls.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tpm_fixture.hpp"
#include "vk/hardware/fido_counters.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Verdict = FidoCounterVerdict;

const Bytes kCredA{0xAB, 0x01, 0xff};
const Bytes kCredB{0x02, 0x03};

Bytes text_bytes(std::string_view text, bool versioned = true) {
  Bytes out;
  if (versioned) out.push_back(kFidoCounterStoreVersion);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

class FidoCounterStoreTest : public TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    testing::set_fido_counter_write_fault(nullptr);
    setenv("HOME", old_home_.c_str(), 1);
    TpmTest::TearDown();
  }
  fs::path folder() const { return home_.path() / ".vornakite"; }
  fs::path store_path() const { return folder() / std::string(kFidoCounterStoreName); }

  // The store's sealed plain text, exactly.
  std::string unsealed() {
    const Bytes blob = vk::test::read_file(store_path());
    auto plain = unseal_with_hardware(blob);
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(plain->bytes().begin(), plain->bytes().end()) : std::string();
  }
  void write_sealed(const fs::path& path, const Bytes& plain) {
    auto blob = seal_with_hardware(plain);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    fs::create_directories(path.parent_path());
    vk::test::write_file(path, *blob);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) {
      const auto name = e.path().filename().string();
      if (name != kFidoCounterStoreName) names.push_back(name);
    }
    return names;
  }

  vk::test::TempDir home_;
  std::string old_home_;
};

TEST_F(FidoCounterStoreTest, FirstCallWritesTheStoreInAPrivateFolder) {
  EXPECT_EQ(check_and_record_fido_counter(kCredA, 7), Verdict::Accepted);
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":7}}"));
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FidoCounterStoreTest, RefusesCountersThatDoNotMoveForward) {
  struct Step {
    Bytes credential;
    std::uint32_t counter;
    Verdict verdict;
    const char* store_after;
  };
  const std::vector<Step> steps = {
      {kCredA, 5, Verdict::Accepted, R"({"counters":{"ab01ff":5}})"},
      {kCredA, 5, Verdict::Regressed, R"({"counters":{"ab01ff":5}})"},
      {kCredA, 4, Verdict::Regressed, R"({"counters":{"ab01ff":5}})"},
      {kCredA, 6, Verdict::Accepted, R"({"counters":{"ab01ff":6}})"},
      {kCredB, 0, Verdict::Accepted, R"({"counters":{"0203":0,"ab01ff":6}})"},
      {kCredB, 0, Verdict::Accepted, R"({"counters":{"0203":0,"ab01ff":6}})"},  // no counter
      {kCredB, 7, Verdict::Accepted, R"({"counters":{"0203":7,"ab01ff":6}})"},
      {kCredB, 0, Verdict::Regressed, R"({"counters":{"0203":7,"ab01ff":6}})"},
      {kCredA, 4294967295u, Verdict::Accepted,
       R"({"counters":{"0203":7,"ab01ff":4294967295}})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(check_and_record_fido_counter(s.credential, s.counter), s.verdict) << s.counter;
    EXPECT_EQ(unsealed(), "\x01" + std::string(s.store_after)) << s.counter;
  }
}

TEST_F(FidoCounterStoreTest, UnreadableStoresCountAsAbsentAndAreReplaced) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const auto sealed_plain = [&](Bytes plain) { return [this, plain] { write_sealed(store_path(), plain); }; };
  const std::vector<Case> cases = {
      {"oversized", [&] {
         fs::create_directories(folder());
         vk::test::write_file(store_path(), Bytes(kFidoCounterStoreMaxBytes + 1, 0x56));
       }},
      {"not sealed", [&] {
         fs::create_directories(folder());
         vk::test::write_file(store_path(), text_bytes(R"({"counters":{"ab01ff":9}})"));
       }},
      {"other version", sealed_plain(text_bytes("\x02{\"counters\":{\"ab01ff\":9}}", false))},
      {"no counters", sealed_plain(text_bytes(R"({"ab01ff":9})"))},
      {"counter too large", sealed_plain(text_bytes(R"({"counters":{"ab01ff":4294967296}})"))},
      {"a folder", [&] { fs::create_directories(store_path()); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    c.plant();
    EXPECT_EQ(check_and_record_fido_counter(kCredA, 3), Verdict::Accepted) << c.what;
    if (fs::is_regular_file(store_path())) {
      EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":3}}")) << c.what;
    }
  }
  // A store sealed by another machine's chip.
  fs::remove_all(folder());
  write_sealed(store_path(), text_bytes(R"({"counters":{"ab01ff":9,"0203":9}})"));
  rig_->replace_chip();
  discard_cached_tpm_context();
  EXPECT_EQ(check_and_record_fido_counter(kCredA, 3), Verdict::Accepted);
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":3}}"));
}

TEST_F(FidoCounterStoreTest, PlantedLinksAreNotFollowed) {
  vk::test::TempDir elsewhere;
  // A link at the store pointing at a store that would refuse the counter: not read, and the
  // write replaces the link, never the file behind it.
  const fs::path target = elsewhere.path() / "target.sealed";
  write_sealed(target, text_bytes(R"({"counters":{"ab01ff":50}})"));
  const Bytes target_before = vk::test::read_file(target);
  fs::create_directories(folder());
  fs::create_symlink(target, store_path());
  EXPECT_EQ(check_and_record_fido_counter(kCredA, 3), Verdict::Accepted);
  EXPECT_FALSE(fs::is_symlink(store_path()));
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":3}}"));
  EXPECT_EQ(vk::test::read_file(target), target_before);
  // A link at the old fixed temporary name leads nowhere: the temporary is a fresh name.
  const fs::path victim = elsewhere.path() / "victim";
  vk::test::write_file(victim, Bytes{1, 2, 3});
  fs::create_symlink(victim, folder() / ".fido-counters.sealed.tmp");
  EXPECT_EQ(check_and_record_fido_counter(kCredA, 4), Verdict::Accepted);
  EXPECT_EQ(vk::test::read_file(victim), (Bytes{1, 2, 3}));
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":4}}"));
}

TEST_F(FidoCounterStoreTest, FailedWritesKeepTheOldStoreAndNoTemporary) {
  for (const char* step : {"create", "write", "sync", "rename"}) {
    fs::remove_all(folder());
    ASSERT_EQ(check_and_record_fido_counter(kCredA, 5), Verdict::Accepted);
    testing::set_fido_counter_write_fault(
        [step](std::string_view at) { return at == step ? EIO : 0; });
    EXPECT_EQ(check_and_record_fido_counter(kCredA, 9), Verdict::Accepted) << step;
    testing::set_fido_counter_write_fault(nullptr);
    EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":5}}")) << step;
    EXPECT_TRUE(leftovers().empty()) << step;
  }
}

TEST_F(FidoCounterStoreTest, OverlappingCallsKeepTheLargestCounter) {
  std::vector<std::thread> threads;
  for (std::uint32_t n = 1; n <= 6; ++n) {
    threads.emplace_back([n] { (void)check_and_record_fido_counter(kCredA, n * 10); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":60}}"));
}

TEST_F(FidoCounterStoreTest, NoHomeFolderNeitherComparesNorRecords) {
  ASSERT_EQ(check_and_record_fido_counter(kCredA, 5), Verdict::Accepted);
  unsetenv("HOME");
  EXPECT_EQ(check_and_record_fido_counter(kCredA, 1), Verdict::Accepted);
  setenv("HOME", home_.path().c_str(), 1);
  EXPECT_EQ(unsealed(), std::string("\x01{\"counters\":{\"ab01ff\":5}}"));
}

}  // namespace
}  // namespace vk::hardware
