// One repackaging as the video preview does it: the whole MKV file in memory, turned into WebM and
// written out. Usage: bench_remux <in.mkv> <out.webm>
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
  const auto webm = vk::media::remux_to_webm(input.bytes());
  if (!webm) {
    std::fprintf(stderr, "remux failed\n");
    return 1;
  }
  return vk::bench::write_whole_file(argv[2], *webm) ? 0 : 1;
}
