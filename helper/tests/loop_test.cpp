#include <gtest/gtest.h>

#include "fake_channel.hpp"

using namespace vk::net_helper;
using namespace vk::net_helper::test;
using vk::walletnet::FrameKind;

namespace {

class ScriptedOperations final : public Operations {
 public:
  Outcome<vk::walletnet::NetHelperHello> hello() override {
    ++hellos;
    if (hello_fails) return std::unexpected(std::string("cannot read own executable"));
    return vk::walletnet::NetHelperHello{2, "b", "h"};
  }
  Outcome<vk::walletnet::StegoSealSignedResponse> carrier_seal(
      std::string_view path, const vk::walletnet::RequestRecord& record) override {
    paths.emplace_back(path);
    bodies.push_back(vk::walletnet::record_json(record));
    return vk::walletnet::StegoSealSignedResponse{"p", "s"};
  }
  Outcome<std::string> check_update(const vk::walletnet::CheckUpdateRequest&) override {
    return std::unexpected(std::string("no"));
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update(
      const vk::walletnet::DownloadUpdateRequest&) override {
    return std::unexpected(std::string("no"));
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update_cdn(
      const vk::walletnet::DownloadUpdateFromCdnRequest&) override {
    return std::unexpected(std::string("no"));
  }
  Outcome<std::string> wallet_balances(const vk::walletnet::WalletBalancesRequest&) override {
    return std::unexpected(std::string("no"));
  }
  int hellos = 0;
  bool hello_fails = false;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
};

std::vector<std::uint8_t> header(std::uint8_t kind, std::uint32_t length, std::uint8_t version = 2,
                                 std::uint8_t magic1 = 0x4B) {
  std::vector<std::uint8_t> h = {0x56, magic1, version, kind, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return h;
}

struct Run {
  std::vector<Frame> frames;
  std::size_t consumed;
};

Run run(std::vector<std::uint8_t> stream, ScriptedOperations* ops = nullptr) {
  ScriptedOperations local;
  BytesInput in(std::move(stream));
  CaptureOutput out;
  serve_frames(in, out, ops ? *ops : local);
  return {out.frames, in.consumed()};
}

TEST(HelperLoop, RefusedHeadersEndWithoutReply) {
  std::vector<std::vector<std::uint8_t>> refused = {
      header(2, 0),   header(3, 0),    header(4, 0),    header(0, 0),          header(5, 0),
      header(255, 0), header(1, 0, 1), header(1, 0, 3), header(1, 0, 2, 0x4C), header(1, 1'048'577),
  };
  for (auto stream : refused) {
    vk::net_helper::test::append_request(stream, 9, R"({"action":"hello"})");
    const auto r = run(stream);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.consumed, 12u) << "the loop reads nothing after a refused header";
  }
  EXPECT_TRUE(run({}).frames.empty());
  EXPECT_TRUE(run(std::vector<std::uint8_t>(11, 0x56)).frames.empty());
  auto cut = header(1, 10);
  cut.push_back('{');
  EXPECT_TRUE(run(cut).frames.empty());
}

TEST(HelperLoop, RequestBodyCapIsInclusive) {
  std::string body = R"({"action":"hello","pad":")";
  body += std::string(1'048'576 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 1'048'576u);
  std::vector<std::uint8_t> stream;
  append_request(stream, 5, body);
  const auto r = run(stream);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].body,
            R"({"success":true,"data":{"ipc_version":2,"build_id":"b","self_blake3_hex":"h"}})");
}

TEST(HelperLoop, UndecodableBodiesAreAnsweredAndTheLoopGoesOn) {
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {"",
       R"({"success":false,"error":"Invalid request: EOF while parsing a value at line 1 column 0"})"},
      {R"({"action":"hello"} x)",
       R"({"success":false,"error":"Invalid request: trailing characters at line 1 column 20"})"},
      {R"({"action":"nope"})", ""},
      {"{\"action\":\"hello\"}\n ",
       R"({"success":true,"data":{"ipc_version":2,"build_id":"b","self_blake3_hex":"h"}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream;
    append_request(stream, 0xFFFFFFFFu, c.body);
    append_request(stream, 0, R"({"action":"hello"})");
    const auto r = run(stream);
    ASSERT_EQ(r.frames.size(), 2u) << c.body;
    EXPECT_EQ(r.frames[0].kind, 2);
    EXPECT_EQ(r.frames[0].id, 0xFFFFFFFFu);
    EXPECT_EQ(r.frames[1].id, 0u);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.frames[0].body, c.reply);
    } else {
      EXPECT_NE(r.frames[0].body.find("Invalid request: unknown variant `nope`"),
                std::string::npos);
    }
  }
}

TEST(HelperLoop, ShutdownEndsWithoutReplyAndNothingAfterIsRead) {
  std::vector<std::uint8_t> stream;
  append_request(stream, 1, R"({"action":"hello"})");
  append_request(stream, 2, R"({"action":"shutdown","reason":"done"})");
  const std::size_t before = stream.size();
  append_request(stream, 3, R"({"action":"hello"})");
  ScriptedOperations ops;
  const auto r = run(stream, &ops);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].id, 1u);
  EXPECT_EQ(r.consumed, before);
  EXPECT_EQ(ops.hellos, 1);
}

TEST(HelperLoop, FailedHelloAndFailedWritesDoNotEndTheLoop) {
  std::vector<std::uint8_t> stream;
  append_request(stream, 1, R"({"action":"hello"})");
  append_request(stream, 1, R"({"action":"hello"})");
  ScriptedOperations ops;
  ops.hello_fails = true;
  BytesInput in(stream);
  CaptureOutput out;
  serve_frames(in, out, ops);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].body, R"({"success":false,"error":"cannot read own executable"})");

  BytesInput in2(stream);
  CaptureOutput closed;
  closed.fail_after = 0;
  ScriptedOperations ops2;
  serve_frames(in2, closed, ops2);
  EXPECT_EQ(ops2.hellos, 2) << "a failed write is dropped and the next request is served";
}

TEST(HelperLoop, CarrierSealActionsGoToTheirPathsWithTheSameBody) {
  const std::string fields =
      R"("carrier_handle_b64":"h","generation":0,"device_binding_proof":"","client_nonce":"n")";
  std::vector<std::uint8_t> stream;
  append_request(stream, 1, R"({"action":"stegoseal_unlock",)" + fields + "}");
  append_request(stream, 2, R"({"action":"stegoseal_unlock_v3",)" + fields + "}");
  ScriptedOperations ops;
  const auto r = run(stream, &ops);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].body,
            R"({"success":true,"data":{"signed_payload":"p","signature_b64":"s"}})");
  ASSERT_EQ(ops.paths.size(), 2u);
  EXPECT_EQ(ops.paths[0], "/api/v2/stegoseal/carriers/unlock");
  EXPECT_EQ(ops.paths[1], "/api/v3/stegoseal/carriers/unlock");
  EXPECT_EQ(ops.bodies[0], ops.bodies[1]);
  EXPECT_EQ(ops.bodies[0], "{" + fields + "}");
}

TEST(HelperLoop, EveryCatalogueActionDecodesAndIsAnswered) {
  const char* bodies[] = {
      R"({"action":"stegoseal_enroll","carrier_handle_b64":"","device_encryption_pubkey_b64":"","device_binding_proof":"","client_nonce":"","idempotency_key":"","open_verify_key_b64":"","kill_verify_key_b64":""})",
      R"({"action":"stegoseal_rebind_challenge","carrier_handle_b64":"","device_binding_proof":"","client_nonce":""})",
      R"({"action":"stegoseal_rebind_complete","carrier_handle_b64":"","device_binding_proof":"","client_nonce":"","proof_b64":""})",
      R"({"action":"stegoseal_attempt","carrier_handle_b64":"","device_binding_proof":"","client_nonce":"","attempt_token_b64":"","open_verify_key_b64":"","kill_verify_key_b64":""})",
      R"({"action":"stegoseal_attempt_v3","carrier_handle_b64":"","device_binding_proof":"","attempt_id":"","attempt_token_b64":"","open_verify_key_b64":"","kill_verify_key_b64":""})",
      R"({"action":"stegoseal_failure_prepare","carrier_handle_b64":"","expected_generation":1,"attempt_id":"","device_binding_proof":"","client_nonce":""})",
      R"({"action":"stegoseal_failure_commit","carrier_handle_b64":"","pending_id":"","attempt_id":"","expected_generation":1,"next_generation":2,"device_binding_proof":"","client_nonce":""})",
      R"({"action":"check_update","current_counter":0,"app_version":"1","platform":"linux","channel":"stable"})",
      R"({"action":"download_update","platform":"linux","channel":"stable"})",
      R"({"action":"download_update_cdn","binary_hash_hex":"00"})",
      R"({"action":"wallet_balances","chain_id":1,"addresses":["0x0"]})",
  };
  std::vector<std::uint8_t> stream;
  for (const char* body : bodies) append_request(stream, 1, body);
  ScriptedOperations ops;
  const auto r = run(stream, &ops);
  ASSERT_EQ(r.frames.size(), std::size(bodies));
  for (const auto& f : r.frames)
    EXPECT_EQ(f.body.find("Invalid request"), std::string::npos) << f.body;
  EXPECT_EQ(ops.paths.size(), 7u);
}

}  // namespace
