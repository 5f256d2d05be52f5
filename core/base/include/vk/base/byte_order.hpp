// Fixed-width integers in a byte string: a reader that walks a span with a cursor and checks
// every read against the end, and writers that append to a byte vector. Little-endian is what our
// own formats use; big-endian is here for PNG's chunk lengths.
//
// A read past the end fails (false, or no span) and leaves the cursor where it was, so a truncated
// input can never be read beyond its end, whatever the caller checked before.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vk::base {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // Where the next read starts, counted from the start of the span.
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

  // Moves the cursor to `offset` (the end itself included) or, with skip, `count` bytes on.
  [[nodiscard]] bool seek(std::size_t offset) noexcept {
    if (offset > bytes_.size()) return false;
    offset_ = offset;
    return true;
  }
  [[nodiscard]] bool skip(std::size_t count) noexcept {
    if (count > remaining()) return false;
    offset_ += count;
    return true;
  }

  // The next `count` bytes, as a view into the span.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> read_bytes(
      std::size_t count) noexcept {
    if (count > remaining()) return std::nullopt;
    const auto run = bytes_.subspan(offset_, count);
    offset_ += count;
    return run;
  }

  [[nodiscard]] bool read_u8(std::uint8_t& out) noexcept { return read_le(out); }
  [[nodiscard]] bool read_le16(std::uint16_t& out) noexcept { return read_le(out); }
  [[nodiscard]] bool read_le32(std::uint32_t& out) noexcept { return read_le(out); }
  [[nodiscard]] bool read_le64(std::uint64_t& out) noexcept { return read_le(out); }
  [[nodiscard]] bool read_be32(std::uint32_t& out) noexcept {
    if (remaining() < 4) return false;
    const std::uint8_t* p = bytes_.data() + offset_;
    out = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
          std::uint32_t{p[3]};
    offset_ += 4;
    return true;
  }

 private:
  // One load of the bytes, turned round on a big-endian machine: this sits in per-sample loops.
  template <typename T>
  bool read_le(T& out) noexcept {
    if (remaining() < sizeof(T)) return false;
    T value;
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    out = value;
    offset_ += sizeof(T);
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

namespace byte_order_detail {
template <typename T, typename Allocator>
void append_le(std::vector<std::uint8_t, Allocator>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}
}  // namespace byte_order_detail

// The writers, for any byte vector (a zeroizing one included).
template <typename Allocator>
void append_le16(std::vector<std::uint8_t, Allocator>& out, std::uint16_t value) {
  byte_order_detail::append_le(out, value);
}
template <typename Allocator>
void append_le32(std::vector<std::uint8_t, Allocator>& out, std::uint32_t value) {
  byte_order_detail::append_le(out, value);
}
template <typename Allocator>
void append_le64(std::vector<std::uint8_t, Allocator>& out, std::uint64_t value) {
  byte_order_detail::append_le(out, value);
}
template <typename Allocator>
void append_be32(std::vector<std::uint8_t, Allocator>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace vk::base
