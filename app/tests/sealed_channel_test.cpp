// The program's side of the sealed page channel: one channel agreed and used with Node's crypto
// (tests/vectors/page-channel, which the page's module is checked against too) opens and seals
// exactly as the page does, and every text that is not the next one of its direction is refused
// without using up a number.
#include "sealed_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vk/codec/base64.hpp"
#include "vk/test/temp_dir.hpp"

namespace {

using vk::app::ChannelDirection;
using vk::app::SealedChannel;

nlohmann::json vectors() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/tests/vectors/page-channel/vectors.json");
  return nlohmann::json::parse(in);
}

using vk::test::from_hex;

std::vector<std::uint8_t> from_base64(const std::string& text) {
  return *vk::codec::base64_decode_strict(text);
}

std::string text_of(const nlohmann::json& v, std::size_t direction, std::size_t n,
                    const char* field) {
  return v["texts"][direction][n][field].get<std::string>();
}

SealedChannel reference_channel(const nlohmann::json& v) {
  auto channel = SealedChannel::from_agreement(from_hex(v["shared"]), from_base64(v["pagePublic"]),
                                               from_base64(v["programPublic"]));
  EXPECT_TRUE(channel.has_value());
  return std::move(*channel);
}

TEST(SealedChannel, OpensThePagesCallsAndSealsAsThePageOpens) {
  const auto v = vectors();
  SealedChannel channel = reference_channel(v);
  for (std::size_t n = 0; n < v["texts"][0].size(); ++n) {
    SCOPED_TRACE(n);
    auto opened = channel.open_call(text_of(v, 0, n, "sealed"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->data(), opened->size()), text_of(v, 0, n, "plain"));
  }
  for (const auto direction : {ChannelDirection::Answers, ChannelDirection::Events}) {
    const auto d = static_cast<std::size_t>(direction);
    for (std::size_t n = 0; n < v["texts"][d].size(); ++n) {
      SCOPED_TRACE(testing::Message() << "direction " << d << " text " << n);
      EXPECT_EQ(channel.seal(direction, text_of(v, d, n, "plain")), text_of(v, d, n, "sealed"));
    }
  }
}

// Each case is offered in the place of call 1, after call 0 opened; none opens, and call 1 still
// does afterwards: a refused text takes no number.
TEST(SealedChannel, RefusesEveryTextButTheNextCall) {
  const auto v = vectors();
  const std::string call0 = text_of(v, 0, 0, "sealed");
  const std::string call1 = text_of(v, 0, 1, "sealed");
  const auto bytes1 = from_base64(call1);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"call 0 again (a replay)", call0},
      {"call 2 before call 1", text_of(v, 0, 2, "sealed")},
      {"answer 1 of the program", text_of(v, 1, 1, "sealed")},
      {"not base64", "%%%%"},
      {"base64 with a gap", call1.substr(0, 8) + " " + call1.substr(8)},
      {"nothing", ""},
      {"the tag alone", vk::codec::base64_encode(std::span(bytes1).last(16))},
      {"less than a tag", vk::codec::base64_encode(std::span(bytes1).first(15))},
  };
  for (std::size_t i = 0; i < bytes1.size(); ++i) {
    auto changed = bytes1;
    changed[i] ^= 0x01;
    cases.emplace_back("byte " + std::to_string(i) + " flipped", vk::codec::base64_encode(changed));
  }
  auto cut = bytes1;
  cut.pop_back();
  cases.emplace_back("the last byte cut", vk::codec::base64_encode(cut));
  auto longer = bytes1;
  longer.push_back(0);
  cases.emplace_back("a byte added", vk::codec::base64_encode(longer));

  SealedChannel channel = reference_channel(v);
  ASSERT_TRUE(channel.open_call(call0).has_value());
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(channel.open_call(text).has_value()) << what;
  }
  auto opened = channel.open_call(call1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->data(), opened->size()), text_of(v, 0, 1, "plain"));
}

// Another agreement's channel (other keys) opens none of this one's texts.
TEST(SealedChannel, OpensNothingOfAnotherAgreement) {
  const auto v = vectors();
  auto shared = from_hex(v["shared"]);
  shared[0] ^= 0x80;
  auto other = SealedChannel::from_agreement(shared, from_base64(v["pagePublic"]),
                                             from_base64(v["programPublic"]));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->open_call(text_of(v, 0, 0, "sealed")).has_value());
  // The public halves are bound in: the same secret with them swapped is another channel too.
  auto swapped = SealedChannel::from_agreement(from_hex(v["shared"]), from_base64(v["programPublic"]),
                                               from_base64(v["pagePublic"]));
  ASSERT_TRUE(swapped.has_value());
  EXPECT_FALSE(swapped->open_call(text_of(v, 0, 0, "sealed")).has_value());
}

TEST(SealedChannel, AcceptsOnlyAGreetingThatIsAPoint) {
  const auto v = vectors();
  const auto point = from_base64(v["pagePublic"]);
  auto off_curve = point;
  off_curve[64] ^= 0x01;
  auto compressed = std::vector<std::uint8_t>(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 | (point[64] & 1);
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"off the curve", vk::codec::base64_encode(off_curve)},
      {"compressed", vk::codec::base64_encode(compressed)},
      {"a byte short", vk::codec::base64_encode(std::span(point).first(64))},
      {"not base64", "not a key"},
      {"nothing", ""},
  };
  for (const auto& [what, greeting] : refused) {
    EXPECT_FALSE(SealedChannel::accept(greeting).has_value()) << what;
  }
  auto accepted = SealedChannel::accept(v["pagePublic"].get<std::string>());
  ASSERT_TRUE(accepted.has_value());
  const auto own = from_base64(accepted->program_public_base64);
  ASSERT_EQ(own.size(), 65u);
  EXPECT_EQ(own[0], 0x04);
  // A fresh half every time: no two pages share the program's key.
  EXPECT_NE(SealedChannel::accept(v["pagePublic"].get<std::string>())->program_public_base64,
            accepted->program_public_base64);
}

}  // namespace
