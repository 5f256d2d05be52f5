// One PDF page rendered as the preview does (longest side 3,200 pixels, PNG). Prints the best
// seconds of <rounds> runs. Usage: bench_preview_pdf <file.pdf> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "vk/media/preview_render.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_preview_pdf <file.pdf> [rounds]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto page = vk::media::load_pdf_for_preview(bytes, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!page) {
      std::fprintf(stderr, "render failed: %s\n", page.error().message.c_str());
      return 1;
    }
    best = std::min(best, took.count());
  }
  std::printf("%.4f\n", best);
  return 0;
}
