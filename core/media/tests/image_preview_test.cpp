// Picture renditions: sizes, formats by extension, the pixel limit, the decode budget, and damaged
// or mislabelled files. Fixtures are made at test time with ImageMagick or written byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vk/media/preview_render.hpp"
#include "vk/stego/jpeg.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs ImageMagick's convert with `args`, writing `name` in a temporary folder.
Bytes make_picture(const fs::path& dir, const std::string& args, const std::string& name) {
  const fs::path out = dir / name;
  const std::string command = "convert " + args + " '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_all(out);
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG that is only a header (and an empty image stream): enough for the size checks.
Bytes png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    put32(b, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    put32(b, crc32(b.data() + start, b.size() - start));
  };
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return b;
}

struct Size {
  std::uint32_t w, h;
};

class ImagePreviewTest : public ::testing::Test {
 protected:
  vk::test::TempDir dir;
};

TEST_F(ImagePreviewTest, RenditionSizesAndFormats) {
  struct Case {
    std::string name;
    std::string args;
    std::uint32_t target;
    std::optional<Size> rendition;
    std::string mime;
  };
  const Case cases[] = {
      {"large.png", "-size 4000x3000 xc:red", 1600, Size{1600, 1200}, "image/jpeg"},
      {"large.png", "-size 4000x3000 xc:red", 320, Size{320, 240}, "image/jpeg"},
      {"photo.jpg", "-size 1600x1200 xc:blue", 1600, std::nullopt, ""},
      {"photo.jpg", "-size 1600x1200 xc:blue", 320, Size{320, 240}, "image/jpeg"},
      {"line.tif", "-size 1601x1 xc:green", 1600, Size{1600, 1}, "image/jpeg"},
      {"line.tif", "-size 1601x1 xc:green", 320, Size{320, 1}, "image/jpeg"},
      {"small.tiff", "-size 100x80 xc:green", 320, std::nullopt, ""},
      {"alpha.png", "-size 800x400 xc:none -fill red -draw 'circle 400,200 400,10'", 320,
       Size{320, 160}, "image/png"},
      {"grey.png", "-size 800x400 gradient: -colorspace Gray -depth 8 -type Grayscale", 320,
       Size{320, 160}, "image/jpeg"},
      {"deep.png", "-size 800x400 gradient: -depth 16", 320, Size{320, 160}, "image/jpeg"},
      {"anim.gif", "-size 700x350 xc:yellow", 320, Size{320, 160}, "image/jpeg"},
      {"pic.webp", "-size 700x350 xc:orange", 320, Size{320, 160}, "image/jpeg"},
      {"pic.bmp", "-size 700x350 xc:purple", 320, Size{320, 160}, "image/jpeg"},
      {"picture.PNG", "-size 700x350 xc:red", 320, Size{320, 160}, "image/jpeg"},
  };
  for (const auto& c : cases) {
    const std::string format_name = c.name == "picture.PNG" ? "picture.png" : c.name;
    const Bytes bytes = make_picture(dir.path(), c.args, format_name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    const auto got = decode_image_preview("/folder/" + c.name, bytes, c.target);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_EQ(got->has_value(), c.rendition.has_value()) << c.name << " " << c.target;
    if (!c.rendition) continue;
    const auto& r = **got;
    EXPECT_EQ(r.preview_width, c.rendition->w) << c.name;
    EXPECT_EQ(r.preview_height, c.rendition->h) << c.name;
    EXPECT_EQ(r.mime_type, c.mime) << c.name;
    EXPECT_TRUE(r.is_downscaled);
    const Bytes magic = r.mime_type == "image/png" ? Bytes{0x89, 'P', 'N', 'G'} : Bytes{0xff, 0xd8};
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), r.bytes.begin())) << c.name;
  }
}

TEST_F(ImagePreviewTest, TheRenditionIsAJpegOfTheRightSize) {
  const Bytes bytes = make_picture(dir.path(), "-size 4000x3000 xc:red", "big.png");
  auto r = decode_image_preview("/big.png", bytes, 1600);
  ASSERT_TRUE(r && *r);
  const fs::path out = dir.path() / "out.jpg";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>((*r)->bytes.data()),
                                             static_cast<std::streamsize>((*r)->bytes.size()));
  const std::string command = "identify -format '%w %h' '" + out.string() + "' 2>/dev/null";
  std::array<char, 64> buffer{};
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const std::size_t n = fread(buffer.data(), 1, buffer.size() - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer.data(), n), "1600 1200");
  EXPECT_EQ((*r)->width, 4000u);
  EXPECT_EQ((*r)->height, 3000u);
}

TEST_F(ImagePreviewTest, SizeChecksComeFromTheHeader) {
  // Over the pixel limit: no rendition, and nothing decoded.
  const auto over = decode_image_preview("/a.png", png_header_only(10000, 10001, 8, 0), 1600);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->has_value());
  // At the limit the picture is decoded (this header has no pixel data, so decoding fails).
  const auto at = decode_image_preview("/a.png", png_header_only(10000, 10000, 8, 0), 1600);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().message.starts_with("Failed to decode image preview: "));
  // 16-bit RGBA at 10,000 × 10,000 would need 800,000,000 bytes: over the budget.
  const auto deep = decode_image_preview("/a.png", png_header_only(10000, 10000, 16, 6), 1600);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "Failed to decode image preview: picture exceeds the memory budget");
}

TEST_F(ImagePreviewTest, MislabelledDamagedAndUnknownFiles) {
  const Bytes png = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.png");
  const auto mislabelled = decode_image_preview("/photo.jpg", png, 1600);
  ASSERT_FALSE(mislabelled);
  EXPECT_EQ(mislabelled.error().kind, PreviewError::Kind::Internal);
  EXPECT_TRUE(mislabelled.error().message.starts_with("Failed to read image header: "));

  const auto heic = decode_image_preview("/photo.heic", png, 1600);
  ASSERT_TRUE(heic);
  EXPECT_FALSE(heic->has_value());

  const Bytes jpeg = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.jpg");
  const Bytes gif = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.gif");
  const Bytes tif = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.tif");
  const Bytes webp = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.webp");
  const Bytes bmp = make_picture(dir.path(), "-size 2000x1000 xc:red", "real.bmp");
  const std::pair<std::string, const Bytes*> files[] = {
      {"/a.png", &png}, {"/a.jpg", &jpeg}, {"/a.gif", &gif},
      {"/a.tif", &tif}, {"/a.webp", &webp}, {"/a.bmp", &bmp}};
  for (const auto& [name, bytes] : files) {
    for (const std::size_t keep : {std::size_t{0}, std::size_t{10}, bytes->size() / 2}) {
      const Bytes cut(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(keep));
      const auto r = decode_image_preview(name, cut, 320);
      if (r) {
        // A truncated picture may still decode partly; it must not crash.
        continue;
      }
      EXPECT_EQ(r.error().kind, PreviewError::Kind::Internal) << name << " " << keep;
      EXPECT_TRUE(r.error().message.starts_with("Failed to read image header: ") ||
                  r.error().message.starts_with("Failed to decode image preview: "))
          << name << " " << keep << ": " << r.error().message;
    }
  }
}

// JPEG renditions come from the shared decoder: CMYK files (ImageMagick writes Adobe's inverted
// form) keep their colour, and a file whose scan ends early still gives a rendition of its size.
TEST_F(ImagePreviewTest, JpegColourSpacesAndShortScans) {
  const Bytes cmyk = make_picture(dir.path(), "-size 800x400 xc:'rgb(200,40,40)' -colorspace CMYK", "cmyk.jpg");
  Bytes short_scan = make_picture(dir.path(), "-size 800x400 xc:'rgb(200,40,40)' -quality 95", "rgb.jpg");
  short_scan.resize(short_scan.size() * 2 / 3);
  const Bytes grey = make_picture(dir.path(), "-size 800x400 xc:'gray(50%)' -colorspace Gray", "grey.jpg");
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::array<int, 3> colour;
  } cases[] = {
      {"cmyk", &cmyk, {200, 40, 40}},
      {"short scan", &short_scan, {200, 40, 40}},
      {"grey", &grey, {128, 128, 128}},
  };
  for (const auto& c : cases) {
    const auto r = decode_image_preview("/picture.jpg", *c.bytes, 320);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->mime_type, "image/jpeg") << c.name;
    EXPECT_EQ((*r)->preview_width, 320u) << c.name;
    EXPECT_EQ((*r)->preview_height, 160u) << c.name;
    const auto rendition = vk::stego::decode_jpeg((*r)->bytes, vk::stego::JpegOutput::Rgba8, {});
    ASSERT_TRUE(rendition) << c.name;
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(rendition->pixels[static_cast<std::size_t>(channel)], c.colour[channel], 6)
          << c.name << " channel " << channel;
    }
  }
}

TEST_F(ImagePreviewTest, IconsDecodeThroughTheForcedLoader) {
  // Stored as a bitmap entry (icons of 256 pixels are PNG entries, which the loader refuses).
  const Bytes ico = make_picture(dir.path(), "-size 200x100 xc:red", "icon.ico");
  const auto r = decode_image_preview("/icon.ico", ico, 100);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->preview_width, 100u);
  EXPECT_EQ((*r)->preview_height, 50u);
}

}  // namespace
}  // namespace vk::media
