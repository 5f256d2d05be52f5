#include "vk/walletnet/frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vk::walletnet {

std::uint32_t FrameHeader::id() const {
  return static_cast<std::uint32_t>(request_id[0]) |
         (static_cast<std::uint32_t>(request_id[1]) << 8) |
         (static_cast<std::uint32_t>(request_id[2]) << 16) |
         (static_cast<std::uint32_t>(request_id[3]) << 24);
}

FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  FrameHeader h;
  h.magic0 = b[0];
  h.magic1 = b[1];
  h.version = b[2];
  h.kind = b[3];
  h.request_id = {b[4], b[5], b[6], b[7]};
  h.length = static_cast<std::uint32_t>(b[8]) | (static_cast<std::uint32_t>(b[9]) << 8) |
             (static_cast<std::uint32_t>(b[10]) << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
  return h;
}

std::array<std::uint8_t, 4> id_bytes(std::uint32_t id) {
  return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

std::vector<std::uint8_t> encode_frame(FrameKind kind, std::array<std::uint8_t, 4> request_id,
                                       std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  const std::uint32_t length =
      body.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(body.size());
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(kProtocolVersion);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), request_id.begin(), request_id.end());
  const auto len = id_bytes(length);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> encode_frame(FrameKind kind, std::uint32_t request_id,
                                       std::string_view body) {
  return encode_frame(kind, id_bytes(request_id),
                      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

std::string write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "write zero";
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string write_ipc_frame(int fd, std::uint32_t request_id, std::string_view body) {
  const auto frame = encode_frame(FrameKind::Request, request_id, body);
  return write_all(fd, frame);
}

std::uint32_t take_request_id(std::uint32_t& next_request_id) {
  if (next_request_id == 0) next_request_id = 1;
  const std::uint32_t id = next_request_id;
  next_request_id = id == UINT32_MAX ? 1 : id + 1;
  return id;
}

bool read_exact_fd(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void read_ipc_frames(const ReadExact& read_exact, const PostItem& post) {
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> raw{};
    if (!read_exact(raw)) return;
    const FrameHeader h = decode_header(raw);
    auto fail = [&](std::string text) { post(ChannelItem(std::move(text))); };
    if (h.magic0 != kMagic0 || h.magic1 != kMagic1) return fail("frame magic mismatch");
    if (h.version != kProtocolVersion) {
      return fail("unknown frame version " + std::to_string(h.version));
    }
    if (h.kind < 1 || h.kind > 4) return fail("unknown frame kind " + std::to_string(h.kind));
    auto cap_text = [](std::uint32_t length, std::uint32_t cap) {
      return "frame of " + std::to_string(length) + " bytes exceeds cap " + std::to_string(cap);
    };
    if (h.length > kAppFrameCap) return fail(cap_text(h.length, kAppFrameCap));
    if (h.kind == static_cast<std::uint8_t>(FrameKind::Request)) {
      return fail("helper sent a request frame");
    }
    if (h.kind == static_cast<std::uint8_t>(FrameKind::Chunk) && h.length > kChunkCap) {
      return fail(cap_text(h.length, kChunkCap));
    }
    FrameItem item;
    item.kind = h.kind;
    item.request_id = h.id();
    item.body.assign(h.length, 0);
    if (h.length > 0 && !read_exact(item.body)) return fail("frame truncated");
    if (!post(ChannelItem(std::move(item)))) return;
  }
}

void read_ipc_frames(int fd, const PostItem& post) {
  read_ipc_frames([fd](std::span<std::uint8_t> b) { return read_exact_fd(fd, b); }, post);
}

}  // namespace vk::walletnet
