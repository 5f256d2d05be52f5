// The program's frame reader over any byte stream, each delivered body read as a reply envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  bool ended = false;
  vk::walletnet::read_ipc_frames(
      [&](std::span<std::uint8_t> out) {
        if (size - pos < out.size()) return false;
        std::memcpy(out.data(), data + pos, out.size());
        pos += out.size();
        return true;
      },
      [&](vk::walletnet::ChannelItem&& item) {
        if (ended) std::abort();  // an error text is always the last item
        if (auto* frame = std::get_if<vk::walletnet::FrameItem>(&item)) {
          if (frame->body.size() > vk::walletnet::kAppFrameCap) std::abort();
          (void)vk::walletnet::interpret_ipc_response(frame->body);
          (void)vk::walletnet::interpret_ipc_response<vk::walletnet::NetHelperHello>(
              frame->body, [](const vk::codec::json::Value& v) {
                return vk::walletnet::read_net_helper_hello(v);
              });
          (void)vk::walletnet::read_download_stream_end(frame->body);
        } else {
          ended = true;
        }
        return true;
      });
  return 0;
}
