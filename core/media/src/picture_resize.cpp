// A separable triangle-filter resizer. Rows are filtered across first, with the weights of every
// output column worked out once; each filtered row is then added into the output rows whose tents
// reach it, so only the few output rows still open are held at any time. The weights of every
// output pixel are normalised to 1, so a flat picture stays flat at any ratio, and the edge
// pixels take the weight of the tent's part beyond the edges.
#include "vk/media/picture_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media {

namespace {

// Rows of filtered samples hold picture content: wiped when released.
using FloatRow = std::vector<float, vk::memory::ZeroizingAllocator<float>>;

// One axis: `in` source pixels to `out` output pixels. Source pixel i covers [i, i + 1) and output
// pixel o is centred at (o + 0.5) / scale in source coordinates. The tent reaches one output
// spacing to either side when shrinking and one source pixel when enlarging.
class Axis {
 public:
  // The source pixels (before the edges are repeated) whose centres lie strictly under the tent of
  // one output pixel, and the sum of their weights.
  struct Reach {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    double centre = 0;
    double total = 0;
  };

  Axis(std::uint32_t in, std::uint32_t out)
      : in_(in),
        scale_(static_cast<double>(out) / in),
        filter_(std::min(1.0, scale_)),
        radius_(1.0 / filter_) {}

  [[nodiscard]] std::uint32_t in() const { return in_; }

  [[nodiscard]] double weight(std::int64_t i, double centre) const {
    return 1.0 - std::abs(static_cast<double>(i) + 0.5 - centre) * filter_;
  }

  [[nodiscard]] Reach reach(std::uint32_t o) const {
    Reach r;
    r.centre = (o + 0.5) / scale_;
    r.lo = static_cast<std::int64_t>(std::floor(r.centre - radius_ - 0.5));
    r.hi = static_cast<std::int64_t>(std::ceil(r.centre + radius_ - 0.5));
    // The source pixel nearest the centre is at most half a pixel away, so at least it stays.
    while (weight(r.lo, r.centre) <= 0) ++r.lo;
    while (weight(r.hi, r.centre) <= 0) --r.hi;
    for (std::int64_t i = r.lo; i <= r.hi; ++i) r.total += weight(i, r.centre);
    return r;
  }

  [[nodiscard]] std::uint32_t clamp(std::int64_t i) const {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{in_} - 1));
  }

  // The normalised weight of source pixel j (first(r) <= j <= last(r)) in the output pixel of
  // `r`, the edge pixels holding the weight of everything beyond them.
  [[nodiscard]] double share(const Reach& r, std::uint32_t j) const {
    if (j != 0 && j != in_ - 1) return weight(j, r.centre) / r.total;
    double sum = 0;
    for (std::int64_t i = r.lo; i <= r.hi; ++i) {
      if (clamp(i) == j) sum += weight(i, r.centre);
    }
    return sum / r.total;
  }

  // Appends the weights of source pixels clamp(lo) .. clamp(hi) of output pixel o to `weights`.
  struct Taps {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  Taps append_weights(std::uint32_t o, std::vector<float>& weights) const {
    const Reach r = reach(o);
    const Taps taps{clamp(r.lo), clamp(r.hi) - clamp(r.lo) + 1};
    const std::size_t start = weights.size();
    weights.resize(start + taps.count, 0.0F);
    for (std::int64_t i = r.lo; i <= r.hi; ++i) {
      const std::uint32_t j = clamp(i);
      // Only the edge pixels collect more than one weight; sum them in double precision too.
      if (j == 0 || j == in_ - 1) continue;
      weights[start + (j - taps.first)] = static_cast<float>(weight(i, r.centre) / r.total);
    }
    weights[start] = static_cast<float>(share(r, taps.first));
    weights[start + taps.count - 1] = static_cast<float>(share(r, taps.first + taps.count - 1));
    return taps;
  }

 private:
  std::uint32_t in_;
  double scale_;
  double filter_;
  double radius_;
};

// Above this many weights for all output columns together (a picture some million pixels wide
// and a few rows high), each row works its column weights out again instead of keeping them.
constexpr std::size_t kMostKeptWeights = std::size_t{1} << 20;

// The column weights of a row: kept for every output column, or worked out per column.
class Columns {
 public:
  Columns(std::uint32_t in, std::uint32_t out) : axis_(in, out), out_(out) {
    // Each output column reaches at most 2 / filter + 2 source pixels.
    const double per_column = 2.0 * std::max(1.0, static_cast<double>(in) / out) + 2.0;
    kept_ = per_column * out <= static_cast<double>(kMostKeptWeights);
    if (!kept_) return;
    taps_.reserve(out);
    for (std::uint32_t o = 0; o < out; ++o) {
      const std::size_t at = weights_.size();
      const Axis::Taps t = axis_.append_weights(o, weights_);
      taps_.push_back({t.first, t.count, at});
    }
  }

  // Calls f(o, first, count, weights) for every output column.
  template <class F>
  void each(F&& f) {
    for (std::uint32_t o = 0; o < out_; ++o) {
      if (kept_) {
        const Kept& k = taps_[o];
        f(o, k.first, k.count, weights_.data() + k.at);
      } else {
        scratch_.clear();
        const Axis::Taps t = axis_.append_weights(o, scratch_);
        f(o, t.first, t.count, scratch_.data());
      }
    }
  }

 private:
  struct Kept {
    std::uint32_t first;
    std::uint32_t count;
    std::size_t at;
  };
  Axis axis_;
  std::uint32_t out_;
  bool kept_ = false;
  std::vector<Kept> taps_;
  std::vector<float> weights_;
  std::vector<float> scratch_;
};

// One row across.
template <int C, class T>
void filter_row(const T* src, Columns& columns, float* out) {
  columns.each([&](std::uint32_t o, std::uint32_t first, std::uint32_t count, const float* w) {
    float acc[C] = {};
    const T* s = src + std::size_t{first} * C;
    for (std::uint32_t k = 0; k < count; ++k, s += C) {
      const float wk = w[k];
      for (int c = 0; c < C; ++c) acc[c] += wk * static_cast<float>(s[c]);
    }
    for (int c = 0; c < C; ++c) out[std::size_t{o} * C + c] = acc[c];
  });
}

template <class T>
void filter_row(const T* src, int channels, Columns& columns, float* out) {
  switch (channels) {
    case 1:
      filter_row<1>(src, columns, out);
      break;
    case 2:
      filter_row<2>(src, columns, out);
      break;
    case 3:
      filter_row<3>(src, columns, out);
      break;
    default:
      filter_row<4>(src, columns, out);
      break;
  }
}

// sums += share × row, in blocks of a fixed length that the compiler turns into vector code.
void add_scaled(float* __restrict sums, const float* __restrict row, float share, std::size_t n) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) sums[i + k] += share * row[i + k];
  }
  for (; i < n; ++i) sums[i] += share * row[i];
}

template <class T>
bool resize(std::span<const T> in, std::uint32_t w, std::uint32_t h, int channels, std::span<T> out,
            std::uint32_t nw, std::uint32_t nh) {
  if (w == 0 || h == 0 || nw == 0 || nh == 0 || channels < 1 || channels > 4) return false;
  const auto ch = static_cast<std::size_t>(channels);
  if (in.size() / ch / w != h || in.size() != std::size_t{w} * h * ch) return false;
  if (out.size() / ch / nw != nh || out.size() != std::size_t{nw} * nh * ch) return false;
  constexpr float kLargest = static_cast<float>(std::numeric_limits<T>::max());

  Columns columns(w, nw);
  const Axis rows(h, nh);
  const std::size_t row_len = std::size_t{nw} * ch;
  FloatRow filtered(row_len);

  // Output rows whose tents have begun but not yet ended, oldest first, each with its sums.
  struct Open {
    std::uint32_t y;
    Axis::Reach reach;
    std::uint32_t last;
    std::size_t sums;  // index into `pool`
  };
  std::vector<Open> open;
  std::vector<FloatRow> pool;
  std::vector<std::size_t> free_rows;
  std::uint32_t next = 0;
  Axis::Reach next_reach = rows.reach(0);

  for (std::uint32_t j = 0; j < h; ++j) {
    filter_row(in.data() + std::size_t{j} * w * ch, channels, columns, filtered.data());
    while (next < nh && rows.clamp(next_reach.lo) <= j) {
      std::size_t slot;
      if (free_rows.empty()) {
        slot = pool.size();
        pool.emplace_back(row_len, 0.0F);
      } else {
        slot = free_rows.back();
        free_rows.pop_back();
        std::fill(pool[slot].begin(), pool[slot].end(), 0.0F);
      }
      open.push_back({next, next_reach, rows.clamp(next_reach.hi), slot});
      ++next;
      if (next < nh) next_reach = rows.reach(next);
    }
    for (const Open& o : open) {
      add_scaled(pool[o.sums].data(), filtered.data(), static_cast<float>(rows.share(o.reach, j)),
                 row_len);
    }
    // Rows end in order: the tents move on with the rows.
    while (!open.empty() && open.front().last == j) {
      const Open& done = open.front();
      const float* sums = pool[done.sums].data();
      T* dst = out.data() + std::size_t{done.y} * row_len;
      for (std::size_t i = 0; i < row_len; ++i) {
        dst[i] = static_cast<T>(std::clamp(sums[i] + 0.5F, 0.0F, kLargest));
      }
      free_rows.push_back(done.sums);
      open.erase(open.begin());
    }
  }
  return true;
}

}  // namespace

bool resize_triangle(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                     int channels, std::span<std::uint8_t> out, std::uint32_t out_width,
                     std::uint32_t out_height) {
  return resize(in, width, height, channels, out, out_width, out_height);
}

bool resize_triangle(std::span<const std::uint16_t> in, std::uint32_t width, std::uint32_t height,
                     int channels, std::span<std::uint16_t> out, std::uint32_t out_width,
                     std::uint32_t out_height) {
  return resize(in, width, height, channels, out, out_width, out_height);
}

}  // namespace vk::media
