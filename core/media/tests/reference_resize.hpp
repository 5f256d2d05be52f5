// A triangle-filtered resize written straight from its definition, to check the program's resizer
// against: an output pixel is the weighted mean of the source pixels under a tent centred on it,
// reaching one output pixel spacing to either side (at least one source pixel), with the source's
// edge pixels standing in for everything beyond its edges. No separation into passes, no tables,
// everything in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vk::media::test {

// The unrounded value of sample `c` of output pixel (ox, oy).
template <class Sample>
double reference_sample(const Sample* src, std::uint32_t w, std::uint32_t h, int channels, int c,
                        std::uint32_t nw, std::uint32_t nh, std::uint32_t ox, std::uint32_t oy) {
  const double sx = static_cast<double>(nw) / w;
  const double sy = static_cast<double>(nh) / h;
  const double fx = std::min(1.0, sx);
  const double fy = std::min(1.0, sy);
  const double cx = (ox + 0.5) / sx;
  const double cy = (oy + 0.5) / sy;
  const auto x0 = static_cast<long long>(std::floor(cx - 1.0 / fx)) - 1;
  const auto x1 = static_cast<long long>(std::ceil(cx + 1.0 / fx)) + 1;
  const auto y0 = static_cast<long long>(std::floor(cy - 1.0 / fy)) - 1;
  const auto y1 = static_cast<long long>(std::ceil(cy + 1.0 / fy)) + 1;
  double sum = 0;
  double total = 0;
  for (long long y = y0; y <= y1; ++y) {
    const double wy = std::max(0.0, 1.0 - std::abs(y + 0.5 - cy) * fy);
    if (wy == 0) continue;
    const auto row = static_cast<std::size_t>(std::clamp<long long>(y, 0, h - 1));
    for (long long x = x0; x <= x1; ++x) {
      const double wx = std::max(0.0, 1.0 - std::abs(x + 0.5 - cx) * fx);
      if (wx == 0) continue;
      const auto col = static_cast<std::size_t>(std::clamp<long long>(x, 0, w - 1));
      total += wx * wy;
      sum += wx * wy * src[(row * w + col) * static_cast<std::size_t>(channels) + c];
    }
  }
  return sum / total;
}

// The largest difference, over every sample, between `out` (nw × nh) and the reference resize of
// `src` (w × h) along a lattice of whole output rows and columns: both edge rows and columns and
// their neighbours, and a spread of inner ones (the reference costs too much for every pixel of
// a large picture).
template <class Sample>
double largest_difference(const Sample* src, std::uint32_t w, std::uint32_t h, int channels,
                          const Sample* out, std::uint32_t nw, std::uint32_t nh) {
  auto lines = [](std::uint32_t n) {
    std::vector<std::uint32_t> at = {0, 1, n - 2, n - 1};
    for (std::uint32_t k = 1; k < 9; ++k)
      at.push_back(static_cast<std::uint32_t>(std::uint64_t{n} * k / 9));
    std::erase_if(at, [n](std::uint32_t v) { return v >= n; });
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
  };
  double worst = 0;
  auto check = [&](std::uint32_t x, std::uint32_t y) {
    for (int c = 0; c < channels; ++c) {
      const double want = reference_sample(src, w, h, channels, c, nw, nh, x, y);
      const double got = out[(std::size_t{y} * nw + x) * static_cast<std::size_t>(channels) + c];
      worst = std::max(worst, std::abs(want - got));
    }
  };
  for (const std::uint32_t y : lines(nh)) {
    for (std::uint32_t x = 0; x < nw; ++x) check(x, y);
  }
  for (const std::uint32_t x : lines(nw)) {
    for (std::uint32_t y = 0; y < nh; ++y) check(x, y);
  }
  return worst;
}

}  // namespace vk::media::test
