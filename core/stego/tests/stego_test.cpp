#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace vk::stego {
namespace {

using vk::crypto::as_bytes;

Bytes to_bytes(const SecretBuffer& b) {
  return Bytes(b.bytes().begin(), b.bytes().end());
}

constexpr PixelFormat kAllFormats[] = {
    PixelFormat::Grey8,  PixelFormat::GreyAlpha8,  PixelFormat::Rgb8,  PixelFormat::Rgba8,
    PixelFormat::Grey16, PixelFormat::GreyAlpha16, PixelFormat::Rgb16, PixelFormat::Rgba16};

TEST(StegoCapacity, FiguresForBothModes) {
  struct Case {
    StegoMode mode;
    std::uint32_t w, h;
    StegoCapacity expected;
  };
  const std::vector<Case> cases = {
      {StegoMode::Default, 100, 100, {3750, 3738, 2990, false}},
      {StegoMode::Stealth, 100, 100, {1606, 1598, 799, true}},
      // 32 pixels: exactly the 12-byte empty frame; 31 pixels: no room at all.
      {StegoMode::Default, 32, 1, {12, 0, 0, false}},
      {StegoMode::Default, 31, 1, {11, 0, 0, false}},
      {StegoMode::Stealth, 1, 1, {0, 0, 0, true}},
      {StegoMode::Default, 0, 5000, {0, 0, 0, false}},
      // The largest sizes overflow 64 bits in 3 x w x h; the figures stay exact.
      {StegoMode::Default,
       0xffffffffu,
       0xffffffffu,
       {6917529024419856384ull, 6917529024419856372ull, 5534023219535885097ull, false}},
      {StegoMode::Stealth,
       0xffffffffu,
       0xffffffffu,
       {2964655296179938450ull, 2964655296179938442ull, 1482327648089969221ull, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(stego_capacity(c.mode, c.w, c.h), c.expected);
  }
}

TEST(StegoFrame, LayoutAndChecksum) {
  EXPECT_EQ(fnv1a32({}), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32(as_bytes("a")), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32(as_bytes("foobar")), 0xBF9CF968u);
  auto d = build_default_frame(as_bytes("ab"));
  ASSERT_TRUE(d.has_value());
  const std::uint32_t sum = fnv1a32(as_bytes("ab"));
  EXPECT_EQ(*d, (Bytes{'K', 'V', 'L', 'T', 2, 0, 0, 0, 'a', 'b', static_cast<std::uint8_t>(sum),
                       static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum >> 16),
                       static_cast<std::uint8_t>(sum >> 24)}));
  auto s = build_stealth_frame(as_bytes("ab"));
  EXPECT_EQ(Bytes(d->begin() + 4, d->end()), *s);
}

TEST(DefaultMode, RoundTripsEveryFormat) {
  const Bytes data = testing::noise(200, 77);
  for (PixelFormat format : kAllFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    Picture picture = testing::noise_picture(30, 25, format);
    const Picture original = picture;
    ASSERT_TRUE(stego_embed(StegoMode::Default, picture, data, {}).has_value());
    auto out = stego_extract(StegoMode::Default, picture, {});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(to_bytes(*out), data);

    // Grey pictures take the colour layout of their depth; the rest keep theirs.
    const bool grey = channel_count(format) <= 2;
    EXPECT_EQ(bytes_per_channel(picture.format), bytes_per_channel(format));
    EXPECT_EQ(has_alpha(picture.format), has_alpha(format));
    if (!grey) {
      EXPECT_EQ(picture.format, format);
    }

    // Survives a PNG round trip, and pixels after the frame are untouched.
    auto png = encode_png(picture);
    ASSERT_TRUE(png.has_value());
    auto reread = decode_png(*png);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(to_bytes(*stego_extract(StegoMode::Default, *reread, {})), data);
    const std::uint64_t frame_pixels = ((data.size() + 12) * 8 + 2) / 3;
    for (std::uint64_t p = frame_pixels; p < picture.pixel_count(); ++p) {
      ASSERT_EQ(read_rgba8(picture, p), read_rgba8(original, p)) << p;
    }
  }
}

TEST(DefaultMode, EightBitWritesOnlyColourLowBits) {
  Picture picture = testing::noise_picture(40, 40, PixelFormat::Rgba8, 3);
  for (std::size_t i = 3; i < 400; i += 8) picture.pixels[i] = 0;  // fully transparent pixels
  const Picture original = picture;
  // 13 data bytes: 25-byte frame, 200 bits: 66 full pixels and red + green of pixel 66.
  const Bytes data(13, 0xff);
  ASSERT_TRUE(stego_embed(StegoMode::Default, picture, data, {}).has_value());
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    const std::size_t channel = i % 4;
    const std::size_t slot = (i / 4) * 3 + channel;
    if (channel == 3 || slot >= 200) {
      ASSERT_EQ(picture.pixels[i], original.pixels[i]) << i;
    } else {
      ASSERT_EQ(picture.pixels[i] | 1, original.pixels[i] | 1) << i;
    }
  }
  // The partial pixel: red and green carry bits 198 and 199 (checksum bits), blue is untouched.
  EXPECT_EQ(picture.pixels[66 * 4 + 2], original.pixels[66 * 4 + 2]);
}

TEST(DefaultMode, SixteenBitPixelsKeepEightBitsOfTouchedPixels) {
  Picture picture = testing::noise_picture(20, 20, PixelFormat::Rgba16, 8);
  const Picture original = picture;
  ASSERT_TRUE(stego_embed(StegoMode::Default, picture, as_bytes("x"), {}).has_value());
  // 13-byte frame: 104 bits in pixels 0..34; each channel of those becomes v * 257.
  for (std::uint64_t p = 0; p < 35; ++p) {
    for (int c = 0; c < 4; ++c) {
      std::uint16_t v;
      std::memcpy(&v, picture.pixels.data() + p * 8 + 2 * c, 2);
      EXPECT_EQ(v % 257, 0);
    }
    EXPECT_EQ(read_rgba8(picture, p)[3], read_rgba8(original, p)[3]);
  }
  EXPECT_EQ(Bytes(picture.pixels.begin() + 35 * 8, picture.pixels.end()),
            Bytes(original.pixels.begin() + 35 * 8, original.pixels.end()));
}

TEST(DefaultMode, CapacityEdges) {
  // 32 pixels take exactly the empty frame.
  Picture tiny = testing::noise_picture(8, 4, PixelFormat::Rgb8);
  ASSERT_TRUE(stego_embed(StegoMode::Default, tiny, {}, {}).has_value());
  auto empty = stego_extract(StegoMode::Default, tiny, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(lsb_read_bits(tiny, 64, 4), (Bytes{0xc5, 0x9d, 0x1c, 0x81}));

  // 31 pixels take nothing, whatever the data.
  Picture smaller = testing::noise_picture(31, 1, PixelFormat::Rgb8);
  const Picture before = smaller;
  auto refused = stego_embed(StegoMode::Default, smaller, {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StegoErrorKind::InsufficientCapacity);
  EXPECT_EQ(refused.error().needed, 12u);
  EXPECT_EQ(refused.error().available, 11u);
  EXPECT_EQ(smaller.pixels, before.pixels);

  // Exactly max_payload_bytes fits (all slots used); one more byte does not.
  for (PixelFormat format : {PixelFormat::Rgb8, PixelFormat::Grey16}) {
    Picture p = testing::noise_picture(16, 16, format);
    const auto cap = stego_capacity(StegoMode::Default, 16, 16);
    const Picture unchanged = p;
    EXPECT_EQ(
        stego_embed(StegoMode::Default, p, Bytes(cap.max_payload_bytes + 1, 1), {}).error().kind,
        StegoErrorKind::InsufficientCapacity);
    EXPECT_EQ(p.format, unchanged.format);
    EXPECT_EQ(p.pixels, unchanged.pixels);
    const Bytes full = testing::noise(cap.max_payload_bytes, 5);
    ASSERT_TRUE(stego_embed(StegoMode::Default, p, full, {}).has_value());
    EXPECT_EQ(to_bytes(*stego_extract(StegoMode::Default, p, {})), full);
  }
}

TEST(DefaultMode, ExtractionFailures) {
  // No frame, or a Stealth frame: no magic.
  Picture plain(testing::noise_picture(50, 50, PixelFormat::Rgb8));
  std::memset(plain.pixels.data(), 0, 96);
  EXPECT_EQ(stego_extract(StegoMode::Default, plain, {}).error().kind,
            StegoErrorKind::InvalidMagic);
  Picture stealth = testing::noise_picture(50, 50, PixelFormat::Rgb8);
  ASSERT_TRUE(
      stego_embed(StegoMode::Stealth, stealth, as_bytes("hello"), as_bytes("k")).has_value());
  EXPECT_EQ(stego_extract(StegoMode::Default, stealth, {}).error().kind,
            StegoErrorKind::InvalidMagic);

  // A length above the raw capacity fails early; one just below it runs past the picture and
  // normally fails the checksum.
  auto with_length = [](std::uint32_t n) {
    Picture p = testing::noise_picture(50, 50, PixelFormat::Rgb8, 11);
    Bytes frame = {'K',
                   'V',
                   'L',
                   'T',
                   static_cast<std::uint8_t>(n),
                   static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 24)};
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint8_t bit = (frame[i / 8] >> (7 - i % 8)) & 1;
      p.pixels[i] = static_cast<std::uint8_t>((p.pixels[i] & 0xfe) | bit);
    }
    return p;
  };
  const std::uint32_t raw = 50 * 50 * 3 / 8;
  EXPECT_EQ(stego_extract(StegoMode::Default, with_length(raw + 1), {}).error().kind,
            StegoErrorKind::ExtractionFailed);
  EXPECT_EQ(stego_extract(StegoMode::Default, with_length(raw - 5), {}).error().kind,
            StegoErrorKind::ChecksumMismatch);

  // A flipped data bit.
  Picture good = testing::noise_picture(50, 50, PixelFormat::Rgb8);
  ASSERT_TRUE(stego_embed(StegoMode::Default, good, as_bytes("payload"), {}).has_value());
  good.pixels[70] ^= 1;
  EXPECT_EQ(stego_extract(StegoMode::Default, good, {}).error().kind,
            StegoErrorKind::ChecksumMismatch);
}

TEST(DefaultMode, ReadsBitsPastTheEndAsZero) {
  Picture p{2, 1, PixelFormat::Rgb8, {1, 1, 1, 1, 1, 0}};
  EXPECT_EQ(lsb_read_bits(p, 0, 2), (Bytes{0xf8, 0x00}));
  EXPECT_EQ(lsb_read_bits(p, 3, 1), (Bytes{0xc0}));
  EXPECT_EQ(lsb_read_bits(p, 100, 3), Bytes(3, 0));
}

TEST(StealthMode, RoundTripsEveryFormatAsRgba8) {
  const Bytes data = testing::noise(150, 12);
  for (PixelFormat format : kAllFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    Picture picture = testing::noise_picture(40, 30, format);
    const Picture original = picture;
    ASSERT_TRUE(stego_embed(StegoMode::Stealth, picture, data, as_bytes("vault key")).has_value());
    EXPECT_EQ(picture.format, PixelFormat::Rgba8);
    for (std::uint64_t p = 0; p < picture.pixel_count(); ++p) {
      const auto before = read_rgba8(original, p);
      const auto after = read_rgba8(picture, p);
      EXPECT_EQ(after[3], has_alpha(format) ? before[3] : 255);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(after[c] | 1, before[c] | 1);
    }
    auto out = stego_extract(StegoMode::Stealth, picture, as_bytes("vault key"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_bytes(*out), data);
    auto wrong = stego_extract(StegoMode::Stealth, picture, as_bytes("other key"));
    ASSERT_FALSE(wrong.has_value());
  }
}

TEST(StealthMode, CapacityEdge) {
  Picture p = testing::noise_picture(30, 30, PixelFormat::Rgb8);
  const auto cap = stego_capacity(StegoMode::Stealth, 30, 30);
  const Picture before = p;
  auto refused =
      stego_embed(StegoMode::Stealth, p, Bytes(cap.max_payload_bytes + 1, 3), as_bytes("k"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().needed, cap.raw_bytes + 1);
  EXPECT_EQ(p.format, PixelFormat::Rgb8);
  EXPECT_EQ(p.pixels, before.pixels);
  const Bytes full = testing::noise(cap.max_payload_bytes, 1);
  ASSERT_TRUE(stego_embed(StegoMode::Stealth, p, full, as_bytes("k")).has_value());
  EXPECT_EQ(to_bytes(*stego_extract(StegoMode::Stealth, p, as_bytes("k"))), full);
  // An empty payload embeds but reads back as no frame (a length of 0 is refused).
  Picture e = testing::noise_picture(30, 30, PixelFormat::Rgb8);
  ASSERT_TRUE(stego_embed(StegoMode::Stealth, e, {}, as_bytes("k")).has_value());
  EXPECT_EQ(stego_extract(StegoMode::Stealth, e, as_bytes("k")).error().kind,
            StegoErrorKind::ExtractionFailed);
}

TEST(StegoError, MessageTexts) {
  EXPECT_EQ(StegoError::invalid_image("Failed to reconstruct image").message(),
            "Invalid or unsupported image format: Failed to reconstruct image");
  EXPECT_EQ(StegoError::extraction_failed().message(),
            "Data extraction failed: corrupted data or wrong password");
  EXPECT_EQ(StegoError::invalid_magic().message(), "Invalid vault: magic bytes mismatch");
  EXPECT_EQ(StegoError::checksum_mismatch().message(), "Checksum verification failed");
  EXPECT_EQ(format_stego_error(StegoError::audio("x")), "Audio processing error: x");
  EXPECT_EQ(StegoError::image("y").message(), "Image processing error: y");
  EXPECT_EQ(StegoError::io("z").message(), "I/O error: z");
  EXPECT_EQ(StegoError::memory("m").message(), "Memory allocation error: m");
  EXPECT_EQ(StegoError::random("r").message(), "Random generation error: r");
}

}  // namespace
}  // namespace vk::stego

namespace vk::stego {
namespace {

TEST(StegoModes, PaletteAndInterlacedFilesRoundTripThroughPng) {
  spng_plte plte{};
  plte.n_entries = 16;
  for (std::uint8_t i = 0; i < 16; ++i) {
    plte.entries[i] = {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 9),
                       static_cast<std::uint8_t>(i * 3), 0};
  }
  spng_trns trns{};
  trns.n_type3_entries = 3;
  trns.type3_alpha[0] = 0;
  trns.type3_alpha[1] = 77;
  trns.type3_alpha[2] = 200;
  std::vector<std::uint8_t> indices = testing::noise(64 * 48, 21);
  for (auto& v : indices) v &= 15;
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files = {
      {"palette with tRNS, interlaced",
       testing::make_png({64, 48, 8, SPNG_COLOR_TYPE_INDEXED, true, plte, trns}, indices)},
      {"rgba16 interlaced", testing::make_png({64, 48, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, true},
                                              testing::noise(64 * 48 * 8, 22))},
      {"grey alpha 8", testing::make_png({64, 48, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, false},
                                         testing::noise(64 * 48 * 2, 23))},
  };
  const Bytes data = testing::noise(300, 24);
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    for (StegoMode mode : {StegoMode::Default, StegoMode::Stealth}) {
      auto picture = decode_png(file);
      ASSERT_TRUE(picture.has_value());
      const Picture original = *picture;
      ASSERT_TRUE(stego_embed(mode, *picture, data, as_bytes("k")).has_value());
      auto reread = decode_png(*encode_png(*picture));
      ASSERT_TRUE(reread.has_value());
      auto out = stego_extract(mode, *reread, as_bytes("k"));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(to_bytes(*out), data);
      for (std::uint64_t p = 0; p < original.pixel_count(); ++p) {
        const auto a = read_rgba8(original, p), b = read_rgba8(*reread, p);
        ASSERT_EQ(a[3], b[3]);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(a[c] | 1, b[c] | 1);
      }
    }
  }
}

}  // namespace
}  // namespace vk::stego
