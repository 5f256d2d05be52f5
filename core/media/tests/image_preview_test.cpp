// Picture renditions: sizes, formats by extension, the pixel limit, the decode budget, and damaged
// or mislabelled files. Fixtures are made at test time with ImageMagick or written byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reference_resize.hpp"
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

// Runs ImageMagick's convert with `args`, writing `name` in a temporary folder (as the format
// `coder` names, such as "PNG32:", when given).
Bytes make_picture(const fs::path& dir, const std::string& args, const std::string& name,
                   const std::string& coder = "") {
  const fs::path out = dir / name;
  const std::string command = "convert " + args + " '" + coder + out.string() + "' 2>/dev/null";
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
    bool downscaled = true;
  };
  const Case cases[] = {
      {"large.png", "-size 4000x3000 xc:red", 1600, Size{1600, 1200}, "image/jpeg"},
      {"large.png", "-size 4000x3000 xc:red", 320, Size{320, 240}, "image/jpeg"},
      {"photo.jpg", "-size 1600x1200 xc:blue", 1600, std::nullopt, ""},
      {"photo.jpg", "-size 1600x1200 xc:blue", 320, Size{320, 240}, "image/jpeg"},
      {"line.tif", "-size 1601x1 xc:green", 1600, Size{1600, 1}, "image/jpeg"},
      {"line.tif", "-size 1601x1 xc:green", 320, Size{320, 1}, "image/jpeg"},
      {"small.tiff", "-size 100x80 xc:green", 320, Size{100, 80}, "image/jpeg", false},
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
    EXPECT_EQ(r.is_downscaled, c.downscaled) << c.name;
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
  // Stored as a bitmap entry (ImageMagick writes PNG entries only for 256 pixels).
  const Bytes ico = make_picture(dir.path(), "-size 200x100 xc:red", "icon.ico");
  const auto r = decode_image_preview("/icon.ico", ico, 100);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->preview_width, 100u);
  EXPECT_EQ((*r)->preview_height, 50u);
}

// ---- Renditions looked at pixel by pixel -------------------------------------------------------

// A picture as 8-bit RGBA samples.
struct Rgba {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  Bytes px;
  [[nodiscard]] std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

Rgba decode_png_rgba(std::span<const std::uint8_t> png) {
  Rgba out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.px.resize(size);
    if (spng_decode_image(ctx, out.px.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0) {
      out.w = ihdr.width;
      out.h = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return out;
}

// A rendition's pixels, from the encoding its MIME type names.
Rgba rendition_pixels(const RenderedPreview& r) {
  if (r.mime_type == "image/png") return decode_png_rgba(r.bytes);
  Rgba out;
  auto jpeg = vk::stego::decode_jpeg(r.bytes, vk::stego::JpegOutput::Rgba8, {});
  EXPECT_TRUE(jpeg) << "rendition is no JPEG";
  if (!jpeg) return out;
  out.w = jpeg->shape.width;
  out.h = jpeg->shape.height;
  out.px.assign(jpeg->pixels.begin(), jpeg->pixels.end());
  return out;
}

// Whether `got` is `want` (RGB) give or take `tolerance` per sample.
bool near_colour(const std::array<int, 4>& got, const std::array<int, 3>& want, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[static_cast<std::size_t>(c)] - want[static_cast<std::size_t>(c)]) > tolerance) return false;
  }
  return true;
}

std::string describe(const std::array<int, 4>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]);
}

// The web view shows no TIFF from the file's own bytes: a TIFF always gets a rendition, at its
// own size when it fits the target (not downscaled) and at the full-size target whatever its
// size, so that the page is never handed the TIFF itself. Every other kind the decoder takes is
// shown by the web view as it is and gets no rendition at those sizes.
TEST_F(ImagePreviewTest, TiffsGetARenditionAtTheirOwnSize) {
  struct Case {
    std::string name;
    std::string args;
    std::uint32_t target;
    std::optional<Size> rendition;
    bool downscaled;
    std::string mime;
  };
  const std::string portrait = "-size 600x900 gradient:red-blue";
  const std::string large = "-size 2400x1600 gradient:red-blue -compress lzw";
  const Case cases[] = {
      {"portrait.tif", portrait, 1600, Size{600, 900}, false, "image/jpeg"},
      {"portrait.tif", portrait, 320, Size{213, 320}, true, "image/jpeg"},
      {"portrait.tif", portrait, kFullSizeTarget, Size{600, 900}, false, "image/jpeg"},
      {"exact.tiff", "-size 1600x1200 xc:green", 1600, Size{1600, 1200}, false, "image/jpeg"},
      {"large.tif", large, 1600, Size{1600, 1067}, true, "image/jpeg"},
      {"large.tif", large, kFullSizeTarget, Size{2400, 1600}, false, "image/jpeg"},
      {"grey.tif", "-size 500x300 gradient: -colorspace Gray", 1600, Size{500, 300}, false,
       "image/jpeg"},
      {"alpha.tif", "-size 500x300 gradient:red-none", 1600, Size{500, 300}, false, "image/png"},
      {"portrait.png", portrait, 1600, std::nullopt, false, ""},
      {"large.png", large, kFullSizeTarget, std::nullopt, false, ""},
      {"large.jpg", large, kFullSizeTarget, std::nullopt, false, ""},
      {"large.webp", large, kFullSizeTarget, std::nullopt, false, ""},
      {"large.bmp", large, kFullSizeTarget, std::nullopt, false, ""},
      {"large.gif", large, kFullSizeTarget, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.name + " at " + std::to_string(c.target);
    const Bytes bytes = make_picture(dir.path(), c.args, c.name);
    ASSERT_FALSE(bytes.empty()) << label;
    const auto got = decode_image_preview("/scans/" + c.name, bytes, c.target);
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    ASSERT_EQ(got->has_value(), c.rendition.has_value()) << label;
    if (!c.rendition) continue;
    const auto& r = **got;
    EXPECT_EQ(r.preview_width, c.rendition->w) << label;
    EXPECT_EQ(r.preview_height, c.rendition->h) << label;
    EXPECT_EQ(r.is_downscaled, c.downscaled) << label;
    EXPECT_EQ(r.mime_type, c.mime) << label;
    const Rgba shown = rendition_pixels(r);
    EXPECT_EQ(shown.w, c.rendition->w) << label;
    EXPECT_EQ(shown.h, c.rendition->h) << label;
  }
}

// At its own size a TIFF keeps every pixel where it was: a noise picture with a transparent
// band (so that the rendition is a lossless PNG) comes back sample for sample where it is
// opaque, and as transparent where it is not.
TEST_F(ImagePreviewTest, ATiffAtItsOwnSizeKeepsItsPixels) {
  const std::string args =
      "-seed 11 -size 331x217 xc:white +noise Random -alpha set -channel A -evaluate set 100% "
      "+channel -region 331x40+0+100 -alpha transparent +region -depth 8";
  const Bytes tiff = make_picture(dir.path(), args, "noise.tif");
  const Rgba source = decode_png_rgba(make_picture(dir.path(), args, "noise.png", "PNG32:"));
  ASSERT_EQ(source.w, 331u);
  const auto r = decode_image_preview("/noise.tif", tiff, 1600);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->mime_type, "image/png");
  const Rgba shown = rendition_pixels(**r);
  ASSERT_EQ(shown.w, source.w);
  ASSERT_EQ(shown.h, source.h);
  std::size_t opaque = 0;
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < source.h; ++y) {
    for (std::uint32_t x = 0; x < source.w; ++x) {
      const auto want = source.at(x, y);
      const auto got = shown.at(x, y);
      if (got[3] != want[3]) ++differing;
      if (want[3] != 255) continue;
      ++opaque;
      if (got != want) ++differing;
    }
  }
  EXPECT_GT(opaque, 331u * 150u);
  EXPECT_EQ(differing, 0u);
}

// Half-transparent TIFFs keep their colours: the decoder's reading hands back colours
// multiplied by their alpha, which a PNG rendition (whose colours are not) showed half as bright.
// ImageMagick writes unassociated alpha unless told otherwise; associated alpha is stored
// multiplied already. Both, at their own size and downscaled, in colour and in grey.
TEST_F(ImagePreviewTest, HalfTransparentTiffsKeepTheirColours) {
  const std::string colour = " xc:'rgba(255,64,0,0.5)' -depth 8";
  const std::string grey = " xc:'graya(102,0.5)' -type GrayscaleAlpha -depth 8";
  const std::string associated = " -define tiff:alpha=associated";
  const std::array<int, 3> red = {255, 64, 0};
  const std::array<int, 3> grey_102 = {102, 102, 102};
  const struct {
    const char* name;
    std::string args;
    std::uint32_t target;
    std::array<int, 3> want;
  } cases[] = {
      {"unassociated, own size", "-size 300x200" + colour, 1600, red},
      {"unassociated, downscaled", "-size 800x400" + colour, 320, red},
      {"associated, own size", "-size 300x200" + colour + associated, 1600, red},
      {"associated, downscaled", "-size 800x400" + colour + associated, 320, red},
      {"grey, unassociated, own size", "-size 300x200" + grey, 1600, grey_102},
      {"grey, unassociated, downscaled", "-size 800x400" + grey, 320, grey_102},
      {"grey, associated, own size", "-size 300x200" + grey + associated, 1600, grey_102},
      {"grey, associated, downscaled", "-size 800x400" + grey + associated, 320, grey_102},
      // Each sample in a plane of its own: another of the decoder's ways through.
      {"planes, unassociated", "-size 300x200" + colour + " -interlace plane", 1600, red},
      {"grey planes, unassociated", "-size 300x200" + grey + " -interlace plane", 1600, grey_102},
  };
  for (const auto& c : cases) {
    const Bytes tiff = make_picture(dir.path(), c.args, "half.tif");
    const auto r = decode_image_preview("/half.tif", tiff, c.target);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    ASSERT_EQ((*r)->mime_type, "image/png") << c.name;
    const Rgba shown = rendition_pixels(**r);
    ASSERT_GT(shown.w, 0u) << c.name;
    const auto p = shown.at(shown.w / 2, shown.h / 2);
    EXPECT_TRUE(near_colour(p, c.want, 2)) << c.name << ": " << describe(p);
    EXPECT_NEAR(p[3], 128, 1) << c.name;
  }
}

// Photo sizes whose ratio made the library resizer used before stop the whole program (an
// assertion inside it), and a picture of each through every target: no stop, the sizes of the
// scale, and (for the lossless PNG renditions of a noise picture with transparency) the pixels of
// a plain triangle resize.
TEST_F(ImagePreviewTest, PhotoSizesThatStoppedTheResizerRenderAtBothTargets) {
  struct Case {
    Size source;
    Size main;
    Size thumbnail;
  };
  const Case cases[] = {
      {{2048, 1536}, {1600, 1200}, {320, 240}},
      {{2400, 1600}, {1600, 1067}, {320, 213}},
      {{1920, 1539}, {1600, 1283}, {320, 257}},
      {{2048, 1542}, {1600, 1205}, {320, 241}},
  };
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.source.w) + "x" + std::to_string(c.source.h);
    // A tile of noise repeated over the picture: every pixel differs from its neighbours.
    const Bytes noise = make_picture(dir.path(),
                                     "-seed 7 -size 97x89 xc:gray50 +noise Random -write mpr:n "
                                     "+delete -size " + size +
                                         " tile:mpr:n -channel A -evaluate set 70% +channel",
                                     "noise.png", "PNG32:");
    const Bytes jpeg = make_picture(dir.path(), "-size " + size + " gradient:red-blue", "g.jpg");
    const Rgba source = decode_png_rgba(noise);
    ASSERT_EQ(source.w, c.source.w) << size;
    std::vector<std::pair<const char*, Bytes>> files = {{"/noise.png", noise}, {"/photo.jpg", jpeg}};
    if (&c == &cases[0]) {
      files.emplace_back("/photo.gif", make_picture(dir.path(), "-size " + size + " gradient:red-blue", "g.gif"));
    }
    for (const auto& [name, file] : files) {
      const Bytes* bytes = &file;
      for (const auto& [target, want] : {std::pair{1600u, c.main}, std::pair{320u, c.thumbnail}}) {
        const auto r = decode_image_preview(name, *bytes, target);
        ASSERT_TRUE(r) << size << name << ": " << r.error().message;
        ASSERT_TRUE(r->has_value()) << size << name;
        EXPECT_EQ((*r)->width, c.source.w) << size << name;
        EXPECT_EQ((*r)->height, c.source.h) << size << name;
        EXPECT_EQ((*r)->preview_width, want.w) << size << name << " " << target;
        EXPECT_EQ((*r)->preview_height, want.h) << size << name << " " << target;
        const Rgba shown = rendition_pixels(**r);
        ASSERT_EQ(shown.w, want.w) << size << name;
        ASSERT_EQ(shown.h, want.h) << size << name;
        if (std::string_view(name) != "/noise.png") continue;
        EXPECT_EQ((*r)->mime_type, "image/png");
        EXPECT_LE(test::largest_difference(source.px.data(), source.w, source.h, 4, shown.px.data(),
                                           shown.w, shown.h),
                  1.0)
            << size << " " << target;
      }
    }
  }
}

// PNGs of 16 bits per sample, as ImageMagick writes them, keep their colours and their
// transparency: colour values whose two bytes differ (30 % is 0x4ccc) show whether the samples
// are read in the right byte order, and a colour key (tRNS) makes pixels transparent as it does
// in 8-bit files. Left half the colour, right half the keyed or other colour.
TEST_F(ImagePreviewTest, SixteenBitPngsKeepTheirColoursAndTransparency) {
  struct Case {
    const char* name;
    std::string args;
    const char* coder;
    std::uint8_t colour_type;
    const char* mime;
    std::array<int, 4> left;                  // RGBA
    std::optional<std::array<int, 4>> right;  // nothing: as the left
  };
  auto keyed_right = [](const char* key) {
    return std::string(" -fill ") + key + " -draw 'rectangle 400,0 799,399' -transparent " + key;
  };
  const std::string sixteen = " -define png:bit-depth=16 -define png:color-type=";
  const Case cases[] = {
      {"RGB", "-size 800x400 'xc:rgb(30%,60%,90%)' -depth 16", "PNG48:", 2, "image/jpeg",
       {77, 153, 230, 255}, std::nullopt},
      {"grey", "-size 800x400 'xc:gray(30%)'" + sixteen + "0", "", 0, "image/jpeg",
       {77, 77, 77, 255}, std::nullopt},
      {"grey and alpha", "-size 800x400 'xc:graya(30%,0.3)'" + sixteen + "4", "", 4, "image/png",
       {77, 77, 77, 77}, std::nullopt},
      {"RGBA", "-size 800x400 'xc:rgba(30%,60%,90%,0.3)'", "PNG64:", 6, "image/png",
       {77, 153, 230, 77}, std::nullopt},
      {"RGB with a colour key", "-size 800x400 'xc:rgb(30%,60%,90%)'" + keyed_right("blue") + sixteen + "2",
       "", 2, "image/png", {77, 153, 230, 255}, std::array<int, 4>{0, 0, 0, 0}},
      {"grey with a colour key", "-size 800x400 'xc:gray(30%)'" + keyed_right("black") + sixteen + "0", "", 0,
       "image/png", {77, 77, 77, 255}, std::array<int, 4>{0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const Bytes png = make_picture(dir.path(), c.args, "deep.png", c.coder);
    ASSERT_GT(png.size(), 26u) << c.name;
    ASSERT_EQ(png[24], 16) << c.name << ": the fixture is not a 16-bit PNG";
    ASSERT_EQ(png[25], c.colour_type) << c.name;
    const auto r = decode_image_preview("/deep.png", png, 320);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->mime_type, c.mime) << c.name;
    const Rgba shown = rendition_pixels(**r);
    ASSERT_EQ(shown.w, 320u) << c.name;
    for (const auto& [x, want] : {std::pair{20u, c.left}, std::pair{300u, c.right.value_or(c.left)}}) {
      const auto got = shown.at(x, 80);
      const bool transparent = want[3] == 0;
      bool near = true;
      for (std::size_t k = transparent ? 3 : 0; k < 4; ++k) near = near && std::abs(got[k] - want[k]) <= 4;
      EXPECT_TRUE(near) << c.name << " at " << x << ": " << describe(got);
    }
  }
}

// ---- Icons -------------------------------------------------------------------------------------

// An icon file of the given entries (width and height as the directory stores them, 0 for 256).
struct IconEntry {
  std::uint8_t w, h;
  std::uint16_t bits;
  Bytes data;
};
Bytes icon_of(const std::vector<IconEntry>& entries) {
  Bytes b;
  put_le(b, 0, 2);
  put_le(b, 1, 2);
  put_le(b, entries.size(), 2);
  std::uint64_t offset = 6 + 16 * entries.size();
  for (const auto& e : entries) {
    b.insert(b.end(), {e.w, e.h, 0, 0});
    put_le(b, 1, 2);
    put_le(b, e.bits, 2);
    put_le(b, e.data.size(), 4);
    put_le(b, offset, 4);
    offset += e.data.size();
  }
  for (const auto& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

bool holds_png(const Bytes& b) {
  const Bytes magic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return std::search(b.begin(), b.end(), magic.begin(), magic.end()) != b.end();
}

// Icons as ImageMagick writes them, with their 256-pixel entries stored as PNG: the largest entry
// is shown whether it is a bitmap or a PNG.
TEST_F(ImagePreviewTest, IconsWithPngAndBitmapEntries) {
  // Left half red, right half blue: the rendition shows the picture, not some other entry's.
  const std::string halves = "xc:red -fill blue -draw 'rectangle %,0 #,#'";
  auto picture = [&](int side) {
    std::string args = "-size " + std::to_string(side) + "x" + std::to_string(side) + " " + halves;
    for (const auto& [mark, value] : {std::pair{'%', side / 2}, std::pair{'#', side - 1}}) {
      for (auto at = args.find(mark); at != std::string::npos; at = args.find(mark)) {
        args.replace(at, 1, std::to_string(value));
      }
    }
    return args;
  };
  struct Case {
    const char* name;
    int side;
    const char* sizes;
    bool png_inside;
  };
  const Case cases[] = {
      {"PNG entry of 256 and bitmap entries", 256, "256,64,32,16", true},
      {"PNG entry alone", 256, "256", true},
      {"bitmap entries only", 128, "128,48,16", false},
  };
  for (const auto& c : cases) {
    const Bytes ico = make_picture(dir.path(),
                                   picture(c.side) + " -define icon:auto-resize=" + c.sizes, "i.ico");
    ASSERT_EQ(holds_png(ico), c.png_inside) << c.name;
    const auto r = decode_image_preview("/app.ico", ico, 100);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->width, static_cast<std::uint32_t>(c.side)) << c.name;
    EXPECT_EQ((*r)->preview_width, 100u) << c.name;
    EXPECT_EQ((*r)->preview_height, 100u) << c.name;
    const Rgba shown = rendition_pixels(**r);
    ASSERT_EQ(shown.w, 100u) << c.name;
    EXPECT_TRUE(near_colour(shown.at(10, 50), {255, 0, 0}, 8)) << c.name << describe(shown.at(10, 50));
    EXPECT_TRUE(near_colour(shown.at(90, 50), {0, 0, 255}, 8)) << c.name << describe(shown.at(90, 50));
  }
}

// A PNG entry goes through the same checks as a PNG file: its own header's size meets the pixel
// limit and the decode budget, and damage is a decode error.
TEST_F(ImagePreviewTest, PngIconEntriesMeetThePngChecks) {
  const Bytes png = make_picture(dir.path(), "-size 256x256 xc:red", "entry.png", "PNG32:");
  // Cut inside the image data.
  const std::string idat = "IDAT";
  const auto data_at = std::search(png.begin(), png.end(), idat.begin(), idat.end());
  ASSERT_NE(data_at, png.end());
  const Bytes cut(png.begin(), data_at + 10);
  const Bytes bitmap_icon = make_picture(dir.path(), "-size 16x16 xc:blue", "small.ico");
  const Bytes bitmap(bitmap_icon.begin() + 22, bitmap_icon.end());
  {
    const auto over = decode_image_preview(
        "/a.ico", icon_of({{0, 0, 32, png_header_only(10000, 10001, 8, 0)}, {16, 16, 32, bitmap}}), 320);
    ASSERT_TRUE(over) << over.error().message;
    EXPECT_FALSE(over->has_value());
  }
  Bytes no_header_chunk = png;
  no_header_chunk[12] = 'X';  // IHDR becomes XHDR
  const std::pair<const char*, Bytes> refused[] = {
      {"Failed to decode image preview: picture exceeds the memory budget",
       icon_of({{0, 0, 32, png_header_only(10000, 10000, 16, 6)}})},
      {"Failed to read image header: damaged PNG icon entry",
       icon_of({{16, 16, 32, bitmap}, {0, 0, 32, no_header_chunk}})},
  };
  for (const auto& [text, bytes] : refused) {
    const auto r = decode_image_preview("/a.ico", bytes, 320);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
  }
  const auto damaged = decode_image_preview("/a.ico", icon_of({{0, 0, 32, cut}, {16, 16, 32, bitmap}}), 100);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message.starts_with("Failed to decode image preview: "))
      << damaged.error().message;
  // The whole entry beside a bitmap entry renders.
  const auto whole = decode_image_preview("/a.ico", icon_of({{16, 16, 32, bitmap}, {0, 0, 32, png}}), 100);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_TRUE(whole->has_value());
  EXPECT_TRUE(near_colour(rendition_pixels(**whole).at(50, 50), {255, 0, 0}, 8));
}

// ---- Animated WebP -----------------------------------------------------------------------------

// An animation shows its first frame, as an animated GIF does.
TEST_F(ImagePreviewTest, AnimatedWebpShowsItsFirstFrame) {
  struct Case {
    const char* name;
    const char* frames;
    const char* mime;
    std::array<int, 3> left;
    std::optional<std::array<int, 3>> right;  // nothing: transparent
  };
  const Case cases[] = {
      {"three opaque frames", "-size 700x350 xc:red -size 700x350 xc:lime -size 700x350 xc:blue",
       "image/jpeg", {255, 0, 0}, std::array<int, 3>{255, 0, 0}},
      {"first frame half transparent",
       "-size 700x350 xc:none -fill red -draw 'rectangle 0,0 349,349' -size 700x350 xc:lime "
       "-size 700x350 xc:blue",
       "image/png", {255, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes webp = make_picture(dir.path(), std::string("-delay 20 -loop 0 ") + c.frames, "a.webp");
    const auto r = decode_image_preview("/clip.webp", webp, 320);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->width, 700u) << c.name;
    EXPECT_EQ((*r)->preview_width, 320u) << c.name;
    EXPECT_EQ((*r)->preview_height, 160u) << c.name;
    EXPECT_EQ((*r)->mime_type, c.mime) << c.name;
    const Rgba shown = rendition_pixels(**r);
    ASSERT_EQ(shown.w, 320u) << c.name;
    EXPECT_TRUE(near_colour(shown.at(40, 80), c.left, 10)) << c.name << describe(shown.at(40, 80));
    if (c.right) {
      EXPECT_TRUE(near_colour(shown.at(280, 80), *c.right, 10)) << c.name << describe(shown.at(280, 80));
    } else {
      EXPECT_EQ(shown.at(280, 80)[3], 0) << c.name << describe(shown.at(280, 80));
    }
    // Cut inside the RIFF container (ImageMagick may write more after it).
    const std::size_t riff = 8 + (webp[4] | webp[5] << 8 | webp[6] << 16 | std::size_t{webp[7]} << 24);
    ASSERT_LE(riff, webp.size()) << c.name;
    Bytes cut = webp;
    cut.resize(riff * 2 / 3);
    const auto damaged = decode_image_preview("/clip.webp", cut, 320);
    ASSERT_FALSE(damaged) << c.name;
    EXPECT_TRUE(damaged.error().message.starts_with("Failed to decode image preview: ") ||
                damaged.error().message.starts_with("Failed to read image header: "))
        << damaged.error().message;
  }
}

// ---- Animated GIF ------------------------------------------------------------------------------

// A first frame smaller than the GIF's canvas, without a transparent colour: what it leaves
// uncovered shows transparent, as the web view shows the file itself and as an animated WebP's
// canvas starts out.
TEST_F(ImagePreviewTest, AnimatedGifCanvasOutsideItsFirstFrameIsTransparent) {
  const Bytes gif = make_picture(dir.path(),
                                 "-delay 20 -loop 0 -page 1800x1200+0+0 -size 900x600 xc:red "
                                 "-page 1800x1200+0+0 -size 1800x1200 xc:blue",
                                 "a.gif");
  const auto r = decode_image_preview("/clip.gif", gif, 320);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->width, 1800u);
  EXPECT_EQ((*r)->height, 1200u);
  EXPECT_EQ((*r)->mime_type, "image/png");
  const Rgba shown = rendition_pixels(**r);
  ASSERT_EQ(shown.w, 320u);
  ASSERT_EQ(shown.h, 213u);
  const auto frame = shown.at(60, 40);
  EXPECT_TRUE(near_colour(frame, {255, 0, 0}, 10) && frame[3] == 255) << describe(frame);
  for (const auto& [x, y] : {std::pair{260u, 40u}, std::pair{60u, 170u}, std::pair{260u, 170u}}) {
    EXPECT_EQ(shown.at(x, y)[3], 0) << x << "," << y << ": " << describe(shown.at(x, y));
  }
}

// ---- EXIF orientation --------------------------------------------------------------------------

// An APP1 segment with an EXIF record in the given byte order whose first directory holds an
// image description, the orientation `value` (as a 16-bit value of `type`) and a resolution.
Bytes exif_segment(std::uint32_t value, bool big_endian, std::uint16_t type = 3,
                   std::uint32_t ifd_offset = 8) {
  Bytes t;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
      t.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  t.insert(t.end(), big_endian ? std::initializer_list<std::uint8_t>{'M', 'M', 0, 42}
                               : std::initializer_list<std::uint8_t>{'I', 'I', 42, 0});
  put(ifd_offset, 4);
  const std::uint32_t data = 8 + 2 + 3 * 12 + 4;
  put(3, 2);
  put(0x010e, 2), put(2, 2), put(6, 4), put(data, 4);       // ImageDescription "phone"
  put(0x0112, 2), put(type, 2), put(1, 4);                  // Orientation
  if (type == 3) {
    put(value, 2), put(0, 2);
  } else {
    put(value, 4);
  }
  put(0x011a, 2), put(5, 2), put(1, 4), put(data + 6, 4);   // XResolution 72/1
  put(0, 4);
  t.insert(t.end(), {'p', 'h', 'o', 'n', 'e', 0});
  put(72, 4), put(1, 4);
  Bytes segment = {0xff, 0xe1};
  const std::size_t length = 2 + 6 + t.size();
  segment.push_back(static_cast<std::uint8_t>(length >> 8));
  segment.push_back(static_cast<std::uint8_t>(length));
  segment.insert(segment.end(), {'E', 'x', 'i', 'f', 0, 0});
  segment.insert(segment.end(), t.begin(), t.end());
  return segment;
}

Bytes with_segment(const Bytes& jpeg, const Bytes& segment) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Stored: red top left, green top right, blue bottom left, yellow bottom right.
constexpr const char* kFourCorners =
    "xc:red -fill lime -draw 'rectangle {half_w},0 {w},{half_h}' "
    "-fill blue -draw 'rectangle 0,{half_h} {half_w},{h}' "
    "-fill yellow -draw 'rectangle {half_w},{half_h} {w},{h}'";

// `kFourCorners` for a picture of `w` × `h` pixels.
std::string four_corners(std::uint32_t w, std::uint32_t h) {
  std::string out = "-size " + std::to_string(w) + "x" + std::to_string(h) + " " + kFourCorners;
  const std::pair<std::string, std::uint32_t> fields[] = {
      {"{half_w}", w / 2}, {"{half_h}", h / 2}, {"{w}", w - 1}, {"{h}", h - 1}};
  for (const auto& [name, value] : fields) {
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name)) {
      out.replace(at, name.size(), std::to_string(value));
    }
  }
  return out;
}

constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kYellow{255, 255, 0};

struct Orientation {
  std::uint16_t value;
  const char* name;  // as ImageMagick's -orient names it
  // The stored colours found at the shown top left, top right, bottom left and bottom right.
  std::array<std::array<int, 3>, 4> corners;
};
constexpr Orientation kOrientations[] = {
    {1, "TopLeft", {kRed, kGreen, kBlue, kYellow}},      // as stored
    {2, "TopRight", {kGreen, kRed, kYellow, kBlue}},     // mirrored left to right
    {3, "BottomRight", {kYellow, kBlue, kGreen, kRed}},  // turned half round
    {4, "BottomLeft", {kBlue, kYellow, kRed, kGreen}},   // mirrored top to bottom
    {5, "LeftTop", {kRed, kBlue, kGreen, kYellow}},      // mirrored along the falling diagonal
    {6, "RightTop", {kBlue, kRed, kYellow, kGreen}},     // turned a quarter clockwise
    {7, "RightBottom", {kYellow, kGreen, kBlue, kRed}},  // mirrored along the rising diagonal
    {8, "LeftBottom", {kGreen, kYellow, kRed, kBlue}},   // turned a quarter anticlockwise
};

// A thumbnail of a `stored_w` × `stored_h` `kFourCorners` picture shown as `o` says: turned
// upright, with the sizes of the upright picture, so the page lays out what it shows.
void expect_shown_upright(const std::expected<std::optional<RenderedPreview>, PreviewError>& r,
                          const Orientation& o, std::uint32_t stored_w, std::uint32_t stored_h,
                          const std::string& label, std::uint32_t target = 320) {
  ASSERT_TRUE(r) << label << ": " << r.error().message;
  ASSERT_TRUE(r->has_value()) << label;
  const bool turned = o.value >= 5;
  const std::uint32_t long_side = std::max(stored_w, stored_h);
  const auto thumb = [&](std::uint32_t side) {
    if (long_side <= target) return side;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(target) * side / long_side));
  };
  EXPECT_EQ((*r)->width, turned ? stored_h : stored_w) << label;
  EXPECT_EQ((*r)->height, turned ? stored_w : stored_h) << label;
  EXPECT_EQ((*r)->preview_width, thumb(turned ? stored_h : stored_w)) << label;
  EXPECT_EQ((*r)->preview_height, thumb(turned ? stored_w : stored_h)) << label;
  const Rgba shown = rendition_pixels(**r);
  ASSERT_EQ(shown.w, (*r)->preview_width) << label;
  ASSERT_EQ(shown.h, (*r)->preview_height) << label;
  const std::uint32_t l = shown.w / 8, t = shown.h / 8;
  const std::uint32_t rt = shown.w - 1 - l, b = shown.h - 1 - t;
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> at = {
      std::pair{l, t}, std::pair{rt, t}, std::pair{l, b}, std::pair{rt, b}};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto p = shown.at(at[k].first, at[k].second);
    EXPECT_TRUE(near_colour(p, o.corners[k], 40)) << label << " corner " << k << ": " << describe(p);
  }
}

// A photo stored sideways or mirrored, as cameras write them with an orientation in their EXIF
// record, the entry a 16-bit or a 32-bit value (writers use either). Each of the eight values, in
// both byte orders.
TEST_F(ImagePreviewTest, ExifOrientationTurnsTheRenditions) {
  const Bytes stored = make_picture(dir.path(), four_corners(800, 400) + " -quality 95", "stored.jpg");
  for (const auto& o : kOrientations) {
    for (const bool big_endian : {false, true}) {
      for (const std::uint16_t type : {3, 4}) {
        const Bytes jpeg = with_segment(stored, exif_segment(o.value, big_endian, type));
        const std::string label = "orientation " + std::to_string(o.value) +
                                  (big_endian ? " MM" : " II") + (type == 3 ? " short" : " long");
        expect_shown_upright(decode_image_preview("/phone.jpg", jpeg, 320), o, 800, 400, label);
      }
    }
  }
}

// A TIFF's own orientation tag turns it the same way (scanners and cameras write them sideways
// too); the decoder's reading applies only part of it.
TEST_F(ImagePreviewTest, TiffOrientationTurnsTheRenditions) {
  for (const auto& o : kOrientations) {
    const std::string name = std::string("stored-") + o.name + ".tif";
    const Bytes tiff = make_picture(
        dir.path(), four_corners(800, 1200) + " -orient " + o.name + " -compress lzw", name);
    expect_shown_upright(decode_image_preview("/scan.tif", tiff, 320), o, 800, 1200,
                         std::string("orientation ") + o.name);
  }
}

// A TIFF at its own size is turned upright as its smaller renditions are.
TEST_F(ImagePreviewTest, TiffOrientationTurnsTheRenditionAtItsOwnSize) {
  for (const auto& o : kOrientations) {
    const std::string name = std::string("own-") + o.name + ".tif";
    const Bytes tiff = make_picture(
        dir.path(), four_corners(300, 200) + " -orient " + o.name + " -compress lzw", name);
    for (const std::uint32_t target : {1600u, kFullSizeTarget}) {
      const auto r = decode_image_preview("/scan.tif", tiff, target);
      expect_shown_upright(r, o, 300, 200, std::string("orientation ") + o.name, target);
      if (r && *r) {
        EXPECT_FALSE((*r)->is_downscaled) << o.name;
      }
    }
  }
}

// EXIF records that say nothing usable leave the picture as stored: values outside 1 to 8, an
// orientation of another type, a directory beyond the record. The record never breaks a decode.
TEST_F(ImagePreviewTest, UnusableExifOrientationsLeaveThePictureAsStored) {
  const Bytes stored = make_picture(dir.path(),
                                    "-size 800x400 xc:red -fill blue -draw 'rectangle 400,0 799,399'",
                                    "stored.jpg");
  Bytes cut_record = exif_segment(6, false);
  cut_record.resize(cut_record.size() - 34);  // the directory ends inside the orientation entry
  cut_record[2] = static_cast<std::uint8_t>((cut_record.size() - 2) >> 8);
  cut_record[3] = static_cast<std::uint8_t>(cut_record.size() - 2);
  const std::pair<const char*, Bytes> cases[] = {
      {"value 0", exif_segment(0, false)},
      {"value 9", exif_segment(9, true)},
      {"value 6 as a signed long", exif_segment(6, true, 9)},
      {"directory beyond the record", exif_segment(6, false, 3, 4000)},
      {"directory cut inside the entry", cut_record},
      {"not an EXIF record", [] {
         Bytes b = exif_segment(6, false);
         b[4] = 'X';
         return b;
       }()},
  };
  for (const auto& [name, segment] : cases) {
    const auto r = decode_image_preview("/photo.jpg", with_segment(stored, segment), 320);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << name;
    EXPECT_EQ((*r)->preview_width, 320u) << name;
    EXPECT_EQ((*r)->preview_height, 160u) << name;
    const Rgba shown = rendition_pixels(**r);
    ASSERT_EQ(shown.w, 320u) << name;
    EXPECT_TRUE(near_colour(shown.at(20, 80), {255, 0, 0}, 40)) << name << describe(shown.at(20, 80));
    EXPECT_TRUE(near_colour(shown.at(300, 80), {0, 0, 255}, 40)) << name << describe(shown.at(300, 80));
  }
}

}  // namespace
}  // namespace vk::media
