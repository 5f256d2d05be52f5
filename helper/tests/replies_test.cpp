#include <blake3.h>
#include <gtest/gtest.h>

#include <deque>

#include "fake_channel.hpp"
#include "vk/net_helper/replies.hpp"

using namespace vk::net_helper;
using namespace vk::net_helper::test;

namespace {

TEST(Replies, FailureTextsAreCutOnCharacterBoundariesAndEscaped) {
  EXPECT_EQ(cut_error_text(std::string(5000, 'a')).size(), 4096u);
  std::string text(4094, 'a');
  text += "\xe2\x82\xac";  // bytes 4095..4097 (1-based) form one character
  text += "tail";
  EXPECT_EQ(cut_error_text(text).size(), 4094u);
  EXPECT_EQ(failure_body("line\n\"q\""), R"({"success":false,"error":"line\n\"q\""})");
}

TEST(Replies, FrameCapIsInclusive) {
  const std::string head = R"({"success":true,"data":)";
  const std::size_t room = 2'097'152 - head.size() - 1;
  const std::string fits = "\"" + std::string(room - 2, 'x') + "\"";
  EXPECT_EQ(success_body(fits).size(), 2'097'152u);
  const std::string over = "\"" + std::string(room - 1, 'x') + "\"";
  EXPECT_EQ(success_body(over), R"({"success":false,"error":"response exceeds the frame cap"})");
}

TEST(Replies, DataObjectsKeepTheirKeyOrder) {
  CheckUpdateResponse only;
  EXPECT_EQ(check_update_data(only), R"({"update_available":false})");
  CheckUpdateResponse all{true, "m", "s", SignedEnvelope{"p", "g"}};
  EXPECT_EQ(
      check_update_data(all),
      R"({"update_available":true,"update_manifest":"m","pending_manifest_seal":"s","signed_v2":{"signed_payload":"p","signature_b64":"g"}})");
  const WalletBalanceEntry entries[] = {{"0xa", std::nullopt, false, std::nullopt, 0},
                                        {"0xb", "12", true, 99, 3}};
  EXPECT_EQ(
      balances_data(entries),
      R"({"balances":[{"address":"0xa","wei":null,"status":"unconfirmed","block_number":null,"agreeing_sources":0},{"address":"0xb","wei":"12","status":"confirmed","block_number":99,"agreeing_sources":3}]})");
}

TEST(Replies, DownloadCapFromMaxBytes) {
  EXPECT_EQ(download_size_cap(std::nullopt), 268'435'456u);
  EXPECT_EQ(download_size_cap(1000), 1000u);
  EXPECT_EQ(download_size_cap(0), 0u);
  EXPECT_EQ(download_size_cap(300'000'000), 268'435'456u);
  EXPECT_EQ(download_size_cap(268'435'456), 268'435'456u);
}

class ScriptedBody final : public ArtifactBody {
 public:
  ScriptedBody(std::optional<std::uint64_t> announced, std::deque<BodyPiece> pieces)
      : announced_(announced), pieces_(std::move(pieces)) {}
  std::optional<std::uint64_t> announced_length() override { return announced_; }
  BodyPiece next_piece() override {
    if (pieces_.empty()) return BodyEnd{};
    auto p = std::move(pieces_.front());
    pieces_.pop_front();
    return p;
  }

 private:
  std::optional<std::uint64_t> announced_;
  std::deque<BodyPiece> pieces_;
};

std::vector<Frame> stream(std::optional<std::uint64_t> announced, std::vector<std::size_t> sizes,
                          std::uint64_t cap, bool broken = false) {
  std::deque<BodyPiece> pieces;
  for (auto s : sizes) pieces.emplace_back(std::vector<std::uint8_t>(s, 0x5a));
  if (broken) pieces.emplace_back(BodyFailure{"connection reset"});
  CaptureOutput out;
  send_update_artifact(std::make_unique<ScriptedBody>(announced, std::move(pieces)), cap,
                       RequestId{7, 0, 0, 0}, out);
  return out.frames;
}

std::string kinds(const std::vector<Frame>& frames) {
  std::string k;
  for (const auto& f : frames)
    k += std::to_string(f.kind) + ":" + std::to_string(f.body.size()) + " ";
  return k;
}

TEST(ArtifactStream, ChunksCapsAndEndings) {
  const std::string too_large =
      R"({"success":false,"error":"update artifact exceeds the size cap"})";
  EXPECT_EQ(kinds(stream(std::nullopt, {600'000}, 1'000'000)),
            "3:262144 3:262144 3:75712 4:" +
                std::to_string(stream(std::nullopt, {600'000}, 1'000'000).back().body.size()) +
                " ");
  EXPECT_EQ(kinds(stream(std::nullopt, {262'144}, 262'144)).substr(0, 9), "3:262144 ");
  EXPECT_EQ(stream(std::nullopt, {262'145}, 300'000).size(), 3u);
  // Exactly the cap passes; one more byte without an announced length stops after what was sent.
  EXPECT_EQ(stream(std::nullopt, {100, 100}, 200).back().kind, 4);
  auto over = stream(std::nullopt, {100, 101}, 200);
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].kind, 3);
  EXPECT_EQ(over[1].body, too_large);
  // An announced length above the cap: nothing but the failure.
  auto announced = stream(201, {201}, 200);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].body, too_large);
  auto zero_cap = stream(std::nullopt, {1}, 0);
  ASSERT_EQ(zero_cap.size(), 1u);
  EXPECT_EQ(zero_cap[0].body, too_large);
  auto broken = stream(std::nullopt, {10}, 100, true);
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[1].body, R"({"success":false,"error":"download broke off: connection reset"})");
  CaptureOutput failed;
  send_update_artifact(std::unexpected(std::string("All servers unreachable")), 10, RequestId{},
                       failed);
  ASSERT_EQ(failed.frames.size(), 1u);
  EXPECT_EQ(failed.frames[0].kind, 2);
}

TEST(ArtifactStream, EndFrameDescribesTheChunks) {
  auto frames = stream(std::nullopt, {300'000, 5}, 1'000'000);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t total = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.id, 7u);
    if (f.kind != 3) continue;
    blake3_hasher_update(&hasher, f.body.data(), f.body.size());
    total += f.body.size();
  }
  std::uint8_t digest[32];
  blake3_hasher_finalize(&hasher, digest, 32);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(frames.back().body,
            R"({"size_bytes":)" + std::to_string(total) + R"(,"binary_hash_hex":")" + hex + "\"}");
  auto empty = stream(std::nullopt, {}, 0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(
      empty[0].body,
      R"({"size_bytes":0,"binary_hash_hex":"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"})");
}

TEST(ArtifactStream, AFailedChunkWriteStopsTheStream) {
  CaptureOutput out;
  out.fail_after = 1;
  std::deque<BodyPiece> pieces;
  pieces.emplace_back(std::vector<std::uint8_t>(600'000, 1));
  send_update_artifact(std::make_unique<ScriptedBody>(std::nullopt, std::move(pieces)), 1'000'000,
                       RequestId{}, out);
  EXPECT_EQ(out.frames.size(), 1u);
}

}  // namespace
