// Raw ChaCha20 keystream (20 rounds) in the original layout: 64-bit block counter in state words
// 12 and 13, 64-bit nonce in words 14 and 15. Deterministic generators (the picture slot orders)
// read it as a stream of words; it is never used to encrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

inline constexpr std::size_t kChaCha20BlockSize = 64;

class ChaCha20Keystream {
 public:
  // key: 32 bytes; nonce: 8 bytes (or empty for zeros); counter: the first block number.
  [[nodiscard]] static Result<ChaCha20Keystream> create(ByteView key, ByteView nonce = {},
                                                        std::uint64_t counter = 0);

  ChaCha20Keystream(ChaCha20Keystream&& other) noexcept;
  ChaCha20Keystream& operator=(ChaCha20Keystream&& other) noexcept;
  ChaCha20Keystream(const ChaCha20Keystream&) = delete;
  ChaCha20Keystream& operator=(const ChaCha20Keystream&) = delete;
  ~ChaCha20Keystream();

  // Writes the next out.size() / 64 blocks; out.size() must be a multiple of 64 (else nothing is
  // written and false is returned).
  bool generate_blocks(std::span<std::uint8_t> out) noexcept;
  [[nodiscard]] std::uint64_t next_block() const noexcept { return block_; }

 private:
  ChaCha20Keystream(void* ctx, std::uint64_t counter) : ctx_(ctx), block_(counter) {}

  void* ctx_ = nullptr;  // the cipher context, which holds the key; cleansed when freed
  std::uint64_t block_ = 0;
};

}  // namespace vk::crypto
