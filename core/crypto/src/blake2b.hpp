// BLAKE2b (RFC 7693), unkeyed, with any digest length from 1 to 64 bytes. Argon2id needs digest
// lengths that neither libsodium (16 at least) nor OpenSSL (64 only) will produce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vk::crypto::detail {

class Blake2b {
 public:
  static constexpr std::size_t kMaxDigest = 64;
  static constexpr std::size_t kBlock = 128;

  // digest_length must be 1..64.
  explicit Blake2b(std::size_t digest_length) noexcept;
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update_le32(std::uint32_t value) noexcept;
  // Writes digest_length bytes; the object is spent afterwards.
  void finalize(std::uint8_t* out) noexcept;

  // One-shot: digest of `data` with out.size() (1..64) bytes.
  static void hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept;

 private:
  void compress(const std::uint8_t* block, bool last) noexcept;

  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint8_t, kBlock> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t counter_low_ = 0;
  std::uint64_t counter_high_ = 0;
  std::size_t digest_length_;
};

}  // namespace vk::crypto::detail
