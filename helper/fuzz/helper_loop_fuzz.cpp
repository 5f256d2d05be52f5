// The helper's frame loop fed any byte stream: it must end (input spent, a refused header or
// "shutdown") without crashing, with every reply a whole frame. The operations answer locally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vk/net_helper/loop.hpp"

namespace {

using namespace vk::net_helper;

class StreamInput final : public FrameInput {
 public:
  StreamInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool read_exact(std::span<std::uint8_t> out) override {
    if (size_ - pos_ < out.size()) return false;
    std::memcpy(out.data(), data_ + pos_, out.size());
    pos_ += out.size();
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class CheckingOutput final : public FrameOutput {
 public:
  bool write(std::span<const std::uint8_t> frame) override {
    if (frame.size() < vk::walletnet::kHeaderSize) std::abort();
    std::array<std::uint8_t, vk::walletnet::kHeaderSize> h{};
    std::memcpy(h.data(), frame.data(), h.size());
    const auto header = vk::walletnet::decode_header(h);
    if (header.length + vk::walletnet::kHeaderSize != frame.size()) std::abort();
    if (header.kind != 2 || header.length > vk::walletnet::kAppFrameCap) std::abort();
    return true;
  }
};

class LocalOperations final : public Operations {
 public:
  Outcome<vk::walletnet::NetHelperHello> hello() override {
    return vk::walletnet::NetHelperHello{2, "b", "h"};
  }
  Outcome<vk::walletnet::StegoSealSignedResponse> carrier_seal(
      std::string_view, const vk::walletnet::RequestRecord& record) override {
    return vk::walletnet::StegoSealSignedResponse{vk::walletnet::record_json(record), "s"};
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StreamInput in(data, size);
  CheckingOutput out;
  LocalOperations operations;
  serve_frames(in, out, operations);
  return 0;
}
