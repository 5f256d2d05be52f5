// Frames of the helper channel: a 12-byte header (magic "VK", version 2, kind, request id, body
// length, integers little-endian) and the body. The same framing runs both ways over the helper's
// standard input and output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vk::walletnet {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kMagic0 = 0x56;  // 'V'
inline constexpr std::uint8_t kMagic1 = 0x4B;  // 'K'
inline constexpr std::uint8_t kProtocolVersion = 2;

enum class FrameKind : std::uint8_t { Request = 1, Reply = 2, Chunk = 3, DownloadEnd = 4 };

// What each side accepts.
inline constexpr std::uint32_t kAppFrameCap = 2'097'152;       // frames read by vornakite-app
inline constexpr std::uint32_t kChunkCap = 262'144;            // download chunk bodies
inline constexpr std::uint32_t kHelperRequestCap = 1'048'576;  // request bodies read by the helper

struct FrameHeader {
  std::uint8_t magic0 = kMagic0;
  std::uint8_t magic1 = kMagic1;
  std::uint8_t version = kProtocolVersion;
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 4> request_id{};  // as on the wire
  std::uint32_t length = 0;

  [[nodiscard]] std::uint32_t id() const;
};

[[nodiscard]] FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);
[[nodiscard]] std::array<std::uint8_t, 4> id_bytes(std::uint32_t id);

// Header and body in one buffer, so a frame goes out in one write. A body longer than
// 4,294,967,295 bytes would announce that length (the caps keep bodies far below it).
[[nodiscard]] std::vector<std::uint8_t> encode_frame(FrameKind kind,
                                                     std::array<std::uint8_t, 4> request_id,
                                                     std::span<const std::uint8_t> body);
[[nodiscard]] std::vector<std::uint8_t> encode_frame(FrameKind kind, std::uint32_t request_id,
                                                     std::string_view body);

// Writes all of `bytes` to `fd`: an interrupted write is repeated, a write that accepts nothing is
// the failure "write zero". Returns the failure's text, empty on success.
[[nodiscard]] std::string write_all(int fd, std::span<const std::uint8_t> bytes);

// The request frame writer of vornakite-app (kind 1).
[[nodiscard]] std::string write_ipc_frame(int fd, std::uint32_t request_id, std::string_view body);

// Request ids: never 0; after 0xFFFFFFFF comes 1.
[[nodiscard]] std::uint32_t take_request_id(std::uint32_t& next_request_id);

// ---- The reader of vornakite-app ---------------------------------------------------------------

struct FrameItem {
  std::uint8_t kind = 0;
  std::uint32_t request_id = 0;
  std::vector<std::uint8_t> body;
};
// A good frame, or the reader's one final error text.
using ChannelItem = std::variant<FrameItem, std::string>;

// Fills the buffer whole; false at end of input or on a read failure.
using ReadExact = std::function<bool(std::span<std::uint8_t>)>;
// Hands an item to the waiting side; false when nobody waits any more.
using PostItem = std::function<bool(ChannelItem&&)>;

// Reads frames until the input ends (silently), a frame is refused (one error text posted last)
// or nobody takes the items.
void read_ipc_frames(const ReadExact& read_exact, const PostItem& post);
void read_ipc_frames(int fd, const PostItem& post);

// Reads exactly `buffer.size()` bytes from `fd` (short reads continue, interrupted reads repeat).
[[nodiscard]] bool read_exact_fd(int fd, std::span<std::uint8_t> buffer);

}  // namespace vk::walletnet
