// The picture layer's own PNG writer and fast reader: every layout round-trips and reads back the
// same in libspng and libpng, the fast reader agrees with libspng on good and damaged files, and
// the thread count never changes the pixels.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../src/png_codec.hpp"
#include "fixtures.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::stego {
namespace {

using testing::make_png;
using testing::noise;
using testing::PngShape;

// The picture as libspng decodes it into the picture's own layout (16-bit host-endian).
Bytes libspng_pixels(const Bytes& png, PixelFormat format) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  int fmt = SPNG_FMT_PNG;
  if (format == PixelFormat::Rgba8) fmt = SPNG_FMT_RGBA8;
  if (format == PixelFormat::Rgb8) fmt = SPNG_FMT_RGB8;
  std::size_t size = 0;
  spng_decoded_image_size(ctx, fmt, &size);
  Bytes out(size);
  const int rc = spng_decode_image(ctx, out.data(), size, fmt, 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  return out;
}

// The picture as libpng reads it: rows as stored, 16-bit samples swapped to host order.
struct PngSource {
  const Bytes* bytes;
  std::size_t at;
};

Bytes libpng_pixels(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(read);
  Bytes out;
  if (setjmp(png_jmpbuf(read))) {
    png_destroy_read_struct(&read, &info, nullptr);
    ADD_FAILURE() << "libpng refused the picture";
    return {};
  }
  PngSource source{&png, 0};
  png_set_read_fn(read, &source, [](png_structp p, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
    if (s->bytes->size() - s->at < n) png_error(p, "short");
    std::memcpy(data, s->bytes->data() + s->at, n);
    s->at += n;
  });
  png_read_info(read, info);
  width = png_get_image_width(read, info);
  height = png_get_image_height(read, info);
  if (png_get_bit_depth(read, info) == 16 && std::endian::native == std::endian::little) {
    png_set_swap(read);
  }
  png_read_update_info(read, info);
  const std::size_t row = png_get_rowbytes(read, info);
  out.resize(row * height);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.data() + y * row;
  png_read_image(read, rows.data());
  png_read_end(read, nullptr);
  png_destroy_read_struct(&read, &info, nullptr);
  return out;
}

spng_plte palette() {
  spng_plte plte{};
  plte.n_entries = 4;
  for (std::uint8_t i = 0; i < 4; ++i) {
    plte.entries[i] = {static_cast<std::uint8_t>(i * 60), static_cast<std::uint8_t>(255 - i * 60),
                       static_cast<std::uint8_t>(i * 7), 0};
  }
  return plte;
}

// Pictures of every layout the decoder delivers, from files of every kind it reads.
std::vector<std::pair<std::string, Bytes>> source_files() {
  std::vector<std::pair<std::string, Bytes>> files;
  const std::uint32_t w = 37, h = 23;
  auto add = [&](std::string name, PngShape shape, std::size_t bytes) {
    shape.width = w;
    shape.height = h;
    files.emplace_back(std::move(name), make_png(shape, noise(bytes, 9)));
  };
  add("grey1", {0, 0, 1, SPNG_COLOR_TYPE_GRAYSCALE}, (w + 7) / 8 * h);
  add("grey2", {0, 0, 2, SPNG_COLOR_TYPE_GRAYSCALE}, (w * 2 + 7) / 8 * h);
  add("grey8", {0, 0, 8, SPNG_COLOR_TYPE_GRAYSCALE}, w * h);
  add("grey16", {0, 0, 16, SPNG_COLOR_TYPE_GRAYSCALE}, w * h * 2);
  add("grey_alpha8", {0, 0, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA}, w * h * 2);
  add("grey_alpha16", {0, 0, 16, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA}, w * h * 4);
  add("rgb8", {0, 0, 8, SPNG_COLOR_TYPE_TRUECOLOR}, w * h * 3);
  add("rgb16", {0, 0, 16, SPNG_COLOR_TYPE_TRUECOLOR}, w * h * 6);
  add("rgba8", {0, 0, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}, w * h * 4);
  add("rgba16", {0, 0, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}, w * h * 8);
  add("rgba8_interlaced", {0, 0, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, true}, w * h * 4);
  add("rgb16_interlaced", {0, 0, 16, SPNG_COLOR_TYPE_TRUECOLOR, true}, w * h * 6);
  spng_trns trns{};
  trns.n_type3_entries = 2;
  trns.type3_alpha[0] = 0;
  trns.type3_alpha[1] = 128;
  Bytes indices = noise(w * h, 4);
  for (auto& i : indices) i &= 3;
  files.emplace_back(
      "palette_trns",
      make_png(PngShape{w, h, 8, SPNG_COLOR_TYPE_INDEXED, false, palette(), trns}, indices));
  return files;
}

TEST(PngWriter, EveryLayoutRoundTripsAndReadsTheSameInLibspngAndLibpng) {
  for (const auto& [name, file] : source_files()) {
    SCOPED_TRACE(name);
    auto picture = decode_png(file);
    ASSERT_TRUE(picture.has_value()) << picture.error().message();
    for (RowFilter filter : {RowFilter::None, RowFilter::Sub, RowFilter::Up, RowFilter::Average,
                             RowFilter::Paeth, RowFilter::Adaptive}) {
      SCOPED_TRACE(static_cast<int>(filter));
      EncodeOptions options;
      options.filter = filter;
      auto png = encode_png(*picture, options);
      ASSERT_TRUE(png.has_value());
      auto again = decode_png(*png);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->format, picture->format);
      EXPECT_EQ(again->pixels, picture->pixels);
      EXPECT_EQ(libspng_pixels(*png, picture->format), picture->pixels);
      std::uint32_t w = 0, h = 0;
      EXPECT_EQ(libpng_pixels(*png, w, h), picture->pixels);
      EXPECT_EQ(w, picture->width);
      EXPECT_EQ(h, picture->height);
    }
  }
}

// A picture large enough to be split: 1, 2 and 16 threads write different bytes (the pieces
// differ) but the same pixels, and a payload hidden before encoding is found after decoding.
TEST(PngWriter, ThreadCountNeverChangesThePixels) {
  Picture picture = testing::noise_picture(1300, 800, PixelFormat::Rgba8, 21);
  // Smooth the noise so that the pieces compress like a photograph.
  for (std::size_t i = 4; i < picture.pixels.size(); ++i) {
    picture.pixels[i] =
        static_cast<std::uint8_t>((picture.pixels[i] & 7) + picture.pixels[i - 4] / 2 + 40);
  }
  const Bytes key(32, 7);
  const Bytes payload = noise(5000, 22);
  const auto half = picture_half(slot_count(picture.width, picture.height), 1);
  ASSERT_TRUE(embed_f5_region(picture.pixels, payload, key, half.start, half.count).has_value());
  for (unsigned threads : {1u, 2u, 16u}) {
    SCOPED_TRACE(threads);
    EncodeOptions options;
    options.threads = threads;
    auto png = encode_png(picture, options);
    ASSERT_TRUE(png.has_value());
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->pixels, picture.pixels);
    EXPECT_EQ(libspng_pixels(*png, PixelFormat::Rgba8), picture.pixels);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(libpng_pixels(*png, w, h), picture.pixels);
    auto found = extract_f5_region_frame(decoded->pixels, key, half.start, half.count);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(
        std::equal(found->bytes().begin(), found->bytes().end(), payload.begin(), payload.end()));
  }
}

// The fast reader against libspng alone: the same pixels, or the same refusal with the same text.
void expect_same_answer(const Bytes& file, const DecodeLimits& limits = {}) {
  auto ours = decode_png(file, limits);
  auto theirs = detail::libspng_decode_png(file, limits);
  ASSERT_EQ(ours.has_value(), theirs.has_value())
      << (ours ? theirs.error().message() : ours.error().message());
  if (ours) {
    EXPECT_EQ(ours->width, theirs->width);
    EXPECT_EQ(ours->height, theirs->height);
    EXPECT_EQ(ours->format, theirs->format);
    EXPECT_EQ(ours->pixels, theirs->pixels);
  } else {
    EXPECT_EQ(ours.error().kind, theirs.error().kind);
    EXPECT_EQ(ours.error().message(), theirs.error().message());
  }
}

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Offsets of the data of the first chunk of this type.
std::size_t chunk_data(const Bytes& png, const char* type) {
  for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + be32_at(png, at)) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at + 8;
  }
  return 0;
}

void fix_crc(Bytes& png, std::size_t data_at) {
  const std::uint32_t length = be32_at(png, data_at - 8);
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + data_at - 4, length + 4));
  for (int i = 0; i < 4; ++i)
    png[data_at + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

TEST(PngReader, AgreesWithLibspngOnGoodAndDamagedFiles) {
  std::vector<std::pair<std::string, Bytes>> files = source_files();
  // Files written here (several IDAT chunks, one filter for all rows) and the fuzz corpus.
  Picture big = testing::noise_picture(300, 260, PixelFormat::Rgb8, 5);
  EncodeOptions small_pieces;
  small_pieces.threads = 4;
  files.emplace_back("written", *encode_png(big, small_pieces));
  const auto corpus = vk::test::source_dir() / "core/stego/fuzz/corpus/picture";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    files.emplace_back(entry.path().filename().string(), vk::test::read_file(entry.path()));
  }
  ASSERT_GT(files.size(), 15u);

  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    expect_same_answer(file);
    for (std::size_t cut : {file.size() - 1, file.size() - 12, file.size() / 2, std::size_t{40}}) {
      SCOPED_TRACE(cut);
      expect_same_answer(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
    }
    const std::size_t idat = chunk_data(file, "IDAT");
    ASSERT_NE(idat, 0u);
    {
      Bytes bad_crc = file;
      bad_crc[idat + 2] ^= 0x55;
      expect_same_answer(bad_crc);
    }
    for (std::size_t at : {idat, idat + 1, idat + 2, idat + 7}) {
      SCOPED_TRACE(at);
      Bytes bad_zlib = file;  // damaged deflate data under a correct CRC
      bad_zlib[at] ^= 0xa5;
      fix_crc(bad_zlib, idat);
      expect_same_answer(bad_zlib);
    }
    {
      Bytes trailing = file;  // bytes after IEND
      trailing.insert(trailing.end(), {1, 2, 3});
      expect_same_answer(trailing);
    }
    {
      Bytes oversized = file;  // header claims more pixels than the limit allows
      const std::size_t ihdr = chunk_data(file, "IHDR");
      oversized[ihdr] = 0x00;
      oversized[ihdr + 1] = 0x01;  // width 65536 + ...
      fix_crc(oversized, ihdr);
      expect_same_answer(oversized);
      expect_same_answer(file, DecodeLimits{10, 1u << 20});
      expect_same_answer(file, DecodeLimits{1u << 20, 100});
    }
  }
}

// A filter byte outside 0..4 in a file otherwise in the plain layout.
TEST(PngReader, RefusesAnUnknownRowFilterAsLibspngDoes) {
  Picture p = testing::noise_picture(20, 10, PixelFormat::Grey8, 3);
  EncodeOptions options;
  options.adaptive_filter = false;
  options.zlib_level = 0;  // stored blocks: the filter bytes can be found and changed
  Bytes png = *encode_png(p, options);
  const std::size_t idat = chunk_data(png, "IDAT");
  // zlib header (2), stored block header (5), then row 3's filter byte.
  png[idat + 2 + 5 + 3 * 21] = 9;
  // The stream's Adler-32 no longer matches; recompute it over the changed rows.
  const std::uint32_t length = be32_at(png, idat - 8);
  const auto adler = static_cast<std::uint32_t>(adler32(1, png.data() + idat + 7, 10 * 21));
  for (int i = 0; i < 4; ++i) {
    png[idat + length - 4 + i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
  }
  fix_crc(png, idat);
  auto decoded = decode_png(png);
  ASSERT_FALSE(decoded.has_value());
  expect_same_answer(png);
}

// Orders prepared beside the decoding are the orders of the decoded picture's halves.
TEST(PictureWithOrders, OrdersMatchTheHalvesOfTheDecodedPicture) {
  vk::test::TempDir dir;
  Picture p = testing::noise_picture(301, 299, PixelFormat::Rgb8, 8);
  vk::test::write_file(dir / "p.png", *encode_png(p));
  vk::test::write_file(dir / "text.png", {'n', 'o', 't'});
  const Bytes key0(32, 1), key1(32, 2);
  const RegionOrderRequest requests[] = {{key0, 0, 500}, {key1, 1, 0}};
  auto decoded = decode_picture_file_with_orders(dir / "p.png", requests);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->picture.pixels, p.pixels);
  ASSERT_EQ(decoded->orders.size(), 2u);
  const std::uint64_t slots = slot_count(p.width, p.height);
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(decoded->orders[r].has_value());
    const auto half = picture_half(slots, r);
    auto whole = region_permutation(r == 0 ? key0 : key1, half.start, half.count);
    for (std::uint64_t length : {0ull, 154ull, 500ull, 9000ull, 154ull}) {
      auto prefix = decoded->orders[r]->prefix(length);
      ASSERT_TRUE(prefix.has_value());
      ASSERT_EQ(prefix->size(), length);
      EXPECT_TRUE(std::equal(prefix->begin(), prefix->end(), whole->begin()));
    }
  }
  auto refused = decode_picture_file_with_orders(dir / "text.png", requests);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PictureErrorKind::NotPicture);
  auto missing = decode_picture_file_with_orders(dir / "missing.png", requests);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PictureErrorKind::Io);
}

}  // namespace
}  // namespace vk::stego
