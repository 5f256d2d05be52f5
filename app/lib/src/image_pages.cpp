#include "vk/app/image_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vk::app {
namespace {

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t stop = 0;
  bool read_only_file = false;
};

// The process's mappings, with whether each is not writable and maps a file.
std::vector<Mapping> mappings() {
  std::vector<Mapping> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset device inode [path]
    unsigned long start = 0;
    unsigned long stop = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu", &start, &stop, perms, &inode) != 4) {
      continue;
    }
    found.push_back({start, stop, perms[1] == '-' && inode != 0});
  }
  return found;
}

bool in_read_only_file_mapping(const std::vector<Mapping>& all, std::uintptr_t begin,
                               std::uintptr_t end) {
  for (const Mapping& mapping : all) {
    if (begin >= mapping.start && end <= mapping.stop) return mapping.read_only_file;
  }
  return false;
}

// The page map kept open by keep_page_map_open(), or -1.
std::atomic<int> g_page_map{-1};

// Whether no page of [begin, end) holds bytes of its own: each is either the file's page
// (mapped from the cache) or not there at all, and none is in swap. A page the loader or
// anybody else wrote to is a private copy and would lose what was written.
bool only_file_pages(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page) {
  const int kept = g_page_map.load();
  const int fd = kept >= 0 ? kept : open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kSwapped = 1ULL << 62;
  constexpr std::uint64_t kFileOrShared = 1ULL << 61;
  std::vector<std::uint64_t> entries((end - begin) / page);
  const std::size_t size = entries.size() * sizeof(std::uint64_t);
  const off_t offset = static_cast<off_t>(begin / page * sizeof(std::uint64_t));
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, reinterpret_cast<char*>(entries.data()) + done, size - done,
                            offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd != kept) close(fd);
  if (done != size) return false;
  for (const std::uint64_t entry : entries) {
    if ((entry & kSwapped) != 0) return false;
    if ((entry & kPresent) != 0 && (entry & kFileOrShared) == 0) return false;
  }
  return true;
}

}  // namespace

void keep_page_map_open() {
  if (g_page_map.load() >= 0) return;
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (fd >= 0 && !g_page_map.compare_exchange_strong(none, fd)) close(fd);
}

std::size_t release_image_pages(std::span<const std::span<const unsigned char>> spans) {
  const long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) return 0;
  const auto page = static_cast<std::uintptr_t>(size);
  // The whole pages of each span; the mappings are read only when there are any.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (const auto bytes : spans) {
    if (bytes.empty()) continue;
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t begin = (first + page - 1) / page * page;
    const std::uintptr_t end = (first + bytes.size()) / page * page;
    if (end > begin) ranges.emplace_back(begin, end);
  }
  if (ranges.empty()) return 0;
  const std::vector<Mapping> all = mappings();
  std::size_t released = 0;
  for (const auto& [begin, end] : ranges) {
    if (!in_read_only_file_mapping(all, begin, end) || !only_file_pages(begin, end, page)) continue;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) ++released;
  }
  return released;
}

bool release_image_pages(std::span<const unsigned char> bytes) {
  return release_image_pages(std::span(&bytes, 1)) == 1;
}

}  // namespace vk::app
