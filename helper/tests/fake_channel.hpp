// In-memory ends of the helper channel for the loop tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vk/net_helper/loop.hpp"
#include "vk/walletnet/frame.hpp"

namespace vk::net_helper::test {

class BytesInput final : public FrameInput {
 public:
  explicit BytesInput(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool read_exact(std::span<std::uint8_t> out) override {
    if (bytes_.size() - pos_ < out.size()) {
      pos_ = bytes_.size();
      return false;
    }
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct Frame {
  std::uint8_t kind;
  std::uint32_t id;
  std::string body;
};

class CaptureOutput final : public FrameOutput {
 public:
  bool write(std::span<const std::uint8_t> frame) override {
    if (fail_after >= 0 && static_cast<int>(frames.size()) >= fail_after) return false;
    std::array<std::uint8_t, walletnet::kHeaderSize> h{};
    std::memcpy(h.data(), frame.data(), h.size());
    const auto header = walletnet::decode_header(h);
    EXPECT_EQ(header.length + walletnet::kHeaderSize, frame.size());
    frames.push_back(
        {header.kind, header.id(),
         std::string(reinterpret_cast<const char*>(frame.data()) + 12, frame.size() - 12)});
    return true;
  }
  std::vector<Frame> frames;
  int fail_after = -1;
};

inline void append_request(std::vector<std::uint8_t>& stream, std::uint32_t id,
                           std::string_view body) {
  const auto f = walletnet::encode_frame(walletnet::FrameKind::Request, id, body);
  stream.insert(stream.end(), f.begin(), f.end());
}

}  // namespace vk::net_helper::test
