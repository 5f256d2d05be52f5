#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/responses.hpp"

using namespace vk::walletnet;

namespace {

std::vector<std::uint8_t> header(std::uint8_t kind, std::uint32_t id, std::uint32_t length,
                                 std::uint8_t version = 2, std::uint8_t m0 = 0x56) {
  auto f = encode_frame(static_cast<FrameKind>(kind), id_bytes(id), {});
  f[0] = m0;
  f[2] = version;
  const auto len = id_bytes(length);
  std::copy(len.begin(), len.end(), f.begin() + 8);
  return f;
}

// Runs the reader over a byte stream; gives the items it posted.
std::vector<ChannelItem> read_all(const std::vector<std::uint8_t>& stream) {
  std::size_t pos = 0;
  std::vector<ChannelItem> items;
  read_ipc_frames(
      [&](std::span<std::uint8_t> out) {
        if (stream.size() - pos < out.size()) return false;
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
        pos += out.size();
        return true;
      },
      [&](ChannelItem&& item) {
        items.push_back(std::move(item));
        return true;
      });
  return items;
}

std::string last_error(const std::vector<ChannelItem>& items) {
  if (items.empty() || !std::holds_alternative<std::string>(items.back())) return "";
  return std::get<std::string>(items.back());
}

TEST(FrameReader, CapsAndFaults) {
  struct Case {
    std::vector<std::uint8_t> stream;
    std::size_t frames;
    std::string error;
  } cases[] = {
      {header(2, 1, 0, 2, 0x57), 0, "frame magic mismatch"},
      {header(2, 1, 0, 3), 0, "unknown frame version 3"},
      {header(0, 1, 0), 0, "unknown frame kind 0"},
      {header(5, 1, 0), 0, "unknown frame kind 5"},
      {header(2, 1, 2'097'153), 0, "frame of 2097153 bytes exceeds cap 2097152"},
      {header(1, 1, 0), 0, "helper sent a request frame"},
      {header(3, 1, 262'145), 0, "frame of 262145 bytes exceeds cap 262144"},
      {header(2, 1, 5), 0, "frame truncated"},
      {header(2, 1, 0), 1, ""},
  };
  for (const auto& c : cases) {
    const auto items = read_all(c.stream);
    EXPECT_EQ(last_error(items), c.error);
    EXPECT_EQ(items.size(), c.frames + (c.error.empty() ? 0 : 1));
  }
}

TEST(FrameReader, DeliversFramesAtTheCapsAndStopsSilentlyBetweenFrames) {
  std::vector<std::uint8_t> stream;
  auto add = [&](FrameKind kind, std::uint32_t id, std::size_t size) {
    const std::vector<std::uint8_t> body(size, 'x');
    auto f = encode_frame(kind, id_bytes(id), body);
    stream.insert(stream.end(), f.begin(), f.end());
  };
  add(FrameKind::Reply, 7, 2'097'152);
  add(FrameKind::Chunk, 8, 262'144);
  add(FrameKind::DownloadEnd, 9, 300'000);  // the general cap, not the chunk cap
  stream.push_back(0x56);                   // a stream that stops inside the next header
  const auto items = read_all(stream);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<FrameItem>(items[0]).body.size(), 2'097'152u);
  EXPECT_EQ(std::get<FrameItem>(items[0]).request_id, 7u);
  EXPECT_EQ(std::get<FrameItem>(items[2]).kind, 4);
}

TEST(FrameReader, StopsWhenNobodyTakesItems) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    auto f = encode_frame(FrameKind::Reply, 1, "{}");
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::size_t pos = 0, posted = 0;
  read_ipc_frames(
      [&](std::span<std::uint8_t> out) {
        if (stream.size() - pos < out.size()) return false;
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
        pos += out.size();
        return true;
      },
      [&](ChannelItem&&) { return ++posted < 1; });
  EXPECT_EQ(posted, 1u);
}

TEST(FrameWriter, HeaderLayoutAndIds) {
  const auto f = encode_frame(FrameKind::Request, 0x01020304u, R"({"action":"hello"})");
  ASSERT_EQ(f.size(), 30u);
  EXPECT_EQ((std::vector<std::uint8_t>(f.begin(), f.begin() + 12)),
            (std::vector<std::uint8_t>{0x56, 0x4B, 2, 1, 4, 3, 2, 1, 18, 0, 0, 0}));
  std::uint32_t next = 0xFFFFFFFFu;
  EXPECT_EQ(take_request_id(next), 0xFFFFFFFFu);
  EXPECT_EQ(take_request_id(next), 1u);
  EXPECT_EQ(take_request_id(next), 2u);
}

std::string interpret(std::string_view body) {
  auto r = interpret_ipc_response(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return r ? "data" : r.error();
}

TEST(IpcResponse, DecisionsInOrder) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  } cases[] = {
      {"", "failed to parse net-helper response"},
      {R"({"success":true,"data":{}})", "data"},
      {R"({"success":true,"data":{"a":1},"extra":1})", "data"},
      {R"({"success":true,"data":null})", "net-helper success response missing data"},
      {R"({"success":true})", "net-helper success response missing data"},
      {R"({"success":false})", "unknown net-helper error"},
      {R"({"success":false,"error":null})", "unknown net-helper error"},
      {R"({"success":false,"error":"boom"})", "boom"},
      {R"({"success":true,"success":true,"data":{}})", "failed to parse net-helper response"},
      {R"({"data":{}})", "failed to parse net-helper response"},
      {R"({"success":"yes","data":{}})", "failed to parse net-helper response"},
      {R"({"success":false,"error":5})", "failed to parse net-helper response"},
      {"{\"success\":true,\"data\":{}}\r\n", "data"},
      {R"({"success":true,"data":{}} x)", "failed to parse net-helper response"},
      {R"([true,{},null])", "data"},
      {R"([false,null,"e"])", "e"},
      {R"([true,{}])", "failed to parse net-helper response"},
  };
  for (const auto& c : cases) EXPECT_EQ(interpret(c.body), c.expected) << c.body;
}

TEST(IpcResponse, DataIsReadAsTheActionsType) {
  auto as_bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  DataReader<StegoSealSignedResponse> reader = [](const vk::codec::json::Value& v) {
    return read_signed_response(v);
  };
  auto ok = interpret_ipc_response(
      as_bytes(R"({"success":true,"data":{"signed_payload":"p","signature_b64":"s","x":1}})"),
      reader);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->signed_payload, "p");
  auto missing =
      interpret_ipc_response(as_bytes(R"({"success":true,"data":{"signed_payload":"p"}})"), reader);
  EXPECT_EQ(missing.error(), "failed to parse net-helper response");
  auto hello = read_net_helper_hello(*vk::codec::json::parse(
      R"({"ipc_version":2,"build_id":"b","self_blake3_hex":"h","more":[]})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ipc_version, 2u);
  EXPECT_FALSE(read_net_helper_hello(*vk::codec::json::parse(
      R"({"ipc_version":2,"ipc_version":2,"build_id":"b","self_blake3_hex":"h"})")));
  EXPECT_FALSE(read_net_helper_hello(*vk::codec::json::parse(
      R"({"ipc_version":4294967296,"build_id":"b","self_blake3_hex":"h"})")));
}

TEST(SignedAnswer, WholeTextRules) {
  EXPECT_TRUE(
      read_stegoseal_signed_response(" {\"signed_payload\":\"p\",\"signature_b64\":\"s\"}\n"));
  auto missing = read_stegoseal_signed_response(R"({"signed_payload":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `signature_b64` at line 1 column 22");
  EXPECT_EQ(
      read_stegoseal_signed_response(R"({"signed_payload":"p","signature_b64":"s"}x)").error(),
      "trailing characters at line 1 column 43");
  EXPECT_EQ(read_stegoseal_signed_response("[]").error(),
            "invalid type: sequence, expected struct StegoSealSignedResponse at line 1 column 2");
}

TEST(ErrorCode, OnlyANonEmptyStringCodeCounts) {
  struct Case {
    std::string_view text;
    bool coded;
  } cases[] = {
      {R"({"code":"CONFLICT","message":"x"})", true},
      {"{\"code\":\"A\"}\n", true},
      {" \t{\"code\":\"A\"} \r\n", true},
      {R"({"code":"A"}x)", false},
      {R"({"code":""})", false},
      {R"({"code":5})", false},
      {R"({"code":null})", false},
      {R"({"message":"x"})", false},
      {R"(["code"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_error_code(c.text), c.coded) << c.text;
  const std::string deep =
      R"({"code":"A","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(has_error_code(deep));
}

}  // namespace
