// Locked, non-dumpable, zeroized memory for every key and decrypted secret.
//
// A SecretBuffer owns one heap block of fixed length. Construction zero-fills the block, tries to
// lock its pages into RAM (a process-wide registry counts buffers per page, so a page shared by
// two buffers stays locked until both are gone) and excludes it from core dumps. Release
// overwrites every byte with volatile stores before the block is freed. The buffer never grows or
// shrinks, so it never leaves a stale copy of its bytes behind, and it cannot be copied
// implicitly: a copy is a new buffer built from the bytes.
//
// Large buffers (kPooledBlockMin bytes and more, such as the windows of a file read) get a
// mapping of their own instead. Locking and unlocking such a range costs a system call per page
// of kernel work, so a released large block is wiped and then kept, still locked and now all
// zero, in a small process-wide cache; the next large allocation of a similar size takes it
// without any system call. The cache holds only a bounded share of the lock limit and is emptied
// whenever a lock is refused, so it never makes an allocation fail to lock that would otherwise
// have been locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/memory/memory_error.hpp"

namespace vk::memory {

// Allocations of at least this many bytes use a page-aligned mapping and the block cache.
inline constexpr std::size_t kPooledBlockMin = 65536;

// Overwrites n bytes at p with zeros through volatile stores the optimiser may not remove.
void secure_zero(void* p, std::size_t n) noexcept;

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  [[nodiscard]] std::size_t size() const noexcept { return length_; }
  [[nodiscard]] bool empty() const noexcept { return length_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // True only when every page of the buffer's range was locked into RAM at construction.
  [[nodiscard]] bool locked() const noexcept { return locked_; }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return {data_, length_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, length_}; }
  // The bytes read as text (for passwords and phrases held in the buffer); no copy is made.
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), length_};
  }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  friend struct BufferFactory;
  friend class GrowingSecretBuffer;
  SecretBuffer(std::uint8_t* data, std::size_t length, std::size_t capacity, bool locked,
               bool mapped = false) noexcept
      : capacity_(capacity), data_(data), length_(length), locked_(locked), mapped_(mapped) {}
  void release() noexcept;

  std::size_t capacity_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  bool locked_ = false;
  bool mapped_ = false;  // a mapping of its own (large block), not a heap block
};

// A secret whose length is not known beforehand (a file converted as it arrives): bytes are
// added at its end, and it ends as a SecretBuffer without a copy. Its block is a mapping of its
// own, excluded from core dumps, that grows in place or is moved whole by the kernel (mremap
// moves pages, it never copies them), so a growth never holds the bytes twice and leaves no
// stale copy behind. A reservation is address space only: a page is touched only where a byte
// is written, and release wipes the bytes added, nothing past them (a page never written holds
// nothing). The block is locked when it is finished, where the lock limit lets. Advice given to
// the block (madvise) must cover it whole: a mapping split by advice on a part cannot grow.
class GrowingSecretBuffer {
 public:
  GrowingSecretBuffer() noexcept = default;
  GrowingSecretBuffer(GrowingSecretBuffer&& other) noexcept;
  GrowingSecretBuffer& operator=(GrowingSecretBuffer&& other) noexcept;
  GrowingSecretBuffer(const GrowingSecretBuffer&) = delete;
  GrowingSecretBuffer& operator=(const GrowingSecretBuffer&) = delete;
  ~GrowingSecretBuffer();

  [[nodiscard]] std::size_t size() const noexcept { return length_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }

  // Room for n bytes in all before the block grows again (address space, nothing touched).
  // Throws std::bad_alloc when the address space cannot be had.
  void reserve(std::size_t n);
  // n more bytes at the end, zero until written; answers where they start. Past the capacity the
  // block at least doubles. Throws std::bad_alloc when it cannot grow.
  std::uint8_t* extend(std::size_t n);
  // The bytes as a SecretBuffer holding this block (pages past the last byte given back); this
  // buffer is left empty.
  [[nodiscard]] SecretBuffer finish();

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

// Zero-filled buffer of n bytes; lock failures leave it usable but unlocked.
[[nodiscard]] SecretBuffer alloc_secret_buffer(std::size_t n);
// As alloc_secret_buffer, but refuses (LockUnavailable) when a non-empty range could not be locked.
[[nodiscard]] std::expected<SecretBuffer, MemoryError> alloc_secret_buffer_strict(std::size_t n);
// Locks first, copies second.
[[nodiscard]] SecretBuffer copy_secret_from_slice(std::span<const std::uint8_t> bytes);
[[nodiscard]] SecretBuffer copy_secret_from_slice(std::string_view text);
// Checks the lock before copying: on refusal the secret never reaches unlocked memory.
[[nodiscard]] std::expected<SecretBuffer, MemoryError> copy_secret_from_slice_strict(
    std::span<const std::uint8_t> bytes);
// Copies into the new block first, locks it afterwards.
[[nodiscard]] SecretBuffer clone_secret_from_slice(std::span<const std::uint8_t> bytes);
// Takes a vector's bytes into a secret buffer. A std::vector cannot hand over its heap block, so
// the bytes move into a new secret block and the vector's whole capacity (spare part included) is
// wiped and freed before this returns; the vector is left empty.
[[nodiscard]] SecretBuffer adopt_vec_as_secret(std::vector<std::uint8_t>&& bytes);

// A new buffer holding the same bytes (lenient copy).
[[nodiscard]] SecretBuffer duplicate(const SecretBuffer& source);

}  // namespace vk::memory
