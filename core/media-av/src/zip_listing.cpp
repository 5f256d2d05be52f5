#include "vk/media/zip_listing.hpp"

#include <algorithm>

namespace vk::media {
namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint32_t kDirectoryHeaderSignature = 0x02014B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kDirectoryHeaderSize = 46;

// The listing's texts, each in one place.
ZipListingError not_a_zip() {
  return {"Not a ZIP archive."};
}
ZipListingError zip64_refused() {
  return {"ZIP64 archives are not supported yet."};
}
ZipListingError corrupted() {
  return {"Corrupted ZIP directory."};
}
ZipListingError directory_too_large() {
  return {"Archive directory is too large to list."};
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> b) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest prefix of a valid sequence is replaced as one unit.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < b.size()) {
      const std::uint8_t t = b[j];
      const std::uint8_t l = got == 0 ? lo : 0x80;
      const std::uint8_t h = got == 0 ? hi : 0xBF;
      if (t < l || t > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::uint64_t zip_tail_start(std::uint64_t file_size) noexcept {
  return file_size - std::min(file_size, kZipTailWindow);
}

std::expected<ZipDirectoryLocation, ZipListingError> locate_zip_central_directory(
    std::span<const std::uint8_t> tail, std::uint64_t file_size) {
  if (tail.size() <= 21) return std::unexpected(not_a_zip());
  const std::size_t last = tail.size() - kEndRecordSize;
  std::size_t at = last;
  bool found = le32(tail, last) == kEndRecordSignature;
  if (!found) {
    for (std::size_t p = last; p-- > 0;) {
      if (le32(tail, p) == kEndRecordSignature) {
        at = p;
        found = true;
        break;
      }
    }
  }
  if (!found) return std::unexpected(not_a_zip());
  const std::uint16_t total = le16(tail, at + 10);
  const std::uint32_t size = le32(tail, at + 12);
  const std::uint32_t offset = le32(tail, at + 16);
  if (total == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    return std::unexpected(zip64_refused());
  }
  const std::uint64_t start = file_size - tail.size();
  const std::uint64_t directory_end = std::uint64_t{offset} + size;
  if (start + at < directory_end) return std::unexpected(corrupted());
  if (size > kZipDirectoryLimit) return std::unexpected(directory_too_large());
  if (file_size < directory_end) return std::unexpected(corrupted());
  return ZipDirectoryLocation{offset, size, total};
}

std::expected<ZipDirectoryWalk, ZipListingError> walk_zip_central_directory(
    std::span<const std::uint8_t> bytes, std::uint64_t count) {
  ZipDirectoryWalk walk;
  std::uint64_t pos = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (pos > bytes.size() || bytes.size() - pos < kDirectoryHeaderSize) {
      return std::unexpected(corrupted());
    }
    const std::size_t at = static_cast<std::size_t>(pos);
    if (le32(bytes, at) != kDirectoryHeaderSignature) return std::unexpected(corrupted());
    const std::uint16_t flags = le16(bytes, at + 8);
    const std::uint32_t compressed = le32(bytes, at + 20);
    const std::uint32_t uncompressed = le32(bytes, at + 24);
    const std::uint16_t name_len = le16(bytes, at + 28);
    const std::uint16_t extra_len = le16(bytes, at + 30);
    const std::uint16_t comment_len = le16(bytes, at + 32);
    if (bytes.size() - at - kDirectoryHeaderSize < name_len) return std::unexpected(corrupted());
    if (walk.entries.size() < kZipListingLimit) {
      ZipEntrySummary e;
      e.path = decode_utf8_lossy(bytes.subspan(at + kDirectoryHeaderSize, name_len));
      e.size_bytes = uncompressed;
      e.compressed_bytes = compressed;
      e.is_directory = !e.path.empty() && e.path.back() == '/';
      e.is_encrypted = (flags & 1) != 0;
      walk.entries.push_back(std::move(e));
    } else {
      walk.truncated = true;
    }
    // At most 46 + 3 × 65,535 per record: a 64-bit position cannot wrap.
    pos += kDirectoryHeaderSize + std::uint64_t{name_len} + extra_len + comment_len;
  }
  return walk;
}

std::expected<ZipListing, ZipListingError> list_zip_archive(std::span<const std::uint8_t> file) {
  const std::uint64_t start = zip_tail_start(file.size());
  auto location = locate_zip_central_directory(file.subspan(start), file.size());
  if (!location) return std::unexpected(location.error());
  auto walk = walk_zip_central_directory(file.subspan(location->offset, location->size),
                                         location->entry_count_total);
  if (!walk) return std::unexpected(walk.error());
  return ZipListing{std::move(walk->entries), location->entry_count_total, walk->truncated};
}

}  // namespace vk::media
