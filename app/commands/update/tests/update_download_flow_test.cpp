// download_update end to end: the download host, the fallback to the API host, the digest test,
// the caps, and the files it leaves.
#include "update_rig.hpp"

#include <set>

#include "vk/crypto/crypto.hpp"
#include "vk/update/release.hpp"

namespace vk::app::update_test {
namespace {

class UpdateDownloadTest : public StagingRig {};

TEST_F(UpdateDownloadTest, StagesTheArtifactAndItsReleaseManifest) {
  authorise({{"version", "2.0.0"}});
  const auto answer = run(&download_update_command, state_);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const nlohmann::ordered_json expected_answer{{"stagedPath", staged()},
                                               {"sizeBytes", artifact_.size()}};
  EXPECT_EQ(answer.value.dump(), expected_answer.dump());
  EXPECT_EQ(vk::test::read_file(staged()), artifact_);
  const std::set<std::string> expected{"vornakite-update-staged.bin",
                                       "vornakite-update-staged.release.json"};
  EXPECT_EQ(files(), expected);
  const auto manifest = json::parse(vk::test::read_file(update::release_manifest_path(staged())));
  EXPECT_EQ(manifest["version"], "2.0.0");
  EXPECT_EQ(manifest["signatures"].size(), 2u);
  const auto digest = crypto::blake3_hash(artifact_);
  EXPECT_EQ(calls("/updates/" + vk::test::to_hex(Bytes(digest.begin(), digest.end()))).size(), 1u);
  EXPECT_TRUE(calls("/api/v1/download-update").empty());
}

TEST_F(UpdateDownloadTest, FallsBackToTheApiHostAfterA404) {
  authorise({{"cdn", "404"}, {"release_signatures", json::array()}});
  const auto answer = run(&download_update_command, state_);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(vk::test::read_file(staged()), artifact_);
  const auto api = calls("/api/v1/download-update");
  ASSERT_EQ(api.size(), 1u);
  const auto body = json::parse(api[0]["body"].get<std::string>());
  const json expected_body{{"platform", "linux"}, {"channel", "stable"},
                           {"max_bytes", artifact_.size()}};
  EXPECT_EQ(body, expected_body);
  // No release signatures: the manifest file says so.
  const auto manifest = json::parse(vk::test::read_file(update::release_manifest_path(staged())));
  EXPECT_EQ(manifest["signatures"], json::array());
}

TEST_F(UpdateDownloadTest, FailuresLeaveNoFileBehind) {
  struct Case {
    json offer;
    std::string code;
  };
  const Case cases[] = {
      {{{"cdn", "wrong_bytes"}, {"api_download", "wrong_bytes"}}, "VALIDATION_ERROR"},
      {{{"cdn", "oversize_announced"}, {"api_download", "oversize_streamed"}}, "INTERNAL_ERROR"},
      {{{"cdn", "cut_off"}, {"api_download", "404"}}, "INTERNAL_ERROR"},
      {{{"cdn", "503"}, {"api_download", "503"}}, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    authorise(c.offer);
    const auto answer = run(&download_update_command, state_);
    EXPECT_FALSE(answer.ok) << c.offer.dump();
    EXPECT_EQ(error_code(answer), c.code) << c.offer.dump();
    if (c.code == "VALIDATION_ERROR") {
      EXPECT_EQ(error_message(answer), "Validation error: UPDATE_VERIFY_FAILED");
    } else {
      EXPECT_EQ(error_message(answer), "An internal error occurred");
    }
    EXPECT_TRUE(files().empty()) << c.offer.dump();
  }
}

}  // namespace
}  // namespace vk::app::update_test
