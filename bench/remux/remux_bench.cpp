// One repackaging as the video preview does it: the whole MKV file read into memory, turned into
// WebM and written out. Usage: bench_remux <in.mkv> <out.webm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "vk/media/webm_remux.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_remux <in.mkv> <out.webm>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto webm = vk::media::remux_to_webm(bytes);
  if (!webm) {
    std::fprintf(stderr, "remux failed\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(webm->data()), static_cast<std::streamsize>(webm->size()));
  return out ? 0 : 1;
}
