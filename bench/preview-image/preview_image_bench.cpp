// Both renditions of one picture (1,600 and 320 pixels), made the way the preview makes them (one
// start of the picture render program) and, for comparison, decoded twice in this process. Prints
// the best seconds of <rounds> runs of each: "<renderer> <in-process>". The first run of each is a
// warm-up and not counted. Usage: bench_preview_image <file> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vk/media/picture_render.hpp"
#include "vk/media/preview_render.hpp"

namespace {

double best_of(int rounds, const std::function<bool()>& run) {
  if (!run()) return -1;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_preview_image <file> [rounds]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint32_t targets[] = {1600, 320};
  const double renderer = best_of(rounds, [&] {
    auto renditions = vk::media::render_image_previews(argv[1], bytes, targets);
    if (!renditions) std::fprintf(stderr, "%s\n", renditions.error().message.c_str());
    return renditions.has_value();
  });
  const double in_process = best_of(rounds, [&] {
    auto main = vk::media::decode_image_preview(argv[1], bytes, 1600);
    auto thumb = vk::media::decode_image_preview(argv[1], bytes, 320);
    return main.has_value() && thumb.has_value();
  });
  if (renderer < 0 || in_process < 0) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  std::printf("%.4f %.4f\n", renderer, in_process);
  return 0;
}
