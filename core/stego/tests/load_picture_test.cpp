#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <jpeglib.h>

#include "fixtures.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::stego {
namespace {

// A baseline JPEG of a flat colour, made with libjpeg at test time. Four components make an
// Adobe CMYK file in its inverted form (255 = no ink) whose colour is the RGB one below.
std::vector<std::uint8_t> make_jpeg(std::uint32_t width, std::uint32_t height, int components) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * components);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (components == 4) {
      row[i] = i % 4 == 0 ? 200 : i % 4 == 3 ? 255 : 40;
    } else {
      row[i] = components == 1 ? 128 : (i % 3 == 0 ? 200 : 40);
    }
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sets the frame size in the first SOF0 marker.
void patch_jpeg_size(std::vector<std::uint8_t>& jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return;
    }
  }
  FAIL() << "no SOF0";
}

TEST(LoadPictureRgba, DecodesJpegAndPngAsRgba) {
  vk::test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {"colour.jpg", make_jpeg(17, 9, 3), 17, 9},
      {"grey.JPEG", make_jpeg(8, 8, 1), 8, 8},
      // A PNG with a .jpg name: the content decides.
      {"png-named.jpg",
       testing::make_png({.width = 5, .height = 3, .color_type = SPNG_COLOR_TYPE_GRAYSCALE},
                         std::vector<std::uint8_t>(15, 77)),
       5, 3},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    write_file(path, c.bytes);
    auto picture = load_picture_rgba(path);
    ASSERT_TRUE(picture) << c.name << ": " << picture.error().message();
    EXPECT_EQ(picture->format, PixelFormat::Rgba8) << c.name;
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    ASSERT_EQ(picture->pixels.size(), std::size_t{c.width} * c.height * 4) << c.name;
    EXPECT_EQ(picture->pixels[3], 255) << c.name;
  }
}

// The colour spaces and damage that the JPEG decoder handles itself, seen through the loader.
TEST(LoadPictureRgba, JpegColourSpacesAndShortScans) {
  // The scan ends half way: the missing rows are filled in.
  auto cut_scan = make_jpeg(256, 256, 3);
  std::size_t sos = 2;
  while (sos + 1 < cut_scan.size() && !(cut_scan[sos] == 0xff && cut_scan[sos + 1] == 0xda)) ++sos;
  cut_scan.resize(sos + (cut_scan.size() - sos) / 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::array<int, 3> first_pixel;
  };
  const std::vector<Case> cases = {
      {"rgb", make_jpeg(16, 8, 3), {200, 40, 40}},
      {"grey", make_jpeg(16, 8, 1), {128, 128, 128}},
      {"cmyk", make_jpeg(16, 8, 4), {200, 40, 40}},
      {"short scan", cut_scan, {200, 40, 40}},
  };
  for (const auto& c : cases) {
    auto picture = decode_picture_rgba(c.bytes);
    ASSERT_TRUE(picture) << c.name << ": " << picture.error().message();
    EXPECT_EQ(picture->format, PixelFormat::Rgba8) << c.name;
    ASSERT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height * 4) << c.name;
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(picture->pixels[static_cast<std::size_t>(channel)], c.first_pixel[channel], 3)
          << c.name << " channel " << channel;
    }
    EXPECT_EQ(picture->pixels[3], 255) << c.name;
  }
}

TEST(LoadPictureRgba, RefusesBadFilesWithoutDecoding) {
  vk::test::TempDir dir;
  auto huge = make_jpeg(16, 16, 3);
  patch_jpeg_size(huge, 60000, 60000);  // 3.6 gigapixels, refused from the header
  write_file(dir.path() / "huge.jpg", huge);
  auto truncated = make_jpeg(64, 64, 3);
  truncated.resize(40);
  write_file(dir.path() / "cut.jpg", truncated);
  write_file(dir.path() / "text.png", {'h', 'e', 'l', 'l', 'o'});
  write_file(dir.path() / "real.png", make_jpeg(8, 8, 3));
  std::filesystem::create_symlink(dir.path() / "real.png", dir.path() / "link.png");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);

  const struct {
    const char* name;
    PictureErrorKind kind;
  } cases[] = {
      {"huge.jpg", PictureErrorKind::TooLarge},
      {"cut.jpg", PictureErrorKind::Decode},
      {"text.png", PictureErrorKind::NotPicture},
      {"link.png", PictureErrorKind::Io},  // a link in the last component is not followed
      {"fifo.png", PictureErrorKind::Io},  // must not block waiting for a writer
      {"missing.png", PictureErrorKind::Io},
  };
  for (const auto& c : cases) {
    auto picture = load_picture_rgba(dir.path() / c.name);
    ASSERT_FALSE(picture) << c.name;
    EXPECT_EQ(picture.error().kind, c.kind) << c.name << ": " << picture.error().message();
  }
}

TEST(LoadPictureRgba, MemoryLimitCoversJpegPixels) {
  const auto jpeg = make_jpeg(64, 64, 3);
  EXPECT_TRUE(decode_picture_rgba(jpeg, {.max_pixels = 4096, .max_bytes = 64 * 64 * 4 + 65536}));
  auto small = decode_picture_rgba(jpeg, {.max_pixels = 4095, .max_bytes = 1u << 30});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, PictureErrorKind::TooLarge);
  auto tight = decode_picture_rgba(jpeg, {.max_pixels = 4096, .max_bytes = 64 * 64 * 4 - 1});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind, PictureErrorKind::MemoryLimit);
}

}  // namespace
}  // namespace vk::stego
