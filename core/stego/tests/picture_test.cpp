#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "fixtures.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::stego {
namespace {

using testing::make_png;
using testing::noise;
using testing::PngShape;

std::vector<std::uint8_t> le16_values(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

spng_plte four_colour_palette() {
  spng_plte plte{};
  plte.n_entries = 4;
  for (std::uint8_t i = 0; i < 4; ++i) {
    plte.entries[i] = {static_cast<std::uint8_t>(i * 60), static_cast<std::uint8_t>(255 - i * 60),
                       static_cast<std::uint8_t>(i * 7), 0};
  }
  return plte;
}

struct DecodeCase {
  const char* name;
  PngShape shape;
  std::vector<std::uint8_t> raw;
  PixelFormat format;
  std::vector<std::uint8_t> pixels;  // expected decoded bytes
};

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;
  auto same = [&](const char* name, std::uint8_t depth, std::uint8_t color, PixelFormat format,
                  bool interlaced = false) {
    PngShape shape{5, 3, depth, color, interlaced};
    auto raw = noise(5 * 3 * bytes_per_pixel(format), 7);
    cases.push_back({name, shape, raw, format, raw});
  };
  same("grey8", 8, SPNG_COLOR_TYPE_GRAYSCALE, PixelFormat::Grey8);
  same("grey16", 16, SPNG_COLOR_TYPE_GRAYSCALE, PixelFormat::Grey16);
  same("grey_alpha8", 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, PixelFormat::GreyAlpha8);
  same("grey_alpha16", 16, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, PixelFormat::GreyAlpha16);
  same("rgb8", 8, SPNG_COLOR_TYPE_TRUECOLOR, PixelFormat::Rgb8);
  same("rgb16", 16, SPNG_COLOR_TYPE_TRUECOLOR, PixelFormat::Rgb16);
  same("rgba8", 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, PixelFormat::Rgba8);
  same("rgba16", 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, PixelFormat::Rgba16);
  same("rgba8_interlaced", 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, PixelFormat::Rgba8, true);
  same("rgb16_interlaced", 16, SPNG_COLOR_TYPE_TRUECOLOR, PixelFormat::Rgb16, true);

  // 2-bit grey: 0, 1, 2, 3 expand to 0, 85, 170, 255 (row of 4 pixels packed in one byte).
  cases.push_back({"grey2",
                   PngShape{4, 1, 2, SPNG_COLOR_TYPE_GRAYSCALE},
                   {0x1b},
                   PixelFormat::Grey8,
                   {0, 85, 170, 255}});
  // 1-bit grey.
  cases.push_back({"grey1",
                   PngShape{8, 1, 1, SPNG_COLOR_TYPE_GRAYSCALE},
                   {0xa5},
                   PixelFormat::Grey8,
                   {255, 0, 255, 0, 0, 255, 0, 255}});

  // Grey with a tRNS colour key becomes grey with alpha.
  {
    spng_trns trns{};
    trns.gray = 9;
    cases.push_back({"grey8_trns",
                     PngShape{3, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, false, {}, trns},
                     {9, 10, 9},
                     PixelFormat::GreyAlpha8,
                     {9, 0, 10, 255, 9, 0}});
  }
  // RGB with a colour key becomes RGBA.
  {
    spng_trns trns{};
    trns.red = 1;
    trns.green = 2;
    trns.blue = 3;
    cases.push_back({"rgb8_trns",
                     PngShape{2, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR, false, {}, trns},
                     {1, 2, 3, 1, 2, 4},
                     PixelFormat::Rgba8,
                     {1, 2, 3, 0, 1, 2, 4, 255}});
  }
  // Palettes expand to RGB, or to RGBA with a tRNS chunk (also interlaced).
  const std::vector<std::uint8_t> indices = {0, 1, 2, 3, 3, 2};
  const std::vector<std::uint8_t> rgb = {0,   255, 0,  60,  195, 7,  120, 135, 14,
                                         180, 75,  21, 180, 75,  21, 120, 135, 14};
  cases.push_back({"palette",
                   PngShape{3, 2, 8, SPNG_COLOR_TYPE_INDEXED, false, four_colour_palette()},
                   indices, PixelFormat::Rgb8, rgb});
  for (bool interlaced : {false, true}) {
    spng_trns trns{};
    trns.n_type3_entries = 2;
    trns.type3_alpha[0] = 0;
    trns.type3_alpha[1] = 128;
    cases.push_back(
        {interlaced ? "palette_trns_interlaced" : "palette_trns",
         PngShape{3, 2, 8, SPNG_COLOR_TYPE_INDEXED, interlaced, four_colour_palette(), trns},
         indices,
         PixelFormat::Rgba8,
         {0,   255, 0,  0,   60,  195, 7,  128, 120, 135, 14, 255,
          180, 75,  21, 255, 180, 75,  21, 255, 120, 135, 14, 255}});
  }
  // 16-bit samples are kept at full precision, host-endian.
  cases.push_back({"grey16_values", PngShape{3, 1, 16, SPNG_COLOR_TYPE_GRAYSCALE},
                   le16_values({0x0102, 0xfffe, 0x8001}), PixelFormat::Grey16,
                   le16_values({0x0102, 0xfffe, 0x8001})});
  return cases;
}

TEST(Picture, DecodesEveryLayoutAndReencodesLosslessly) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const auto png = make_png(c.shape, c.raw);
    auto decoded = decode_png(png);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->width, c.shape.width);
    EXPECT_EQ(decoded->height, c.shape.height);
    EXPECT_EQ(decoded->format, c.format);
    EXPECT_EQ(decoded->pixels, c.pixels);

    for (int level : {1, 3}) {
      auto encoded = encode_png(*decoded, {level, true});
      ASSERT_TRUE(encoded.has_value());
      auto again = decode_png(*encoded);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->format, decoded->format);
      EXPECT_EQ(again->pixels, decoded->pixels);
    }
  }
}

TEST(Picture, ReadsPixelsAsRgba8) {
  Picture grey16{2, 1, PixelFormat::GreyAlpha16, le16_values({257 * 200, 65535, 127, 128})};
  EXPECT_EQ(read_rgba8(grey16, 0), (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
  // 127 / 257 rounds to 0 and 128 / 257 rounds to 0 as well; 129 rounds to 1.
  EXPECT_EQ(read_rgba8(grey16, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(to_8bit(129), 1);
  EXPECT_EQ(to_8bit(65535), 255);
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(to_8bit(static_cast<std::uint16_t>(v * 257)), v);

  Picture rgb{1, 1, PixelFormat::Rgb8, {1, 2, 3}};
  auto rgba = to_rgba8(rgb);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(*rgba, (Bytes{1, 2, 3, 255}));
}

TEST(Picture, RefusesBadInput) {
  const auto good = make_png(PngShape{16, 16, 8, SPNG_COLOR_TYPE_TRUECOLOR}, noise(16 * 16 * 3, 3));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PictureErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"empty", {}, PictureErrorKind::NotPicture},
      {"jpeg",
       {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0},
       PictureErrorKind::NotPicture},
      {"signature_only", Bytes(good.begin(), good.begin() + 8), PictureErrorKind::Decode},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
       PictureErrorKind::Decode},
      {"too_many_pixels", testing::header_only_png(10001, 10000, 8, 6), PictureErrorKind::TooLarge},
      {"rgba16_over_memory", testing::header_only_png(10000, 10000, 16, 6),
       PictureErrorKind::MemoryLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_png(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().message();
  }
  auto large = decode_png(testing::header_only_png(10001, 10000, 8, 6));
  EXPECT_EQ(large.error().width, 10001u);
  EXPECT_EQ(large.error().height, 10000u);
  EXPECT_EQ(large.error().message(), "picture too large (10001x10000, at most 100 megapixels)");
}

TEST(Picture, DecodesFilesAndReportsFileErrors) {
  vk::test::TempDir dir;
  const auto png = make_png(PngShape{4, 4, 8, SPNG_COLOR_TYPE_GRAYSCALE, true}, noise(16, 5));
  vk::test::write_file(dir / "p.png", png);
  vk::test::write_file(dir / "text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  vk::test::write_file(dir / "big.png", testing::header_only_png(10001, 10000, 8, 2));

  auto ok = decode_picture_file(dir / "p.png");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->pixels, decode_png(png)->pixels);
  EXPECT_EQ(decode_picture_file(dir / "missing.png").error().kind, PictureErrorKind::Io);
  EXPECT_EQ(decode_picture_file(dir / "text.png").error().kind, PictureErrorKind::NotPicture);
  EXPECT_EQ(decode_picture_file(dir / "big.png").error().kind, PictureErrorKind::TooLarge);
  // A pipe under a picture's name answers at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(decode_picture_file(dir / "pipe.png").error().kind, PictureErrorKind::Io);
  EXPECT_EQ(decode_picture_file_with_orders(dir / "pipe.png", {}).error().kind,
            PictureErrorKind::Io);
}

}  // namespace
}  // namespace vk::stego

namespace vk::stego {
namespace {

// The limits are inclusive: a picture of exactly the pixel count and exactly the byte count loads
// (as a 10000 x 10000 RGBA picture of 400,000,000 bytes loads under the real limits), one more
// pixel or a deeper layout does not.
TEST(Picture, LimitsAreInclusive) {
  const DecodeLimits limits{100, 400};
  const auto rgba8 = make_png(PngShape{10, 10, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}, noise(400, 1));
  const auto rgba16 =
      make_png(PngShape{10, 10, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}, noise(800, 1));
  const auto wide = make_png(PngShape{101, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE}, noise(101, 1));
  EXPECT_TRUE(decode_png(rgba8, limits).has_value());
  EXPECT_EQ(decode_png(rgba16, limits).error().kind, PictureErrorKind::MemoryLimit);
  EXPECT_EQ(decode_png(wide, limits).error().kind, PictureErrorKind::TooLarge);
  // A tRNS chunk adds an alpha channel, and the check counts it.
  spng_trns trns{};
  trns.red = 1;
  const auto keyed =
      make_png(PngShape{10, 10, 8, SPNG_COLOR_TYPE_TRUECOLOR, false, {}, trns}, noise(300, 2));
  EXPECT_TRUE(decode_png(keyed, DecodeLimits{100, 400}).has_value());
  EXPECT_EQ(decode_png(keyed, DecodeLimits{100, 399}).error().kind, PictureErrorKind::MemoryLimit);
}

}  // namespace
}  // namespace vk::stego
