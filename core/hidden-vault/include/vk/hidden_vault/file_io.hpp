// Container file access. Everything the container code does to a file goes through FileIo, so the
// same code runs on a real descriptor and on the in-memory crash image of the tests. Writes are
// positional and guarded by a write set: a container is random bytes except for a few structures,
// and no write may land anywhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vk/base/unique_fd.hpp"
#include "vk/hidden_vault/error.hpp"

namespace vk::hidden_vault {

template <class T>
using IoResult = std::expected<T, IoError>;

class FileIo {
 public:
  virtual ~FileIo() = default;
  // One positional transfer each; may be short. EINTR is repeated by the implementation.
  virtual IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t offset) = 0;
  virtual IoResult<std::size_t> pwrite(std::span<const std::uint8_t> data,
                                       std::uint64_t offset) = 0;
  virtual IoResult<void> fsync() = 0;
  // Asks the system to start writing [offset, offset + len) to the device now, so that a later
  // fsync has less left to wait for. A hint only: it promises nothing about durability.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t len) {
    (void)offset;
    (void)len;
  }
  virtual IoResult<std::uint64_t> size() = 0;  // fstat
  virtual IoResult<void> truncate(std::uint64_t length) = 0;
  // Exclusive non-blocking advisory lock (flock) and its release.
  virtual IoResult<void> lock_exclusive() = 0;
  virtual IoResult<void> unlock() = 0;
  // statfs f_type of the file's file system (recognises Btrfs).
  virtual IoResult<std::int64_t> filesystem_type() = 0;
  // statvfs: available blocks x fragment size (block size when the fragment size is 0).
  virtual IoResult<std::uint64_t> available_bytes() = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
};

// A FileIo over a descriptor it owns.
class PosixFileIo final : public FileIo {
 public:
  explicit PosixFileIo(int fd) : fd_(fd) {}
  PosixFileIo(const PosixFileIo&) = delete;
  PosixFileIo& operator=(const PosixFileIo&) = delete;

  // Opens an existing file for reading and writing (never created, never truncated).
  static IoResult<std::unique_ptr<PosixFileIo>> open_read_write(const std::string& path);
  // Creates a new file: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600. EEXIST when it exists.
  static IoResult<std::unique_ptr<PosixFileIo>> create_exclusive(const std::string& path);

  IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t offset) override;
  IoResult<std::size_t> pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  IoResult<void> fsync() override;
  void start_writeback(std::uint64_t offset, std::uint64_t len) override;
  IoResult<std::uint64_t> size() override;
  IoResult<void> truncate(std::uint64_t length) override;
  IoResult<void> lock_exclusive() override;
  IoResult<void> unlock() override;
  IoResult<std::int64_t> filesystem_type() override;
  IoResult<std::uint64_t> available_bytes() override;
  void close() override;
  [[nodiscard]] bool is_open() const override { return static_cast<bool>(fd_); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  vk::base::UniqueFd fd_;
};

// Free bytes of the file system that holds `directory` (statvfs), as FileIo::available_bytes.
[[nodiscard]] IoResult<std::uint64_t> available_bytes_at(const std::string& directory);
// fsync of a folder (after creating or renaming a file in it).
[[nodiscard]] IoResult<void> sync_directory(const std::string& directory);

// ---- Write set ---------------------------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

// The ranges one write group may touch, in order of addition; they may overlap.
struct WriteSet {
  std::vector<ByteRange> ranges;
};

// Appends [start, start + len). "write_set_overflow" / "write_set_empty".
[[nodiscard]] HvResult<void> add_write_range(WriteSet& set, std::uint64_t start, std::uint64_t len);

// Writes all of `data` at `offset` when [offset, offset + len) lies inside one range of the set
// (else "write outside the allowed ranges" and nothing is written). EINTR repeated, partial writes
// continued, a zero-byte write is WriteZero. An empty write inside a range does nothing.
[[nodiscard]] HvResult<void> pwrite_within_ranges(FileIo& file, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data,
                                                  const WriteSet& set);

// Reads exactly `len` bytes at `offset`; a read of 0 bytes before the end is UnexpectedEof.
[[nodiscard]] HvResult<std::vector<std::uint8_t>> pread_exact_vec(FileIo& file,
                                                                  std::uint64_t offset,
                                                                  std::size_t len);
// The same into a caller's buffer.
[[nodiscard]] HvResult<void> pread_exact(FileIo& file, std::uint64_t offset,
                                         std::span<std::uint8_t> out);
// fsync as a HiddenVaultError.
[[nodiscard]] HvResult<void> sync_file(FileIo& file);

// A fast source of random filler bytes: an AES-256-CTR keystream under a key and counter block
// drawn from the OS random source. Filler is never a secret; it only has to look like the rest of
// the container.
class RandomFiller {
 public:
  static HvResult<RandomFiller> create();
  RandomFiller(RandomFiller&&) noexcept;
  RandomFiller& operator=(RandomFiller&&) noexcept;
  ~RandomFiller();
  // Fills any length.
  void fill(std::span<std::uint8_t> out);

 private:
  RandomFiller() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// Writes random filler over [offset, offset + len) in pieces of at most 65536 bytes, in order,
// through the write set.
[[nodiscard]] HvResult<void> fill_random_within_ranges(FileIo& file, std::uint64_t offset,
                                                       std::uint64_t len, const WriteSet& set,
                                                       RandomFiller& filler);

}  // namespace vk::hidden_vault
