#include <gtest/gtest.h>

#include "vk/net_helper/update_calls.hpp"

namespace vk::net_helper {
namespace {

TEST(UpdateCalls, CheckUpdateBodyKeepsOrderNullProofAndNoNonce) {
  walletnet::CheckUpdateRequest r{7, std::nullopt, "1.9.3", "linux", "stable", std::nullopt};
  EXPECT_EQ(check_update_body(r),
            R"({"current_counter":7,"device_binding_proof":null,"app_version":"1.9.3",)"
            R"("platform":"linux","channel":"stable"})");
  r.device_binding_proof = "{\"p\":1}";
  r.client_nonce = "ab";
  EXPECT_EQ(check_update_body(r),
            R"({"current_counter":7,"device_binding_proof":"{\"p\":1}","app_version":"1.9.3",)"
            R"("platform":"linux","channel":"stable","client_nonce":"ab"})");
  EXPECT_EQ(download_update_body({"linux-deb", "stable", 500'000'000}),
            R"({"platform":"linux-deb","channel":"stable","max_bytes":500000000})");
  EXPECT_EQ(download_update_body({"linux", "stable", std::nullopt}),
            R"({"platform":"linux","channel":"stable"})");
}

TEST(UpdateCalls, CheckUpdateReplyIsReadAndReEncodedWithFourMembers) {
  struct Case {
    std::string reply;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {R"({"update_available":false})", R"({"update_available":false})"},
      {R"({"extra":1,"update_available":true,"update_manifest":"m","pending_manifest_seal":null,)"
       R"("signed_v2":{"signed_payload":"p","signature_b64":"s","more":2}})",
       R"({"update_available":true,"update_manifest":"m","signed_v2":{"signed_payload":"p",)"
       R"("signature_b64":"s"}})"},
      {R"({"update_available":true,"signed_v2":{"signed_payload":"p"}})", std::nullopt},
      {R"({"update_manifest":"m"})", std::nullopt},
      {R"({"update_available":1})", std::nullopt},
      {R"({"update_available":true,"update_available":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_check_update_reply(c.reply);
    ASSERT_EQ(read.has_value(), c.data.has_value()) << c.reply;
    if (read) {
      EXPECT_EQ(check_update_data(*read), *c.data);
    }
  }
}

TEST(UpdateCalls, ArtifactNameIsSixtyFourHexDigitsTrimmed) {
  const std::string hex(64, 'a');
  EXPECT_EQ(artifact_name(" " + hex + "\n"), hex);
  EXPECT_EQ(artifact_name("\u3000" + std::string(64, 'F') + "\u00a0"), std::string(64, 'F'));
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string()}) {
    EXPECT_EQ(artifact_name(bad).error(), "update artifact name is not a hash") << bad;
  }
}

}  // namespace
}  // namespace vk::net_helper
