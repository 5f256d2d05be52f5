// The health summary, the recording of a run in the login payload and the target description.
#include <gtest/gtest.h>

#include "services/backup_writing/file_backup_run.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using vk::auth::BackupLocationV1;
using vk::auth::BackupSyncKindV1;

BackupTargetResult result(std::string dir, bool written, bool proven,
                          std::optional<std::string> error) {
  return {std::move(dir), written, proven, std::move(error)};
}

TEST(FileBackupRun, HealthSummaryJudgesByProofOrReadability) {
  vk::test::TempDir dir;
  fs::create_directories(dir.path() / "there");
  vk::test::write_file(dir.path() / "cover.png", {1});
  vk::test::write_file(dir.path() / "there" / "b.png", {1});
  auto loc = [&](std::string cover, std::string carrier, BackupSyncKindV1 kind) {
    BackupLocationV1 l;
    l.coverPath = cover.empty() ? "" : (dir.path() / cover).string();
    l.carrierPath = (dir.path() / carrier).string();
    l.syncKind = kind;
    return l;
  };
  const auto d = BackupSyncKindV1::deviceOnly;
  const auto c = BackupSyncKindV1::cloudSynced;
  struct Case {
    const char* name;
    std::vector<BackupLocationV1> locations;
    std::vector<BackupTargetResult> results;
    HealthJudgement judgement;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"second proven gives its kind",
       {loc("", "gone/a", d), loc("", "there/b", c)},
       {result("g", false, false, "unreachable"), result("t", true, true, std::nullopt)},
       HealthJudgement::ByProof,
       R"({"enabled":true,"syncKind":"cloudSynced","healthy":true,"problem":null,"targets":[)"
       R"({"directory":"g","written":false,"proven":false,"error":"unreachable"},)"
       R"({"directory":"t","written":true,"proven":true,"error":null}]})"},
      {"cover missing", {loc("nocover.png", "there/b.png", d)},
       {result("t", false, false, "unreachable")}, HealthJudgement::ByProof,
       R"({"enabled":true,"syncKind":null,"healthy":false,"problem":"BACKUP_COVER_MISSING","targets":[{"directory":"t","written":false,"proven":false,"error":"unreachable"}]})"},
      {"location missing", {loc("cover.png", "gone/b.png", d)},
       {result("g", false, false, "unreachable")}, HealthJudgement::ByProof,
       R"({"enabled":true,"syncKind":null,"healthy":false,"problem":"BACKUP_LOCATION_MISSING","targets":[{"directory":"g","written":false,"proven":false,"error":"unreachable"}]})"},
      {"unreachable but present", {loc("cover.png", "there/b.png", d)},
       {result("t", false, false, "unreachable")}, HealthJudgement::ByProof,
       R"({"enabled":true,"syncKind":null,"healthy":false,"problem":"BACKUP_CARRIER_UNREADABLE","targets":[{"directory":"t","written":false,"proven":false,"error":"unreachable"}]})"},
      {"proof failed", {loc("", "there/b", d)}, {result("t", true, false, "proof_failed")},
       HealthJudgement::ByProof,
       R"({"enabled":true,"syncKind":null,"healthy":false,"problem":"BACKUP_CARRIER_UNREADABLE","targets":[{"directory":"t","written":true,"proven":false,"error":"proof_failed"}]})"},
      {"readable counts for the check", {loc("", "there/b", d)},
       {result("t", true, false, std::nullopt)}, HealthJudgement::ByReadability,
       R"({"enabled":true,"syncKind":"deviceOnly","healthy":true,"problem":null,"targets":[{"directory":"t","written":true,"proven":false,"error":null}]})"},
  };
  for (const auto& c : cases) {
    auto health = summarize_backup_health(c.locations, c.results, c.judgement);
    EXPECT_EQ(automatic_backup_health_json(health).dump(), c.json) << c.name;
  }
}

TEST(FileBackupRun, DescribeTargets) {
  EXPECT_EQ(describe_backup_targets({result("/a/Dropbox", true, true, std::nullopt),
                                     result("/b/Sync", false, false, "unreachable"),
                                     result("", true, false, std::nullopt),
                                     result("/", false, false, std::nullopt)}),
            "Dropbox: ok, Sync: unreachable, ?: written, ?: not written");
}

class RecordResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_.path() / "login.png";
    vk::test::create_login_picture(picture_, {vk::test::make_entry("e", "pw")}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {vk::test::make_entry("e", "pw")}, {});
    (void)state_->login_stego_payload.with([&](auto& p) {
      p->changes_since_backup = 5;
      BackupLocationV1 legacy;
      legacy.carrierPath = (dir_.path() / "old" / "x.vornakite-backup").string();
      p->backup_location = legacy;
    });
  }
  vk::auth::LoginStegoPayloadV1 disk() {
    auto d = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(d->payload) : vk::auth::LoginStegoPayloadV1{};
  }
  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(RecordResultsTest, NothingWrittenChangesNothing) {
  const auto before = vk::test::copy_memory_payload(*state_);
  record_file_backup_results(*state_, false, false, 5, std::nullopt);
  const auto after = vk::test::copy_memory_payload(*state_);
  EXPECT_EQ(after.state_generation, before.state_generation);
  EXPECT_TRUE(after.backup_location);
}

TEST_F(RecordResultsTest, WrittenButNotProvenKeepsTheCounter) {
  record_file_backup_results(*state_, true, false, 5, std::nullopt);
  const auto p = disk();
  EXPECT_EQ(p.changes_since_backup, 5u);
  EXPECT_FALSE(p.last_backup_marker);
  EXPECT_FALSE(p.backup_location);  // the legacy location moved into the list
  ASSERT_EQ(p.backup_locations.size(), 1u);
}

TEST_F(RecordResultsTest, ProvenLowersByTheNotedCountOnly) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0xab);
  record_file_backup_results(*state_, true, true, 4, digest);  // one change came in meanwhile
  const auto p = disk();
  EXPECT_EQ(p.changes_since_backup, 1u);
  EXPECT_TRUE(p.last_backup_marker);
  EXPECT_EQ(p.last_file_backup_digest, digest);
  record_file_backup_results(*state_, true, true, 9, std::nullopt);
  EXPECT_EQ(disk().changes_since_backup, 0u);  // never below zero
  EXPECT_EQ(disk().last_file_backup_digest, digest);
}

}  // namespace
}  // namespace vk::app
