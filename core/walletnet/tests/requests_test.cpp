#include <gtest/gtest.h>

#include <string>

#include "vk/walletnet/requests.hpp"

using namespace vk::walletnet;

namespace {

std::string outcome(std::string_view body) {
  auto r = read_request(body);
  if (!r) return r.error();
  return std::string(action_name(r->action));
}

const std::string kAllNames =
    "one of `stegoseal_enroll`, `stegoseal_unlock`, `stegoseal_rebind_challenge`, "
    "`stegoseal_rebind_complete`, `stegoseal_attempt`, `stegoseal_unlock_v3`, "
    "`stegoseal_attempt_v3`, `stegoseal_failure_prepare`, `stegoseal_failure_commit`, "
    "`check_update`, `download_update`, `download_update_cdn`, `wallet_balances`, `hello`, "
    "`shutdown`";

TEST(ReadRequest, DecodesOrRefusesWithTheDecoderText) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"action":"hello"})", "hello"},
      {R"({"action":"hello","x":[[1,{"y":null}]],"z":null})", "hello"},
      {R"({"action":"shutdown","reason":"bye"})", "shutdown"},
      {"{\"action\":\"hello\"}\n  ", "hello"},
      {R"({"chain_id":1,"addresses":[],"action":"wallet_balances"})", "wallet_balances"},
      {"{}", "missing field `action` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"action":"Hello"})",
       "unknown variant `Hello`, expected " + kAllNames + " at line 1 column 17"},
      {R"({"action":"HELLO"})",
       "unknown variant `HELLO`, expected " + kAllNames + " at line 1 column 17"},
      {R"({"action":" hello"})",
       "unknown variant ` hello`, expected " + kAllNames + " at line 1 column 18"},
      {R"({"action":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"action":null})", "invalid type: null, expected variant identifier at line 1 column 14"},
      {R"({"action":"hello","action":"hello"})", "duplicate field `action` at line 1 column 27"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"("hello")",
       R"(invalid type: string "hello", expected internally tagged enum Request at line 1 column 7)"},
      {"[]", "invalid type: sequence, expected internally tagged enum Request at line 1 column 2"},
      {R"({"action":"hello"}x)", "trailing characters at line 1 column 19"},
      {R"({"action":"stegoseal_rebind_challenge","carrier_handle_b64":"a","device_binding_proof":"p"})",
       "missing field `client_nonce`"},
      {R"({"action":"stegoseal_unlock","carrier_handle_b64":"a","generation":-1,"device_binding_proof":"p","client_nonce":"n"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"action":"stegoseal_unlock","carrier_handle_b64":"a","generation":7.0,"device_binding_proof":"p","client_nonce":"n"})",
       "invalid type: floating point `7.0`, expected u64"},
      {R"({"action":"stegoseal_unlock","carrier_handle_b64":"a","generation":"7","device_binding_proof":"p","client_nonce":"n"})",
       R"(invalid type: string "7", expected u64)"},
      {R"({"action":"stegoseal_unlock","carrier_handle_b64":"a","generation":18446744073709551615,"device_binding_proof":"p","client_nonce":"n"})",
       "stegoseal_unlock"},
      {R"({"action":"stegoseal_unlock","carrier_handle_b64":"a","generation":18446744073709551616,"device_binding_proof":"p","client_nonce":"n"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"action":"check_update","current_counter":1,"app_version":"1","platform":"linux","channel":"stable"})",
       "check_update"},
      {R"({"action":"check_update","current_counter":1,"device_binding_proof":null,"app_version":"1","platform":"linux","channel":"stable"})",
       "check_update"},
      {R"({"action":"check_update","current_counter":1,"app_version":"1","platform":null,"channel":"stable"})",
       "invalid type: null, expected a string"},
      {R"({"action":"stegoseal_attempt","carrier_handle_b64":"a","carrier_handle_b64":"a"})",
       "duplicate field `carrier_handle_b64`"},
      {R"({"action":"hello","x":1,"x":2})", "hello"},
      {R"({"action":"stegoseal_attempt","device_binding_proof":"p","client_nonce":"n","attempt_token_b64":"t","open_verify_key_b64":"o"})",
       "missing field `carrier_handle_b64`"},
      {R"({"action":"stegoseal_failure_commit","carrier_handle_b64":"a","pending_id":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"action":"stegoseal_attempt_v3","carrier_handle_b64":"a","device_binding_proof":"p","attempt_id":"v3:1","attempt_token_b64":"t","open_verify_key_b64":"o","kill_verify_key_b64":"k","client_nonce":"n"})",
       "stegoseal_attempt_v3"},
      {R"({"action":"wallet_balances","chain_id":1,"addresses":"x"})",
       R"(invalid type: string "x", expected a sequence)"},
      {R"({"action":"wallet_balances","chain_id":1,"addresses":["a",1]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(ReadRequest, NestingLimitCountsTheRequestObject) {
  auto nested = [](int inner) {
    return R"({"action":"hello","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  EXPECT_EQ(outcome(nested(126)), "hello");
  EXPECT_EQ(outcome(nested(127)), "recursion limit exceeded at line 1 column 149");
}

TEST(ReadRequest, OptionalCountsAndRecordsKeepTheirValues) {
  auto cdn =
      read_request(R"({"action":"download_update_cdn","binary_hash_hex":"ab","max_bytes":null})");
  ASSERT_TRUE(cdn);
  EXPECT_FALSE(std::get<DownloadUpdateFromCdnRequest>(cdn->record).max_bytes);
  auto zero =
      read_request(R"({"action":"download_update_cdn","binary_hash_hex":"ab","max_bytes":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<DownloadUpdateFromCdnRequest>(zero->record).max_bytes, 0u);
  auto commit = read_request(
      R"({"action":"stegoseal_failure_commit","carrier_handle_b64":"h","pending_id":"p","attempt_id":"a","expected_generation":3,"next_generation":4,"device_binding_proof":"d","client_nonce":"n"})");
  ASSERT_TRUE(commit);
  const auto& r = std::get<StegoSealFailureCommitRequest>(commit->record);
  EXPECT_EQ(r.pending_id, "p");
  EXPECT_EQ(r.expected_generation, 3u);
  EXPECT_EQ(r.next_generation, 4u);
}

TEST(ReadRequest, ArrayFormIsAParameter) {
  const std::string body = R"(["stegoseal_rebind_challenge","h","p","n"])";
  EXPECT_FALSE(read_request(body));
  auto r = read_request(body, ReadRequestOptions{127, true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<StegoSealRebindChallengeRequest>(r->record).client_nonce, "n");
  EXPECT_EQ(read_request(R"(["hello"])", ReadRequestOptions{127, true})->action, Action::Hello);
}

TEST(SerializeRequest, WritesActionFirstAndRoundTrips) {
  EXPECT_EQ(*serialize_ipc_request(Request::hello()), R"({"action":"hello"})");
  EXPECT_EQ(serialize_ipc_request(Request::hello())->size(), 18u);
  EXPECT_EQ(serialize_ipc_request(Request::shutdown())->size(), 21u);
  Request unlock{Action::StegoSealUnlockV3, StegoSealUnlockRequest{"h\"\n", 0, "", "n\xc3\xa9"}};
  const auto text = serialize_ipc_request(unlock);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\"action\":\"stegoseal_unlock_v3\",\"carrier_handle_b64\":\"h\\\"\\n\",\"generation\":0,"
      "\"device_binding_proof\":\"\",\"client_nonce\":\"n\xc3\xa9\"}");
  auto back = read_request(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<StegoSealUnlockRequest>(back->record).carrier_handle_b64, "h\"\n");
  EXPECT_EQ(record_json(unlock.record),
            "{\"carrier_handle_b64\":\"h\\\"\\n\",\"generation\":0,\"device_binding_proof\":\"\","
            "\"client_nonce\":\"n\xc3\xa9\"}");
  EXPECT_FALSE(serialize_ipc_request(Request{Action::CheckUpdate, std::monostate{}}));
}

}  // namespace
