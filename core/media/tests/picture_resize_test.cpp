// The preview resizer against a plain triangle resize written from its definition: camera and
// screen sizes, a sweep of sizes across what previews shrink, thin and tall extremes, every sample
// layout, for both rendition targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "reference_resize.hpp"
#include "vk/media/picture_resize.hpp"

namespace vk::media {
namespace {

struct Size {
  std::uint32_t w, h;
};

// A rendition's sizes: the longer side becomes the target, the other side keeps the ratio
// (32-bit floating point, rounded half away from zero, at least 1).
Size rendition_size(Size source, std::uint32_t target) {
  const float s = static_cast<float>(target) / static_cast<float>(std::max(source.w, source.h));
  auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::round(static_cast<float>(v) * s)));
  };
  return {side(source.w), side(source.h)};
}

// Noise: every sample differs from its neighbours, so a wrong weight anywhere shows.
template <class T>
std::vector<T> noise(Size s, int channels) {
  std::vector<T> px(std::size_t{s.w} * s.h * static_cast<std::size_t>(channels));
  std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ (std::uint64_t{s.w} << 32 | s.h);
  for (auto& v : px) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<T>(state >> 40);
  }
  return px;
}

template <class T>
std::string check_against_reference(Size source, Size out, int channels) {
  const auto in = noise<T>(source, channels);
  std::vector<T> got(std::size_t{out.w} * out.h * static_cast<std::size_t>(channels));
  if (!resize_triangle(std::span<const T>(in), source.w, source.h, channels, std::span<T>(got),
                       out.w, out.h))
    return "refused";
  const double worst =
      test::largest_difference(in.data(), source.w, source.h, channels, got.data(), out.w, out.h);
  return worst <= 1.0 ? "" : "differs by " + std::to_string(worst);
}

std::string label(Size s, std::uint32_t target, int channels) {
  return std::to_string(s.w) + "x" + std::to_string(s.h) + " to " + std::to_string(target) + ", " +
         std::to_string(channels) + " samples";
}

// Camera and screen sizes, landscape and portrait, in RGB and RGBA.
TEST(PictureResize, CameraAndScreenSizesAtBothTargets) {
  const Size sizes[] = {
      {4000, 3000}, {3024, 4032}, {3000, 2000}, {1920, 1080}, {3840, 2160},
      {2880, 1800}, {1080, 2400}, {1170, 2532}, {3440, 1440}, {1680, 1050},
  };
  int channels = 3;
  for (const Size s : sizes) {
    for (const std::uint32_t target : {1600u, 320u}) {
      if (std::max(s.w, s.h) <= target) continue;
      const Size out = rendition_size(s, target);
      EXPECT_EQ(check_against_reference<std::uint8_t>(s, out, channels), "")
          << label(s, target, channels);
    }
    channels = channels == 3 ? 4 : 3;
  }
}

// Widths and heights across what the main rendition shrinks, at landscape, portrait and square
// ratios nudged off their round values, and the photo sizes whose ratios stopped the library
// resizer used before. The filter is separable, so each side's mapping is checked on a picture a
// few pixels across the other way: a size's width on a picture of that width and 4 rows, its
// height on one of 3 columns and that height, each to what the size's rendition makes of it.
TEST(PictureResize, SweepOfSizesAtBothTargets) {
  std::vector<Size> sizes = {{2048, 1536}, {2400, 1600}, {1920, 1539}, {2048, 1542}};
  for (std::uint32_t w = 1601; w <= 4000; w += 37) {
    for (const double ratio : {0.75, 2.0 / 3.0, 9.0 / 16.0, 1.0, 4.0 / 3.0}) {
      sizes.push_back({w, static_cast<std::uint32_t>(w * ratio) + w % 5});
    }
  }
  for (const Size s : sizes) {
    for (const std::uint32_t target : {1600u, 320u}) {
      const Size out = rendition_size(s, target);
      EXPECT_EQ(check_against_reference<std::uint8_t>({s.w, 4}, {out.w, 1}, 1), "")
          << "width of " << label(s, target, 1);
      EXPECT_EQ(check_against_reference<std::uint8_t>({3, s.h}, {1, out.h}, 1), "")
          << "height of " << label(s, target, 1);
    }
  }
}

// 16-bit samples, grey with alpha, pictures a single pixel thin, far wider or taller than the
// targets (the widest ones beyond where the column weights are kept), sizes kept, and enlarging.
TEST(PictureResize, DepthsLayoutsAndExtremes) {
  struct Case {
    Size source;
    Size out;
    int channels;
    bool sixteen;
  };
  const Case cases[] = {
      {{2400, 1600}, {1600, 1067}, 4, true},
      {{2001, 1999}, {320, 320}, 3, true},
      {{1800, 1000}, {320, 178}, 2, false},
      {{1601, 1}, {1600, 1}, 3, false},
      {{1601, 1}, {320, 1}, 1, false},
      {{1, 5000}, {1, 1600}, 1, false},
      {{600000, 4}, {320, 1}, 1, false},
      {{600000, 4}, {1600, 1}, 2, false},
      {{4, 600000}, {1, 320}, 3, false},
      {{100000, 60}, {1600, 1}, 1, false},
      {{37, 23}, {37, 23}, 3, false},
      {{5, 3}, {17, 11}, 4, false},
      {{2, 2}, {1, 1}, 1, false},
  };
  for (const auto& c : cases) {
    const std::string why =
        c.sixteen ? check_against_reference<std::uint16_t>(c.source, c.out, c.channels)
                  : check_against_reference<std::uint8_t>(c.source, c.out, c.channels);
    EXPECT_EQ(why, "") << label(c.source, std::max(c.out.w, c.out.h), c.channels)
                       << (c.sixteen ? " (16 bits)" : "");
  }
  // Sizes kept: the very same samples.
  const auto in = noise<std::uint8_t>({37, 23}, 3);
  std::vector<std::uint8_t> same(in.size());
  ASSERT_TRUE(
      resize_triangle(std::span<const std::uint8_t>(in), 37, 23, 3, std::span(same), 37, 23));
  EXPECT_EQ(same, in);
}

TEST(PictureResize, RefusesSizesThatDoNotMatch) {
  const std::vector<std::uint8_t> in(12);
  std::vector<std::uint8_t> out(3);
  const std::span<const std::uint8_t> i(in);
  const std::span<std::uint8_t> o(out);
  EXPECT_TRUE(resize_triangle(i, 2, 2, 3, o, 1, 1));
  EXPECT_FALSE(resize_triangle(i, 2, 2, 2, o, 1, 1));  // 8 samples are not 12
  EXPECT_FALSE(resize_triangle(i, 4, 3, 1, o, 2, 1));  // 2 samples are not 3
  EXPECT_FALSE(resize_triangle(i, 0, 2, 3, o, 1, 1));
  EXPECT_FALSE(resize_triangle(i, 2, 2, 3, o, 0, 1));
  EXPECT_FALSE(resize_triangle(std::span<const std::uint8_t>(in.data(), 12), 2, 1, 6, o, 1, 1));
  // A size product that wraps around is no match either.
  EXPECT_FALSE(resize_triangle(i, 0x80000000u, 0x80000000u, 4, o, 1, 1));
}

}  // namespace
}  // namespace vk::media
