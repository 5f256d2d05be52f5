// Listing the members of a ZIP archive from its end record and central directory, without
// decompressing anything. ZIP64 archives are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vk::media {

inline constexpr std::size_t kZipListingLimit = 10'000;
inline constexpr std::uint64_t kZipTailWindow = 65'557;  // 22-byte end record + 65,535 comment
inline constexpr std::uint64_t kZipDirectoryLimit = 8'388'608;

// A refusal; its text is one of the listing's fixed messages.
struct ZipListingError {
  std::string message;
  friend bool operator==(const ZipListingError&, const ZipListingError&) = default;
};

struct ZipEntrySummary {
  std::string path;  // UTF-8, invalid sequences replaced by U+FFFD
  std::uint32_t size_bytes = 0;
  std::uint32_t compressed_bytes = 0;
  bool is_directory = false;
  bool is_encrypted = false;
};

struct ZipDirectoryWalk {
  std::vector<ZipEntrySummary> entries;
  bool truncated = false;
};

// Where the central directory lies, found from the file's last bytes.
struct ZipDirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint16_t entry_count_total = 0;
};

struct ZipListing {
  std::vector<ZipEntrySummary> entries;
  std::uint64_t entry_count_total = 0;
  bool truncated = false;
};

// The tail window to read: its start offset and length for a file of `file_size` bytes.
[[nodiscard]] std::uint64_t zip_tail_start(std::uint64_t file_size) noexcept;

// `tail` holds the file's bytes from zip_tail_start(file_size) to its end.
[[nodiscard]] std::expected<ZipDirectoryLocation, ZipListingError> locate_zip_central_directory(
    std::span<const std::uint8_t> tail, std::uint64_t file_size);

[[nodiscard]] std::expected<ZipDirectoryWalk, ZipListingError> walk_zip_central_directory(
    std::span<const std::uint8_t> directory, std::uint64_t entry_count);

// The whole listing over a file held in memory (the same steps the vault reader takes).
[[nodiscard]] std::expected<ZipListing, ZipListingError> list_zip_archive(
    std::span<const std::uint8_t> file);

// UTF-8 decoding that replaces each maximal invalid subsequence by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vk::media
