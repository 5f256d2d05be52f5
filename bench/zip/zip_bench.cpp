// One archive listing read from the file as the preview does: the tail window, then the central
// directory alone; one line per member is printed, as zipinfo does. Usage: bench_zip <file.zip>
#include <cstdio>
#include <fstream>
#include <vector>

#include "vk/media/zip_listing.hpp"

namespace {

bool read_at(std::ifstream& in, std::uint64_t offset, std::vector<std::uint8_t>& into) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
  return static_cast<std::size_t>(in.gcount()) == into.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_zip <file.zip>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail_start = vk::media::zip_tail_start(file_size);
  std::vector<std::uint8_t> tail(file_size - tail_start);
  if (!read_at(in, tail_start, tail)) return 1;
  const auto location = vk::media::locate_zip_central_directory(tail, file_size);
  if (!location) {
    std::fprintf(stderr, "%s\n", location.error().message.c_str());
    return 1;
  }
  std::vector<std::uint8_t> directory(location->size);
  if (!read_at(in, location->offset, directory)) return 1;
  const auto walk = vk::media::walk_zip_central_directory(directory, location->entry_count_total);
  if (!walk) {
    std::fprintf(stderr, "%s\n", walk.error().message.c_str());
    return 1;
  }
  for (const auto& entry : walk->entries) {
    std::printf("%10u %10u %c%c %s\n", entry.size_bytes, entry.compressed_bytes,
                entry.is_directory ? 'd' : '-', entry.is_encrypted ? 'e' : '-', entry.path.c_str());
  }
  return 0;
}
