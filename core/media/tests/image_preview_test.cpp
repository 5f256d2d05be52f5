// Picture renditions: sizes, formats by extension, the pixel limit, the decode budget, and damaged
// or mislabelled files. Fixtures are made at test time with ImageMagick or written byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

// One of the process's memory counters in KiB (VmHWM: resident high-water mark, VmPeak: the most
// address space it ever held).
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return 0;
}

// What one decode costs in memory, measured in a forked copy of this process so that the test
// process's own high-water marks do not hide it: how far the resident high-water mark and the
// peak address space rose during the call, in KiB, and whether the call failed with the decode
// error (or `text` is its message).
struct DecodeCost {
  std::uint64_t resident_kib = 0;
  std::uint64_t address_space_kib = 0;
  bool decode_error = false;
};
DecodeCost measure_decode(const std::string& name, const Bytes& bytes) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const std::uint64_t rss0 = status_kib("VmHWM:");
    const std::uint64_t vm0 = status_kib("VmPeak:");
    const auto r = decode_image_preview(name, bytes, 320);
    DecodeCost cost{status_kib("VmHWM:") - rss0, status_kib("VmPeak:") - vm0,
                    !r && r.error().kind == PreviewError::Kind::Internal &&
                        r.error().message.starts_with("Failed to decode image preview: ")};
    const ssize_t written = write(pipe_fds[1], &cost, sizeof cost);
    _exit(written == static_cast<ssize_t>(sizeof cost) ? 0 : 1);
  }
  close(pipe_fds[1]);
  DecodeCost cost;
  const ssize_t got = read(pipe_fds[0], &cost, sizeof cost);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof cost)) << name << " (child status " << status << ")";
  return cost;
}

void put_le(Bytes& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A BMP whose header promises `w` × `h` pixels of 24 bits and that carries `data` bytes of them.
Bytes bmp_claiming(std::uint32_t w, std::uint32_t h, std::size_t data) {
  Bytes b = {'B', 'M'};
  put_le(b, 54 + data, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, h, 4);
  put_le(b, 1, 2);
  put_le(b, 24, 2);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  b.resize(b.size() + data, 0x40);
  return b;
}

// An icon directory of one entry whose image is said to lie `offset` bytes into a file that ends
// after the directory.
Bytes ico_pointing(std::uint32_t offset, std::uint32_t size) {
  Bytes b;
  put_le(b, 0, 2);
  put_le(b, 1, 2);
  put_le(b, 1, 2);
  b.insert(b.end(), {0, 0, 0, 0});
  put_le(b, 1, 2);
  put_le(b, 32, 2);
  put_le(b, size, 4);
  put_le(b, offset, 4);
  b.resize(24, 0);
  return b;
}

// A grey TIFF of `w` × `h` pixels in uncompressed strips of `rows` rows, directory first. The
// strips follow the directory, or, when `strips_at` is given, are said to lie from that offset on
// and are left out of the file.
Bytes tiff_grey(std::uint32_t w, std::uint32_t h, std::uint32_t rows,
                std::optional<std::uint32_t> strips_at = std::nullopt) {
  const std::uint32_t strips = (h + rows - 1) / rows;
  const std::uint32_t arrays = 8 + 2 + 9 * 12 + 4;
  const std::uint32_t data = strips_at.value_or(arrays + 8 * strips);
  Bytes b = {'I', 'I', 42, 0};
  put_le(b, 8, 4);
  put_le(b, 9, 2);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::uint32_t value) {
    put_le(b, tag, 2);
    put_le(b, type, 2);
    put_le(b, count, 4);
    put_le(b, value, 4);
  };
  entry(256, 4, 1, w);
  entry(257, 4, 1, h);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  entry(273, 4, strips, arrays);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, rows);
  entry(279, 4, strips, arrays + 4 * strips);
  put_le(b, 0, 4);
  for (std::uint32_t i = 0; i < strips; ++i) put_le(b, data + std::uint64_t{i} * rows * w, 4);
  for (std::uint32_t i = 0; i < strips; ++i) {
    put_le(b, std::uint64_t{std::min(rows, h - i * rows)} * w, 4);
  }
  if (!strips_at) {
    for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i) {
      b.push_back(static_cast<std::uint8_t>(i * 7));
    }
  }
  return b;
}

constexpr std::uint64_t kSmallCostKib = 64 * 1024;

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
// form) keep their colour.
TEST_F(ImagePreviewTest, JpegColourSpacesAndShortScans) {
  const Bytes cmyk = make_picture(dir.path(), "-size 800x400 xc:'rgb(200,40,40)' -colorspace CMYK", "cmyk.jpg");
  const Bytes grey = make_picture(dir.path(), "-size 800x400 xc:'gray(50%)' -colorspace Gray", "grey.jpg");
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::array<int, 3> colour;
  } cases[] = {
      {"cmyk", &cmyk, {200, 40, 40}},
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

// A picture whose data is cut short or missing is damaged, not a picture with grey rows: previews
// refuse it, and refuse it before allocating what the header promised.
TEST_F(ImagePreviewTest, DamagedPicturesAreRefusedCheaply) {
  Bytes baseline = make_picture(dir.path(), "-size 1600x1200 plasma:fractal -quality 90", "b.jpg");
  baseline.resize(baseline.size() / 2);
  Bytes progressive =
      make_picture(dir.path(), "-size 1600x1200 plasma:fractal -quality 90 -interlace JPEG", "p.jpg");
  progressive.resize(progressive.size() / 2);
  Bytes whole_bmp = make_picture(dir.path(), "-size 800x400 xc:red", "whole.bmp");
  Bytes cut_bmp(whole_bmp.begin(), whole_bmp.begin() + static_cast<std::ptrdiff_t>(whole_bmp.size() - 1));
  const Bytes whole_tiff = tiff_grey(800, 400, 16);
  Bytes cut_tiff = whole_tiff;
  cut_tiff.resize(cut_tiff.size() * 3 / 5);
  // A Deflate strip whose zlib header is overwritten; ImageMagick writes the first strip right
  // after the file header and the directory at the end, which stays whole.
  Bytes corrupt_tiff = make_picture(
      dir.path(), "-size 400x300 gradient:red-blue -depth 8 -compress Zip", "corrupt.tif");
  ASSERT_GT(corrupt_tiff.size(), 10u);
  corrupt_tiff[8] = corrupt_tiff[9] = 0xff;
  // A GIF that ends in an error giflib has no text for (found by fuzzing): the seed's first byte
  // picks the GIF decoder, the rest is the file.
  const Bytes seed = vk::test::read_file(vk::test::source_dir() /
                                         "core/media/fuzz/corpus/image_preview/gif-unknown-error");
  ASSERT_FALSE(seed.empty());
  const Bytes gif_unknown_error(seed.begin() + 1, seed.end());
  struct Case {
    const char* name;
    const char* file;
    Bytes bytes;
  };
  const Case cases[] = {
      {"truncated JPEG", "/cut.jpg", baseline},
      {"truncated progressive JPEG", "/cut.jpeg", progressive},
      {"BMP header without its pixels", "/huge.bmp", bmp_claiming(20000, 5000, 1024)},
      {"BMP one byte short", "/short.bmp", cut_bmp},
      {"icon entry 2 GiB away", "/far.ico", ico_pointing(0x80000000u, 0x7fff0000u)},
      {"icon entry past the end", "/past.ico", ico_pointing(22, 40)},
      {"truncated TIFF", "/cut.tif", cut_tiff},
      {"TIFF strips beyond the file", "/far.tiff", tiff_grey(8000, 8000, 16, 0x40000000u)},
      {"corrupt TIFF strip", "/corrupt.tif", corrupt_tiff},
      {"GIF failing with an error giflib has no text for", "/unknown.gif", gif_unknown_error},
  };
  for (const auto& c : cases) {
    const DecodeCost cost = measure_decode(c.file, c.bytes);
    EXPECT_TRUE(cost.decode_error) << c.name;
    EXPECT_LT(cost.resident_kib, kSmallCostKib) << c.name;
    EXPECT_LT(cost.address_space_kib, kSmallCostKib) << c.name;
  }
  // The whole files still render.
  const std::pair<const char*, const Bytes*> wholes[] = {{"/whole.bmp", &whole_bmp},
                                                         {"/whole.tif", &whole_tiff}};
  for (const auto& [name, bytes] : wholes) {
    const auto whole = decode_image_preview(name, *bytes, 320);
    ASSERT_TRUE(whole) << name << ": " << whole.error().message;
    EXPECT_TRUE(whole->has_value()) << name;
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
