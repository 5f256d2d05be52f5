#include "program_version.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vk::installer {
namespace {

constexpr std::uint32_t kNoteSegment = 4;  // PT_NOTE
// Note segments of a program hold a few small notes; anything larger is not read.
constexpr std::uint64_t kMaxNoteSegment = 1 << 20;
constexpr std::uint16_t kMaxProgramHeaders = 4096;

bool read_at(int fd, std::uint64_t offset, std::size_t len, std::vector<std::uint8_t>& out) {
  out.assign(len, 0);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The version texts of the records in one note segment.
void collect_records(const std::vector<std::uint8_t>& notes, std::uint64_t align,
                     std::vector<std::string>& out) {
  const std::uint64_t pad = align == 8 ? 8 : 4;
  const auto padded = [pad](std::uint64_t n) { return (n + pad - 1) / pad * pad; };
  std::uint64_t at = 0;
  while (notes.size() - at >= 12) {
    const std::uint64_t name_len = le(notes.data() + at, 4);
    const std::uint64_t desc_len = le(notes.data() + at + 4, 4);
    const std::uint64_t type = le(notes.data() + at + 8, 4);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + padded(name_len);
    if (desc_at > notes.size() || notes.size() - desc_at < desc_len) return;
    const std::string_view name(reinterpret_cast<const char*>(notes.data() + name_at),
                                static_cast<std::size_t>(name_len));
    if (type == kVersionNoteType && name_len == kVersionNoteOwner.size() + 1 &&
        name.substr(0, kVersionNoteOwner.size()) == kVersionNoteOwner && name.back() == '\0') {
      std::string_view text(reinterpret_cast<const char*>(notes.data() + desc_at),
                            static_cast<std::size_t>(desc_len));
      text = text.substr(0, text.find('\0'));
      if (!text.empty() && text.size() <= kMaxVersionTextLen) out.emplace_back(text);
    }
    const std::uint64_t next = desc_at + padded(desc_len);
    if (next <= at || next > notes.size()) return;
    at = next;
  }
}

}  // namespace

std::optional<std::string> read_program_version(int fd) {
  std::vector<std::uint8_t> head;
  if (!read_at(fd, 0, 64, head)) return std::nullopt;
  if (std::memcmp(head.data(), "\x7f" "ELF", 4) != 0 || head[4] != 2 /* 64-bit */ ||
      head[5] != 1 /* little-endian */) {
    return std::nullopt;
  }
  const std::uint64_t table = le(head.data() + 0x20, 8);
  const std::uint64_t entry_len = le(head.data() + 0x36, 2);
  const std::uint64_t count = le(head.data() + 0x38, 2);
  if (entry_len != 56 || count == 0 || count > kMaxProgramHeaders) return std::nullopt;
  std::vector<std::uint8_t> headers;
  if (!read_at(fd, table, static_cast<std::size_t>(entry_len * count), headers)) {
    return std::nullopt;
  }
  std::vector<std::string> found;
  std::vector<std::uint8_t> notes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* h = headers.data() + i * entry_len;
    if (le(h, 4) != kNoteSegment) continue;
    const std::uint64_t offset = le(h + 8, 8);
    const std::uint64_t len = le(h + 32, 8);
    if (len > kMaxNoteSegment) continue;
    if (!read_at(fd, offset, static_cast<std::size_t>(len), notes)) continue;
    collect_records(notes, le(h + 48, 8), found);
  }
  if (found.empty()) return std::nullopt;
  for (const auto& text : found) {
    if (text != found.front()) return std::nullopt;
  }
  return found.front();
}

}  // namespace vk::installer
