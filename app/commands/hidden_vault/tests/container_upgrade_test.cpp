// The container upgrade's application side: the strike note, the status and the two actions, the
// open-time pre-checks and the background task, through the real dispatcher where a command is
// involved.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "hidden_vault/container_upgrade.hpp"
#include "tests/rigs/hv_rig.hpp"

namespace vk::app::test {
namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMiB = 1048576;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string entry(std::string_view key, std::uint64_t strikes, std::string_view version) {
  return "\"" + std::string(key) + "\":{\"strikes\":" + std::to_string(strikes) +
         ",\"app_version\":\"" + std::string(version) + "\"}";
}

// ---- Reading the note's text (no machine key needed) -------------------------------------------

TEST(UpgradeNoteText, AcceptedFormsAndWhatTheyRead) {
  struct Case {
    std::string text;
    UpgradeNote expected;
  };
  const NoteEntry one{1, "1.9.3"};
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \t\r\n{}\n ", {}},
      {R"({"k":{"strikes":1,"app_version":"1.9.3"}})", {{"k", one}}},
      {R"({"k":{"app_version":"1.9.3","strikes":1}})", {{"k", one}}},
      {R"({"k":[1,"1.9.3"]})", {{"k", one}}},
      {R"({"k":{"strikes":1,"other":[{"x":null}],"app_version":"1.9.3"}})", {{"k", one}}},
      {R"({"k":{"strikes":4294967295,"app_version":"0.1"}})", {{"k", {4294967295u, "0.1"}}}},
      // A key given twice: the later entry wins.
      {R"({"k":[1,"1.9.3"],"k":[7,"1.9.3"]})", {{"k", {7, "1.9.3"}}}},
      // Keys are not checked for form.
      {R"({"not hex at all":[0,""]})", {{"not hex at all", {0, ""}}}},
  };
  for (const auto& c : cases) {
    auto note = parse_upgrade_note(c.text);
    ASSERT_TRUE(note) << c.text << ": " << note.error();
    EXPECT_EQ(*note, c.expected) << c.text;
  }
}

TEST(UpgradeNoteText, RefusedForms) {
  const std::vector<std::string> refused = {
      "",
      "[]",
      "null",
      R"({"k":{"strikes":1,"app_version":"1.9.3"}} x)",
      R"({"k":{"strikes":1,"app_version":"1.9.3"}}{})",
      R"({"k":{"strikes":-1,"app_version":"1.9.3"}})",
      R"({"k":{"strikes":4294967296,"app_version":"1.9.3"}})",
      R"({"k":{"strikes":1.0,"app_version":"1.9.3"}})",
      R"({"k":{"strikes":"1","app_version":"1.9.3"}})",
      R"({"k":{"strikes":1,"strikes":1,"app_version":"1.9.3"}})",
      R"({"k":{"strikes":1,"app_version":"1.9.3","app_version":"1.9.3"}})",
      R"({"k":{"strikes":1}})",
      R"({"k":{"app_version":"1.9.3"}})",
      R"({"k":[1]})",
      R"({"k":[1,"1.9.3",0]})",
      R"({"k":1})",
      R"({"k":{"strikes":1,"app_version":"1.9.3"},})",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_upgrade_note(text)) << text;
  }
}

TEST(UpgradeNoteText, SizeLimitIsExactly65536Bytes) {
  std::string text = "{}";
  text.append(kMaxUpgradeNoteBytes - text.size(), ' ');
  EXPECT_TRUE(parse_upgrade_note(text));
  text.push_back(' ');
  EXPECT_FALSE(parse_upgrade_note(text));
}

TEST(UpgradeNoteText, WrittenCompactInKeyOrderAndReadBack) {
  const UpgradeNote note = {{"b", {2, "1.9.3"}}, {"a", {4294967295u, "x\"y"}}};
  const std::string text = serialize_upgrade_note(note);
  EXPECT_EQ(text,
            R"({"a":{"strikes":4294967295,"app_version":"x\"y"},"b":{"strikes":2,"app_version":"1.9.3"}})");
  auto back = parse_upgrade_note(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);
}

// ---- The note on disk (keyed by the machine's seed) --------------------------------------------

// The facts a folder's file system reports, for the free-space rules.
class FolderFacts final : public hv::FileIo {
 public:
  FolderFacts(std::optional<std::int64_t> type, std::optional<std::uint64_t> available)
      : type_(type), available_(available) {}
  hv::IoResult<std::size_t> pread(std::span<std::uint8_t>, std::uint64_t) override {
    return std::unexpected(hv::IoError::os(EBADF));
  }
  hv::IoResult<std::size_t> pwrite(std::span<const std::uint8_t>, std::uint64_t) override {
    return std::unexpected(hv::IoError::os(EBADF));
  }
  hv::IoResult<void> fsync() override { return {}; }
  hv::IoResult<std::uint64_t> size() override { return 0; }
  hv::IoResult<void> truncate(std::uint64_t) override {
    return std::unexpected(hv::IoError::os(EBADF));
  }
  hv::IoResult<void> lock_exclusive() override { return {}; }
  hv::IoResult<void> unlock() override { return {}; }
  hv::IoResult<std::int64_t> filesystem_type() override {
    if (!type_) return std::unexpected(hv::IoError::os(ENOSYS));
    return *type_;
  }
  hv::IoResult<std::uint64_t> available_bytes() override {
    if (!available_) return std::unexpected(hv::IoError::os(ENOSYS));
    return *available_;
  }
  void close() override {}
  [[nodiscard]] bool is_open() const override { return true; }

 private:
  std::optional<std::int64_t> type_;
  std::optional<std::uint64_t> available_;
};

constexpr std::int64_t kExt4 = 0xEF53;

void use_folder_facts(std::optional<std::int64_t> type, std::optional<std::uint64_t> available,
                      std::string* asked = nullptr) {
  set_folder_io_opener([=](const std::string& folder) -> std::unique_ptr<hv::FileIo> {
    if (asked != nullptr) *asked = folder;
    return std::make_unique<FolderFacts>(type, available);
  });
}

class UpgradeTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    // A home of this test's own: the note's key comes from a seed sealed to this test's chip.
    const char* home = std::getenv("HOME");
    old_home = home != nullptr ? home : "";
    fs::create_directories(dir / "home");
    setenv("HOME", (dir / "home").c_str(), 1);
    data_dir = *upgrade_data_dir();
    // A plain local file system unless a test says otherwise: no free-space rule applies.
    use_folder_facts(kExt4, 0);
  }
  void TearDown() override {
    if (state) stop_and_settle();
    // Back to what the program installs: the container library's conversion and steps.
    set_container_conversion_runners(library_conversion_runners());
    set_upgrade_step_runners(library_step_runners());
    set_folder_io_opener({});
    setenv("HOME", old_home.c_str(), 1);
    HvTest::TearDown();
  }

  std::uint32_t strikes(const std::string& path) {
    auto n = read_upgrade_strikes(data_dir, path);
    EXPECT_TRUE(n);
    return n ? *n : 999;
  }
  void add_strikes(const std::string& path, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(add_upgrade_strike(data_dir, path));
  }
  HvAnswer status() { return call(state, "get_container_upgrade_status"); }
  // Stops the task and waits until its thread has left its last pass (it holds a reference to
  // the state until then), so that no stale pass touches the note afterwards.
  void stop_and_settle() {
    stop_container_upgrade_task(*state);
    for (int i = 0; i < 1000 && state.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state.use_count(), 1);
  }

  fs::path data_dir;
  std::string old_home;
};

TEST_F(UpgradeTest, NoteKeyIsKeyedAndSharedBySpellingsOfOnePath) {
  const auto p = make_container("keyed.iso");
  auto key = upgrade_note_key(p);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Not the plain hash of the path: reading the note must not confirm which file is a vault.
  const auto plain = vk::crypto::blake3_hash(vk::crypto::as_bytes(fs::canonical(p).string()));
  std::string plain_hex;
  for (auto b : plain) {
    static constexpr char d[] = "0123456789abcdef";
    plain_hex += d[b >> 4];
    plain_hex += d[b & 15];
  }
  EXPECT_NE(*key, plain_hex);

  const std::string other_spelling = (dir / "sub" / ".." / "keyed.iso").string();
  fs::create_directories(dir / "sub");
  fs::create_symlink(p, dir / "link.iso");
  EXPECT_EQ(*upgrade_note_key(other_spelling), *key);
  EXPECT_EQ(*upgrade_note_key((dir / "link.iso").string()), *key);
  EXPECT_NE(*upgrade_note_key((dir / "other.iso").string()), *key);

  add_strikes(other_spelling, 1);
  EXPECT_EQ(strikes(p), 1u);
  EXPECT_EQ(read_text(data_dir / kUpgradeNoteFileName).find(plain_hex), std::string::npos);
}

TEST_F(UpgradeTest, StrikesAddReadAndClear) {
  const fs::path fresh = dir / "data" / "nested";
  const std::string p = (dir / "c.iso").string();
  // Missing note: no strikes, and a clear creates nothing.
  EXPECT_EQ(*read_upgrade_strikes(fresh, p), 0u);
  ASSERT_TRUE(clear_upgrade_strikes(fresh, p));
  EXPECT_FALSE(fs::exists(fresh));

  // The first add creates the folder (private) and the note (0600).
  ASSERT_TRUE(add_upgrade_strike(fresh, p));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fresh / kUpgradeNoteFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(add_upgrade_strike(fresh, p));
  EXPECT_EQ(*read_upgrade_strikes(fresh, p), 2u);
  const auto key = *upgrade_note_key(p);
  EXPECT_EQ(read_text(fresh / kUpgradeNoteFileName), "{" + entry(key, 2, "1.9.3") + "}");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh), fs::directory_iterator()), 1);

  // Clearing the last entry removes the file; another container's entry keeps it.
  const std::string q = (dir / "d.iso").string();
  ASSERT_TRUE(add_upgrade_strike(fresh, q));
  ASSERT_TRUE(clear_upgrade_strikes(fresh, p));
  EXPECT_EQ(*read_upgrade_strikes(fresh, p), 0u);
  EXPECT_EQ(*read_upgrade_strikes(fresh, q), 1u);
  ASSERT_TRUE(clear_upgrade_strikes(fresh, q));
  EXPECT_FALSE(fs::exists(fresh / kUpgradeNoteFileName));
}

TEST_F(UpgradeTest, EntriesOfOtherVersionsAndTheCeiling) {
  const std::string p = (dir / "c.iso").string();
  const std::string q = (dir / "q.iso").string();
  const auto kp = *upgrade_note_key(p);
  const auto kq = *upgrade_note_key(q);
  fs::create_directories(data_dir);
  write_text(data_dir / kUpgradeNoteFileName,
             "{" + entry(kp, 5, "1.9.2") + "," + entry(kq, 4294967295u, "1.9.3") + "}");
  EXPECT_EQ(strikes(p), 0u);
  EXPECT_EQ(strikes(q), 4294967295u);
  add_strikes(p, 1);
  add_strikes(q, 1);
  const std::string expected_text = "{" + std::string(kp < kq ? entry(kp, 1, "1.9.3") + "," +
                                                                     entry(kq, 4294967295u, "1.9.3")
                                                               : entry(kq, 4294967295u, "1.9.3") +
                                                                     "," + entry(kp, 1, "1.9.3")) +
                                    "}";
  EXPECT_EQ(read_text(data_dir / kUpgradeNoteFileName), expected_text);
}

TEST_F(UpgradeTest, UnreadableNotePausesEveryOperationAndIsNeverOverwritten) {
  const std::string p = (dir / "c.iso").string();
  const auto key = *upgrade_note_key(p);
  std::string oversized = "{" + entry(key, 1, "1.9.3") + "}";
  oversized.append(kMaxUpgradeNoteBytes + 1 - oversized.size(), ' ');
  const std::vector<std::string> bad = {
      oversized,
      "{not json",
      "{\"" + key + "\":{\"strikes\":1,\"strikes\":1,\"app_version\":\"1.9.3\"}}",
      "{" + entry(key, 1, "1.9.3") + "} trailing",
      "{\"" + key + "\":{\"strikes\":-1,\"app_version\":\"1.9.3\"}}",
  };
  fs::create_directories(data_dir);
  for (const auto& text : bad) {
    write_text(data_dir / kUpgradeNoteFileName, text);
    auto read = read_upgrade_strikes(data_dir, p);
    ASSERT_FALSE(read);
    EXPECT_EQ(upgrade_refusal_text(read.error().code), "UPGRADE_PAUSED");
    auto added = add_upgrade_strike(data_dir, p);
    ASSERT_FALSE(added);
    EXPECT_EQ(upgrade_refusal_text(added.error().code), "UPGRADE_PAUSED");
    auto cleared = clear_upgrade_strikes(data_dir, p);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(upgrade_refusal_text(cleared.error().code), "UPGRADE_PAUSED");
    EXPECT_EQ(read_text(data_dir / kUpgradeNoteFileName), text) << text.substr(0, 40);
  }
  // A note exactly at the limit still reads.
  std::string at_limit = "{" + entry(key, 1, "1.9.3") + "}";
  at_limit.append(kMaxUpgradeNoteBytes - at_limit.size(), ' ');
  write_text(data_dir / kUpgradeNoteFileName, at_limit);
  EXPECT_EQ(strikes(p), 1u);
  // A note path that is not a file, and a data folder that is a file.
  fs::remove(data_dir / kUpgradeNoteFileName);
  fs::create_directory(data_dir / kUpgradeNoteFileName);
  EXPECT_FALSE(read_upgrade_strikes(data_dir, p));
  EXPECT_FALSE(add_upgrade_strike(data_dir, p));
  fs::remove(data_dir / kUpgradeNoteFileName);
  write_text(dir / "plain-file", "x");
  EXPECT_FALSE(add_upgrade_strike(dir / "plain-file", p));
  EXPECT_EQ(read_text(dir / "plain-file"), "x");
}

TEST_F(UpgradeTest, WithoutTheMachineSeedTheNoteCountsAsUnreadable) {
  const std::string p = (dir / "c.iso").string();
  add_strikes(p, 1);
  const std::string before = read_text(data_dir / kUpgradeNoteFileName);
  // Another chip cannot unseal this machine's seed any more.
  rig_->replace_chip();
  vk::hardware::discard_cached_tpm_context();
  auto read = read_upgrade_strikes(data_dir, p);
  ASSERT_FALSE(read);
  EXPECT_EQ(upgrade_refusal_text(read.error().code), "UPGRADE_PAUSED");
  EXPECT_FALSE(add_upgrade_strike(data_dir, p));
  EXPECT_FALSE(clear_upgrade_strikes(data_dir, p));
  EXPECT_EQ(read_text(data_dir / kUpgradeNoteFileName), before);
}

TEST_F(UpgradeTest, ConcurrentChangesOfTheNoteAreNotLost) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back((dir / ("c" + std::to_string(i) + ".iso")).string());
  std::vector<std::thread> threads;
  for (const auto& p : paths) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(add_upgrade_strike(data_dir, p));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(strikes(p), 5u) << p;
}

// ---- Status and actions ------------------------------------------------------------------------

TEST_F(UpgradeTest, StatusOfAContainerWithoutUpgradeWork) {
  const auto p = make_container("plain.iso");
  ASSERT_TRUE(open(p).ok);
  const auto s = status();
  ASSERT_TRUE(s.ok) << s.value.dump();
  EXPECT_EQ(s.value.dump(),
            R"({"format":"v14","notice":null,"progress":null,"writesBlocked":false,"strikes":0,)"
            R"("retryAvailable":false,"upgradeNowAvailable":false,"stopped":null})");
  // A paused notice on a container with nothing pending offers no retry.
  store_container_upgrade_notice(*state, UpgradeNotice{"UPGRADE_PAUSED", std::nullopt, 5});
  const auto paused = status();
  EXPECT_EQ(paused.value["retryAvailable"], false);
  EXPECT_EQ(paused.value["notice"].dump(),
            R"({"code":"UPGRADE_PAUSED","neededBytes":null,"excessBytes":5})");
  const auto retry = call(state, "retry_container_upgrade");
  ASSERT_TRUE(retry.ok) << retry.value.dump();
  EXPECT_EQ(retry.value["started"], false);
  EXPECT_EQ(retry.value["format"], "v14");
  EXPECT_FALSE(get_container_upgrade_job(*state));
}

TEST_F(UpgradeTest, WhichActionsTheStatusOffers) {
  struct Case {
    bool v14;
    std::string code;
    bool retry;
    bool upgrade_now;
  };
  const std::vector<Case> cases = {
      {false, "UPGRADE_PAUSED", true, false},
      {false, "UPGRADE_PAUSED_NO_ROOM", false, false},
      {false, "upgrade_paused", false, false},
      {false, "CLOUD_SYNCED_FOLDER", false, true},
      {false, "CONTAINER_BUSY", false, true},
      {false, "LOW_DISK_SPACE", false, false},
      {true, "CLOUD_SYNCED_FOLDER", false, false},
      {true, "CONTAINER_BUSY", false, false},
  };
  const auto v13 = make_container("old.iso", false);
  const auto v14 = make_container("new.iso", true);
  for (const auto& c : cases) {
    ASSERT_TRUE(open(c.v14 ? v14 : v13).ok);
    store_container_upgrade_notice(*state, UpgradeNotice{c.code, std::nullopt, std::nullopt});
    const auto s = status();
    ASSERT_TRUE(s.ok) << s.value.dump();
    EXPECT_EQ(s.value["format"], c.v14 ? "v14" : "v13");
    EXPECT_EQ(s.value["retryAvailable"], c.retry) << c.code << " v14=" << c.v14;
    EXPECT_EQ(s.value["upgradeNowAvailable"], c.upgrade_now) << c.code << " v14=" << c.v14;
  }
}

TEST_F(UpgradeTest, DecoyBlockedAndSessionlessCallers) {
  const auto p = make_container("c.iso", false);
  // No session: the status and the answer builder give the session errors.
  EXPECT_EQ(status().code(), "VAULT_LOCKED");
  auto described = describe_upgrade_start(*state, false);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), AppError::Kind::VaultLocked);
  ASSERT_TRUE(open(p).ok);

  // Writes blocked: both actions refuse, the status still answers.
  state->container_writes_blocked.store(true);
  for (const char* action : {"retry_container_upgrade", "upgrade_container_now"}) {
    const auto a = call(state, action);
    EXPECT_EQ(a.message(), "Validation error: CONTAINER_UPGRADE_PENDING") << action;
  }
  EXPECT_EQ(status().value["writesBlocked"], true);
  state->container_writes_blocked.store(false);

  // Decoy: a neutral status, and both actions refused.
  enter_decoy();
  const auto s = status();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value.dump(),
            R"({"format":null,"notice":null,"progress":null,"writesBlocked":false,"strikes":0,)"
            R"("retryAvailable":false,"upgradeNowAvailable":false,"stopped":null})");
  for (const char* action : {"retry_container_upgrade", "upgrade_container_now"}) {
    EXPECT_EQ(call(state, action).message(), "Validation error: Operation unavailable.") << action;
  }
}

TEST_F(UpgradeTest, UnreadableNoteFailsStatusAndActionsMissingNoteDoesNot) {
  const auto p = make_container("c.iso", false);
  ASSERT_TRUE(open(p).ok);
  add_strikes(p, 2);
  EXPECT_EQ(status().value["strikes"], 2);
  // Retry clears the strikes of a legacy container and opens it again.
  const auto before = opens();
  const auto retried = call(state, "retry_container_upgrade");
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_EQ(retried.value.dump(), R"({"started":false,"format":"v13","notice":null})");
  EXPECT_EQ(strikes(p), 0u);
  EXPECT_GT(opens(), before);
  EXPECT_EQ(status().value["strikes"], 0);

  write_text(data_dir / kUpgradeNoteFileName, "{");
  for (const char* name :
       {"get_container_upgrade_status", "retry_container_upgrade", "upgrade_container_now"}) {
    const auto a = call(state, name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.message(), "Validation error: UPGRADE_PAUSED") << name;
  }
  EXPECT_EQ(read_text(data_dir / kUpgradeNoteFileName), "{");
}

// ---- Pre-checks --------------------------------------------------------------------------------

TEST(UpgradePrechecks, CloudSyncedFolders) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/Dropbox/vault.iso", true},
      {"/home/u/ OneDrive - Acme /vault.iso", true},
      {"/home/u/Google Drive/vault.iso", true},
      {"C:\\Users\\u\\pCloud\\vault.iso", true},
      {"/home/u/nextcloud-me@example.org/v.iso", true},
      {"/home/u/protondrive/v.iso", false},
      {"/home/u/Documents/vault.iso", false},
      {"/home/u/dropboxes/vault.iso", false},
  };
  for (const auto& [path, refused] : cases) {
    const auto r = check_cloud_synced_folder(path);
    EXPECT_EQ(r.has_value(), refused) << path;
    if (r) {
      EXPECT_EQ(upgrade_refusal_text(r->code), "CLOUD_SYNCED_FOLDER");
    }
  }
}

TEST(UpgradePrechecks, SpaceNeededAndItsOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
      {8 * kGiB, 10 * kGiB, 8 * kGiB + 64 * kMiB + 2 * kGiB},
      {3 * kGiB, 100 * kGiB, 3 * kGiB + 64 * kMiB + 5 * kGiB},
      {0, 0, 64 * kMiB + 2 * kGiB},
      {kMax - 64 * kMiB, 0, kMax},
      {kMax - 64 * kMiB + 1, 0, kMax},
      {0, kMax / 5 + 1, kMax},
      {kMax - 64 * kMiB - 2 * kGiB, 0, kMax},
      {kMax - 64 * kMiB - 2 * kGiB - 1, 0, kMax - 1},
  };
  for (const auto& [used, len, needed] : cases) {
    EXPECT_EQ(conversion_space_needed(used, len), needed) << used << " " << len;
  }
}

TEST(UpgradePrechecks, DiskSpaceByFileSystem) {
  struct Case {
    std::optional<std::int64_t> type;
    std::optional<std::uint64_t> available;
    std::uint64_t used;
    std::uint64_t len;
    std::optional<std::uint64_t> refused_needing;
  };
  const std::uint64_t need = 8 * kGiB + 64 * kMiB + 2 * kGiB;
  const std::vector<Case> cases = {
      {kBtrfsSuperMagic, 2 * kGiB, 8 * kGiB, 10 * kGiB, need},
      {kBtrfsSuperMagic, need - 1, 8 * kGiB, 10 * kGiB, need},
      {kBtrfsSuperMagic, need, 8 * kGiB, 10 * kGiB, std::nullopt},
      {kBtrfsSuperMagic, std::nullopt, 8 * kGiB, 10 * kGiB, need},
      {kExt4, 0, 8 * kGiB, 10 * kGiB, std::nullopt},
      {std::nullopt, 1ULL << 60, 8 * kGiB, 10 * kGiB, need},
  };
  for (const auto& c : cases) {
    std::string asked;
    use_folder_facts(c.type, c.available, &asked);
    const auto r = check_conversion_disk_space("/data/vaults/v.iso", c.used, c.len);
    EXPECT_EQ(asked, "/data/vaults");
    ASSERT_EQ(r.has_value(), c.refused_needing.has_value());
    if (r) {
      EXPECT_EQ(upgrade_refusal_text(r->code), "LOW_DISK_SPACE");
      EXPECT_EQ(r->needed_bytes, c.refused_needing);
      EXPECT_EQ(upgrade_notice_json(upgrade_refusal_notice(*r)).dump(),
                R"({"code":"LOW_DISK_SPACE","neededBytes":)" + std::to_string(need) +
                    R"(,"excessBytes":null})");
    }
  }
  set_folder_io_opener({});
  EXPECT_EQ(container_folder("v.iso"), ".");
  EXPECT_EQ(container_folder("/v.iso"), "/");
}

TEST(UpgradePrechecks, ConversionPrecheckNotices) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, R"({"code":"UPGRADE_TOO_SMALL","neededBytes":null,"excessBytes":null})"},
      {1, R"({"code":"UPGRADE_INCONSISTENT_TABLE","neededBytes":null,"excessBytes":null})"},
      {2, R"({"code":"UPGRADE_FILE_LIST_TOO_LONG","neededBytes":null,"excessBytes":77})"},
      {3, R"({"code":"UPGRADE_NO_STAGING_SPACE","neededBytes":77,"excessBytes":null})"},
      {4, R"({"code":"UPGRADE_UNSAFE_DRIVE","neededBytes":null,"excessBytes":null})"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(upgrade_notice_json(precheck_notice(code, 77)).dump(), text);
  }
}

// Another process that holds the container's flock until released.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    int hold[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_fd_ = hold[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  ~ForeignLock() {
    ::close(release_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST_F(UpgradeTest, GateRefusalsLeaveTheContainerUnconvertedWithANotice) {
  fs::create_directories(dir / "Dropbox");
  const auto local = make_container("legacy.iso", false);
  const auto synced = make_container("Dropbox/legacy.iso", false);
  const auto hidden = make_container("Dropbox/two.iso", false, true);
  state->v14_migrate_allowed.store(true);
  int conversions = 0;
  set_container_conversion_runners(
      {{}, [&](hv::OpenContainer c, vk::memory::SecretString, UpgradeLock lock)
               -> hv::HvResult<ConversionTaskResult> {
         ++conversions;
         EXPECT_GE(lock.fd(), 0);
         return ConversionTaskResult{ConversionTaskResult::Kind::NotEligible, std::move(c), false,
                                     0, 0};
       }});
  auto notice_after_open = [&](const std::string& path, std::string_view password = kPassword) {
    const auto a = open(path, password);
    EXPECT_TRUE(a.ok) << a.value.dump();
    const auto s = status();
    EXPECT_EQ(s.value["format"], "v13");
    return s.value["notice"].is_null() ? std::string("none")
                                       : s.value["notice"]["code"].get<std::string>();
  };

  EXPECT_EQ(notice_after_open(synced), "CLOUD_SYNCED_FOLDER");
  EXPECT_EQ(status().value["upgradeNowAvailable"], true);
  EXPECT_EQ(conversions, 0);
  // The hidden volume skips both stages, wherever it lies.
  EXPECT_EQ(notice_after_open(hidden, kHiddenPassword), "none");
  EXPECT_EQ(conversions, 0);
  {
    ForeignLock foreign(local);
    EXPECT_EQ(notice_after_open(local), "CONTAINER_BUSY");
  }
  EXPECT_EQ(conversions, 0);
  add_strikes(local, 2);
  EXPECT_EQ(notice_after_open(local), "UPGRADE_PAUSED");
  EXPECT_EQ(status().value["retryAvailable"], true);
  ASSERT_TRUE(clear_upgrade_strikes(data_dir, local));
  use_folder_facts(kBtrfsSuperMagic, 1 * kGiB);
  EXPECT_EQ(notice_after_open(local), "LOW_DISK_SPACE");
  EXPECT_GT(status().value["notice"]["neededBytes"].get<std::uint64_t>(), 2 * kGiB);
  use_folder_facts(kExt4, 0);
  EXPECT_EQ(notice_after_open(local), "none");
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(strikes(local), 0u);  // added for the task, cleared after it
  // Without the permission nothing is tried.
  state->v14_migrate_allowed.store(false);
  EXPECT_EQ(notice_after_open(synced), "none");
  EXPECT_EQ(conversions, 1);
  // The decoy session is never converted.
  state->v14_migrate_allowed.store(true);
}

TEST_F(UpgradeTest, UpgradeNowSkipsTheCloudCheckForThatContainerOnly) {
  fs::create_directories(dir / "Dropbox");
  const auto synced = make_container("Dropbox/legacy.iso", false);
  state->v14_migrate_allowed.store(true);
  std::vector<std::string> converted;
  set_container_conversion_runners(
      {{}, [&](hv::OpenContainer c, vk::memory::SecretString, UpgradeLock)
               -> hv::HvResult<ConversionTaskResult> {
         converted.push_back(c.path);
         return ConversionTaskResult{ConversionTaskResult::Kind::PrecheckFailed, std::move(c),
                                     false, 3, 4096};
       }});
  ASSERT_TRUE(open(synced).ok);
  EXPECT_EQ(status().value["notice"]["code"], "CLOUD_SYNCED_FOLDER");
  const auto now = call(state, "upgrade_container_now");
  ASSERT_TRUE(now.ok) << now.value.dump();
  EXPECT_EQ(now.value.dump(),
            R"({"started":false,"format":"v13","notice":{"code":"UPGRADE_NO_STAGING_SPACE",)"
            R"("neededBytes":4096,"excessBytes":null}})");
  EXPECT_EQ(converted.size(), 1u);
  // The request was consumed: the next plain retry meets the cloud check again.
  const auto retry = call(state, "retry_container_upgrade");
  ASSERT_TRUE(retry.ok);
  EXPECT_EQ(retry.value["notice"]["code"], "CLOUD_SYNCED_FOLDER");
  EXPECT_EQ(converted.size(), 1u);
}

TEST_F(UpgradeTest, AFailedConversionBlocksWritesOfThatSession) {
  const auto p = make_container("legacy.iso", false);
  ASSERT_TRUE(open(p).ok);
  state->v14_migrate_allowed.store(true);
  set_container_conversion_runners(
      {{}, [](hv::OpenContainer, vk::memory::SecretString, UpgradeLock)
               -> hv::HvResult<ConversionTaskResult> { throw std::runtime_error("torn"); }});
  const auto a = open(p);
  EXPECT_EQ(a.message(), "Validation error: CONTAINER_UPGRADE_INTERRUPTED");
  EXPECT_TRUE(state->container_writes_blocked.load());
  EXPECT_EQ(strikes(p), 1u);  // the crashed task's strike stays
  const auto w = call(state, "write_to_hidden_vault", {{"vaultPath", "/a.txt"}, {"content", "x"}});
  EXPECT_EQ(w.message(), "Validation error: CONTAINER_UPGRADE_PENDING");

  // A task whose session ended meanwhile answers that the vault is locked.
  const std::uint64_t epoch = state->hidden_vault_session_epoch.load();
  state->hidden_vault_session_epoch.fetch_add(1);
  EXPECT_EQ(fail_interrupted_upgrade(*state, p, epoch, nullptr).kind(),
            AppError::Kind::VaultLocked);
}

// ---- The background task -----------------------------------------------------------------------

// Puts an upgrade record on a v14 container: the old layout still to wipe from the region start.
void leave_wipe_pending(hv::OpenContainer& c) {
  ASSERT_TRUE(c.v14 && c.placement && c.volume);
  hv::UpgradeState upgrade;
  upgrade.headers_wiped = true;
  upgrade.wipe_cursor = c.placement->base_offset;
  c.volume->upgrade = upgrade;
  c.dirty = true;
  ASSERT_TRUE(hv::flush_container(c));
}

// A wipe step that moves the cursor by its budget and ends the upgrade at the region's end.
hv::HvResult<UpgradeStepResult> fake_wipe(hv::OpenContainer& c, std::uint64_t budget) {
  auto& upgrade = *c.volume->upgrade;
  const std::uint64_t end = c.placement->base_offset + c.placement->length;
  const std::uint64_t next = std::min(end, *upgrade.wipe_cursor + budget);
  if (next >= end) {
    c.volume->upgrade.reset();
  } else {
    upgrade.wipe_cursor = next;
  }
  c.dirty = true;
  if (auto f = hv::flush_container(c); !f) return std::unexpected(f.error());
  return UpgradeStepResult{next >= end ? UpgradeStepResult::Kind::Finished
                                       : UpgradeStepResult::Kind::Advanced,
                           0};
}

template <typename F>
bool wait_until(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(UpgradeTest, WorkerRunsTheWipeToTheEndAndClearsItsStrike) {
  const auto p = make_container("pending.iso");
  {
    auto c = open_direct(p);
    leave_wipe_pending(c);
    hv::drop_container(std::move(c));
  }
  std::vector<std::uint64_t> budgets;
  std::mutex m;
  set_upgrade_step_runners({{}, [&](hv::OpenContainer& c, std::uint64_t budget) {
                              std::lock_guard lock(m);
                              budgets.push_back(budget);
                              return fake_wipe(c, budget);
                            }});
  state->v14_migrate_allowed.store(true);
  ASSERT_TRUE(open(p).ok);
  ASSERT_TRUE(wait_until([&] {
    auto s = status();
    return s.value["progress"].is_object() && s.value["progress"]["phase"] == "done";
  }));
  const auto s = status();
  EXPECT_EQ(s.value["progress"]["doneBytes"], s.value["progress"]["totalBytes"]);
  EXPECT_TRUE(s.value["notice"].is_null());
  EXPECT_EQ(s.value["strikes"], 0);
  EXPECT_EQ(s.value["retryAvailable"], false);
  EXPECT_FALSE(get_container_upgrade_job(*state));
  std::lock_guard lock(m);
  ASSERT_GE(budgets.size(), 2u);
  for (auto b : budgets) {
    EXPECT_EQ(b % 4096, 0u);
    EXPECT_LE(b, 67'108'864u);
  }
  auto c = open_direct(p);
  EXPECT_FALSE(c.volume->upgrade);
}

// Fills every free page-aligned gap of the data area with one file piece that ends 100 bytes
// short of the gap's end: no free whole page is left anywhere, and the piece's last page is only
// partly live. The pieces are never read before the wipe step stops.
void fill_to_the_last_page(hv::OpenContainer& c) {
  ASSERT_TRUE(c.v14 && c.placement && c.volume);
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t low = (c.v14->layout.band + kPage - 1) & ~(kPage - 1);
  const std::uint64_t high = c.placement->length & ~(kPage - 1);
  for (std::uint8_t n = 1;; ++n) {
    auto extents = hv::collect_file_extents(c.volume->file_table, c.v14->layout.band,
                                            c.placement->length);
    ASSERT_TRUE(extents);
    const hv::FreeGap gap = hv::largest_free_gap(*extents, low, high);
    if (gap.len == 0) break;
    ASSERT_LT(n, 200);
    const auto len = static_cast<std::uint32_t>(gap.len - 100);
    hv::FileTableEntry filler;
    filler.id.fill(n);
    filler.id[0] = 0xf1;
    filler.parent_id = c.volume->root_id;
    filler.name = "filler" + std::to_string(n);
    filler.size = len - 28;
    filler.chunks.push_back({0, len - 28, gap.start, len, 1, 0});
    c.volume->file_table.push_back(std::move(filler));
  }
  c.dirty = true;
  ASSERT_TRUE(hv::flush_container(c));
}

TEST_F(UpgradeTest, AWipeWithoutAFreePageStopsWithItsReasonUntilTheVolumeChanges) {
  const auto p = make_container("full.iso");
  {
    auto c = open_direct(p);
    fill_to_the_last_page(c);
    leave_wipe_pending(c);
    hv::drop_container(std::move(c));
  }
  if (HasFatalFailure()) return;
  std::atomic<int> steps{0};
  set_upgrade_step_runners({{}, [&](hv::OpenContainer& c, std::uint64_t budget) {
                              ++steps;
                              return library_step_runners().wipe(c, budget);
                            }});
  state->v14_migrate_allowed.store(true);
  ASSERT_TRUE(open(p).ok);
  ASSERT_TRUE(wait_until([&] { return steps.load() >= 1 && !get_container_upgrade_job(*state); }));
  auto s = status();
  ASSERT_TRUE(s.ok) << s.value.dump();
  EXPECT_EQ(s.value["stopped"], nlohmann::json({{"reason", "NO_FREE_PAGE"}})) << s.value.dump();
  EXPECT_EQ(s.value["notice"]["code"], "UPGRADE_WIPE_STOPPED") << s.value.dump();
  EXPECT_TRUE(s.value["progress"].is_null()) << s.value.dump();
  EXPECT_EQ(s.value["strikes"], 0);
  const int at_stop = steps.load();  // steps over whole live blocks advance before the stop

  // Opened again with nothing changed: no step runs, the stop and its reason stay.
  ASSERT_TRUE(open(p).ok);
  stop_and_settle();
  EXPECT_EQ(steps.load(), at_stop);
  s = status();
  EXPECT_EQ(s.value["stopped"]["reason"], "NO_FREE_PAGE") << s.value.dump();
  EXPECT_EQ(s.value["notice"]["code"], "UPGRADE_WIPE_STOPPED") << s.value.dump();

  // A file removed frees room: the next open runs the wipe again.
  {
    auto c = open_direct(p);
    std::erase_if(c.volume->file_table,
                  [](const hv::FileTableEntry& e) { return e.name == "filler1"; });
    c.dirty = true;
    ASSERT_TRUE(hv::flush_container(c));
    hv::drop_container(std::move(c));
  }
  ASSERT_TRUE(open(p).ok);
  EXPECT_TRUE(wait_until([&] { return steps.load() > at_stop; }));
  stop_and_settle();
}

TEST_F(UpgradeTest, AnInterruptedStepPausesTheNextOpenUntilRetry) {
  const auto p = make_container("pending.iso");
  {
    auto c = open_direct(p);
    leave_wipe_pending(c);
    hv::drop_container(std::move(c));
  }
  add_strikes(p, 1);
  std::atomic<int> steps{0};
  set_upgrade_step_runners({{}, [&](hv::OpenContainer&, std::uint64_t)
                                    -> hv::HvResult<UpgradeStepResult> {
                              ++steps;
                              return UpgradeStepResult{UpgradeStepResult::Kind::Interrupted, 0};
                            }});
  ASSERT_TRUE(open(p).ok);  // migration not allowed: the gate adds no strike of its own
  stop_and_settle();
  state->v14_migrate_allowed.store(true);
  refresh_container_upgrade_worker(state);
  ASSERT_TRUE(wait_until([&] { return state->container_writes_blocked.load(); }));
  ASSERT_TRUE(wait_until([&] { return !get_container_upgrade_job(*state); }));
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(strikes(p), 2u);
  EXPECT_EQ(get_container_upgrade_notice(*state)->code, "CONTAINER_UPGRADE_INTERRUPTED");
  EXPECT_EQ(call(state, "retry_container_upgrade").message(),
            "Validation error: CONTAINER_UPGRADE_PENDING");

  // Opened again (without the permission, so the gate leaves the strikes alone): paused.
  state->v14_migrate_allowed.store(false);
  ASSERT_TRUE(open(p).ok);
  EXPECT_FALSE(state->container_writes_blocked.load());
  auto s = status();
  EXPECT_EQ(s.value["notice"]["code"], "UPGRADE_PAUSED");
  EXPECT_EQ(s.value["retryAvailable"], true);
  EXPECT_EQ(s.value["strikes"], 2);
  EXPECT_FALSE(get_container_upgrade_job(*state));
  EXPECT_EQ(steps.load(), 1);

  // Retry clears the strikes and starts a job again.
  set_upgrade_step_runners({{}, fake_wipe});
  state->v14_migrate_allowed.store(true);
  const auto r = call(state, "retry_container_upgrade");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["format"], "v14");
  ASSERT_TRUE(wait_until([&] {
    auto st = status();
    return st.value["progress"].is_object() && st.value["progress"]["phase"] == "done";
  }));
  EXPECT_EQ(strikes(p), 0u);
}

TEST_F(UpgradeTest, RefreshStartsAtOneStrikePausesAtTwoAndOnlyStopsWhileBlocked) {
  const auto p = make_container("pending.iso");
  {
    auto c = open_direct(p);
    leave_wipe_pending(c);
    hv::drop_container(std::move(c));
  }
  // A step that never finishes keeps the job registered.
  set_upgrade_step_runners({{}, [](hv::OpenContainer& c, std::uint64_t) {
                              return hv::HvResult<UpgradeStepResult>(
                                  UpgradeStepResult{UpgradeStepResult::Kind::Advanced, 0});
                              (void)c;
                            }});
  state->v14_migrate_allowed.store(true);
  ASSERT_TRUE(open(p).ok);
  const std::uint64_t g0 = state->container_upgrade_generation.load();
  ASSERT_TRUE(get_container_upgrade_job(*state));
  EXPECT_EQ(get_container_upgrade_job(*state)->generation, g0);
  auto progress = *state->container_upgrade_progress.lock_ignoring_poison();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->phase, "wipe");
  EXPECT_EQ(progress->done, 0u);

  stop_and_settle();
  ASSERT_TRUE(clear_upgrade_strikes(data_dir, p));
  add_strikes(p, 1);
  refresh_container_upgrade_worker(state);
  EXPECT_TRUE(get_container_upgrade_job(*state));
  EXPECT_FALSE(get_container_upgrade_notice(*state));

  stop_and_settle();
  ASSERT_TRUE(clear_upgrade_strikes(data_dir, p));
  add_strikes(p, 2);
  refresh_container_upgrade_worker(state);
  EXPECT_FALSE(get_container_upgrade_job(*state));
  EXPECT_EQ(get_container_upgrade_notice(*state)->code, "UPGRADE_PAUSED");

  ASSERT_TRUE(clear_upgrade_strikes(data_dir, p));
  store_container_upgrade_notice(*state, UpgradeNotice{"LOW_DISK_SPACE", 1, std::nullopt});
  for (auto* flag : {&state->container_writes_blocked, &state->container_upgrade_held}) {
    flag->store(true);
    const auto before = state->container_upgrade_generation.load();
    refresh_container_upgrade_worker(state);
    EXPECT_GT(state->container_upgrade_generation.load(), before);
    EXPECT_FALSE(get_container_upgrade_job(*state));
    EXPECT_FALSE(*state->container_upgrade_progress.lock_ignoring_poison());
    EXPECT_EQ(get_container_upgrade_notice(*state)->code, "LOW_DISK_SPACE");
    flag->store(false);
  }
}

TEST_F(UpgradeTest, StepOutcomesOnJobProgressNoticeAndStrikes) {
  const auto p = make_container("c.iso");
  ASSERT_TRUE(open(p).ok);
  using K = UpgradeStepOutcome::Kind;
  struct Case {
    K kind;
    bool stop;
    bool job_left;
    std::string phase;  // "" = no progress
    std::string notice;  // "" = none
    bool blocked;
    std::uint32_t strikes_after;
  };
  // Each case starts from a job of the current generation whose strike (1) is recorded, with a
  // "wipe" progress and a "LOW_DISK_SPACE" notice standing.
  const std::vector<Case> cases = {
      {K::ResealAdvanced, false, true, "reseal", "LOW_DISK_SPACE", false, 1},
      {K::ResealFinished, false, true, "wipe", "LOW_DISK_SPACE", false, 1},
      {K::WipeAdvanced, false, true, "wipe", "LOW_DISK_SPACE", false, 1},
      {K::UpgradeFinished, true, false, "done", "", false, 0},
      {K::NoRoom, true, false, "", "UPGRADE_PAUSED_NO_ROOM", false, 0},
      {K::WipeStopped, true, false, "", "UPGRADE_WIPE_STOPPED", false, 0},
      {K::NothingToDo, true, false, "", "LOW_DISK_SPACE", false, 0},
      {K::TooManyDamaged, true, false, "wipe", "UPGRADE_TOO_MANY_DAMAGED", false, 1},
      {K::Interrupted, true, false, "wipe", "CONTAINER_UPGRADE_INTERRUPTED", true, 1},
      {K::LowDiskSpace, true, false, "", "LOW_DISK_SPACE", false, 0},
      {K::Paused, true, false, "wipe", "UPGRADE_PAUSED", false, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clear_upgrade_strikes(data_dir, p));
    add_strikes(p, 1);
    state->container_writes_blocked.store(false);
    state->container_upgrade_cancel.store(false);
    ContainerUpgradeJob job;
    job.container_path.assign(p.begin(), p.end());
    job.generation = state->container_upgrade_generation.fetch_add(1) + 1;
    job.session_epoch = state->hidden_vault_session_epoch.load();
    job.strike_recorded = true;
    set_container_upgrade_job(*state, job);
    store_container_upgrade_progress(*state, ContainerUpgradeProgress{"wipe", 10, 100});
    store_container_upgrade_notice(*state, UpgradeNotice{"LOW_DISK_SPACE", 9, std::nullopt});
    UpgradeStepOutcome outcome;
    outcome.kind = c.kind;
    outcome.cursor = 40;
    outcome.done = 50;
    outcome.total = 100;
    outcome.needed = 9;
    outcome.strike_recorded = true;
    const int k = static_cast<int>(c.kind);
    EXPECT_EQ(apply_upgrade_step_outcome(*state, job, outcome), c.stop) << k;
    EXPECT_EQ(get_container_upgrade_job(*state).has_value(), c.job_left) << k;
    const auto progress = *state->container_upgrade_progress.lock_ignoring_poison();
    EXPECT_EQ(progress ? progress->phase : "", c.phase) << k;
    const auto notice = get_container_upgrade_notice(*state);
    EXPECT_EQ(notice ? notice->code : "", c.notice) << k;
    EXPECT_EQ(state->container_writes_blocked.load(), c.blocked) << k;
    EXPECT_EQ(strikes(p), c.strikes_after) << k;
    if (c.kind == K::ResealAdvanced) {
      EXPECT_EQ(get_container_upgrade_job(*state)->reseal_cursor, 40u);
      EXPECT_EQ(progress->done, 40u);
    }
    if (c.kind == K::UpgradeFinished) {
      EXPECT_EQ(progress->done, 100u);
    }
    // A superseded job changes nothing.
    set_container_upgrade_job(*state, job);
    state->container_upgrade_generation.fetch_add(1);
    EXPECT_TRUE(apply_upgrade_step_outcome(*state, job, outcome)) << k;
    EXPECT_TRUE(get_container_upgrade_job(*state)) << k;
    set_container_upgrade_job(*state, std::nullopt);
  }
}

TEST_F(UpgradeTest, ASessionClosedDuringAPassEndsTheJobAndClearsItsStrike) {
  const auto p = make_container("pending.iso");
  {
    auto c = open_direct(p);
    leave_wipe_pending(c);
    hv::drop_container(std::move(c));
  }
  std::atomic<bool> in_step{false};
  const std::uint64_t epoch_at_open = state->hidden_vault_session_epoch.load();
  set_upgrade_step_runners({{}, [&](hv::OpenContainer& c, std::uint64_t budget) {
                              in_step = true;
                              // Holds the container until the close has ended the session.
                              wait_until([&] {
                                return state->hidden_vault_session_epoch.load() != epoch_at_open;
                              });
                              return fake_wipe(c, budget);
                            }});
  state->v14_migrate_allowed.store(true);
  ASSERT_TRUE(open(p).ok);
  ASSERT_TRUE(wait_until([&] { return in_step.load(); }));
  EXPECT_EQ(strikes(p), 1u);
  const auto closed = call(state, "close_hidden_vault");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  ASSERT_TRUE(wait_until([&] { return !get_container_upgrade_job(*state); }));
  ASSERT_TRUE(wait_until([&] { return strikes(p) == 0; }));
  EXPECT_FALSE(state->container_writes_blocked.load());
}


// ---- End to end with the container library --------------------------------------------------

// Deterministic bytes that differ from piece to piece, so a piece read from the wrong place shows.
std::string patterned(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xff);
  }
  return out;
}

TEST_F(UpgradeTest, ALegacyContainerIsConvertedAtOpenAndItsBackgroundWorkRunsToTheEnd) {
  const auto p = make_container("legacy.iso", false, false, 16 * kMiB);
  const std::uint64_t chunk = hv::kVaultChunkLen;
  // Small, empty, exactly one piece, one byte over a piece, several pieces, and files in folders.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/note.txt", "a short note"},
      {"/empty.bin", ""},
      {"/one-piece.bin", patterned(chunk, 1)},
      {"/docs/over-a-piece.bin", patterned(chunk + 1, 2)},
      {"/docs/deep/several-pieces.bin", patterned(3 * chunk + 4321, 3)},
      {"/docs/deep/tiny.md", "#"},
  };
  std::vector<std::pair<std::string, std::string>> setup = {{"/docs", "/"}, {"/docs/deep", "/"}};
  setup.insert(setup.end(), files.begin(), files.end());
  put_files(p, setup);
  ASSERT_FALSE(open_direct(p).v14.has_value());

  auto read_back = [&](const std::string& vault_path) {
    const auto out = dir / "out.bin";
    fs::remove(out);
    const auto a = call(state, "extract_from_hidden_vault",
                        {{"vaultPath", vault_path}, {"outputPath", out.string()}});
    EXPECT_TRUE(a.ok) << vault_path << ": " << a.value.dump();
    const auto bytes = vk::test::read_file(out);
    return std::string(bytes.begin(), bytes.end());
  };
  auto check_files = [&](std::string_view when) {
    for (const auto& [vault_path, content] : files) {
      const auto got = read_back(vault_path);
      EXPECT_EQ(got.size(), content.size()) << when << ' ' << vault_path;
      EXPECT_TRUE(got == content) << when << ' ' << vault_path;
    }
    const auto listing = call(state, "list_hidden_vault_files", {{"vaultPath", "/docs/deep"}});
    ASSERT_TRUE(listing.ok) << listing.value.dump();
    std::vector<std::string> names;
    for (const auto& r : listing.value) names.push_back(r["path"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/docs/deep/several-pieces.bin",
                                               "/docs/deep/tiny.md"}))
        << when;
  };

  state->v14_migrate_allowed.store(true);
  const auto opened = open(p);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // Converted during the open itself.
  const auto first = status();
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["format"], "v14") << first.value.dump();
  EXPECT_TRUE(first.value["notice"].is_null()) << first.value.dump();

  // The background steps run until the worker reports the end; the wait is bounded.
  HvAnswer last;
  bool done = false;
  for (int i = 0; i < 1200 && !done; ++i) {
    last = status();
    ASSERT_TRUE(last.ok) << last.value.dump();
    ASSERT_TRUE(last.value["notice"].is_null()) << last.value.dump();
    done = last.value["progress"].is_object() && last.value["progress"]["phase"] == "done";
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << last.value.dump();
  EXPECT_EQ(last.value["progress"]["doneBytes"], last.value["progress"]["totalBytes"]);
  EXPECT_EQ(last.value["strikes"], 0);
  EXPECT_EQ(last.value["writesBlocked"], false);
  EXPECT_EQ(last.value["retryAvailable"], false);
  ASSERT_TRUE(wait_until([&] { return !get_container_upgrade_job(*state); }));
  check_files("after the upgrade");

  const auto closed = call(state, "close_hidden_vault");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  stop_and_settle();
  {
    auto c = open_direct(p);
    EXPECT_TRUE(c.v14.has_value());
    ASSERT_TRUE(c.volume);
    EXPECT_FALSE(c.volume->upgrade);
    hv::drop_container(std::move(c));
  }
  const auto again = open(p);
  ASSERT_TRUE(again.ok) << again.value.dump();
  const auto reopened = status();
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  EXPECT_EQ(reopened.value["format"], "v14");
  EXPECT_TRUE(reopened.value["notice"].is_null()) << reopened.value.dump();
  EXPECT_EQ(reopened.value["strikes"], 0);
  EXPECT_EQ(reopened.value["retryAvailable"], false);
  EXPECT_EQ(reopened.value["upgradeNowAvailable"], false);
  EXPECT_FALSE(get_container_upgrade_job(*state));
  check_files("after reopening");
}

}  // namespace
}  // namespace vk::app::test
