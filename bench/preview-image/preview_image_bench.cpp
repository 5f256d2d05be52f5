// Both renditions of one picture (1,600 and 320 pixels, the file decoded twice as the preview
// does). Prints the best seconds of <rounds> runs. Usage: bench_preview_image <file> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vk/media/preview_render.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_preview_image <file> [rounds]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto main = vk::media::decode_image_preview(argv[1], bytes, 1600);
    auto thumb = vk::media::decode_image_preview(argv[1], bytes, 320);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!main || !thumb) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    best = std::min(best, took.count());
  }
  std::printf("%.4f\n", best);
  return 0;
}
