// One repackaging as the video preview does it: the whole MKV file in memory, turned into WebM and
// written out. Usage: bench_remux <in.mkv> <out.webm>. Prints the seconds the repackaging itself
// took (without reading, writing and the program's start).
#include <chrono>
#include <cstdio>

#include "../common/mapped_file.hpp"
#include "vk/media/webm_remux.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_remux <in.mkv> <out.webm>\n");
    return 2;
  }
  const vk::bench::MappedFile input(argv[1]);
  if (!input) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto webm = vk::media::remux_to_webm(input.bytes());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("remux_seconds %.6f\n", took.count());
  if (!webm) {
    std::fprintf(stderr, "remux failed\n");
    return 1;
  }
  return vk::bench::write_whole_file(argv[2], *webm) ? 0 : 1;
}
