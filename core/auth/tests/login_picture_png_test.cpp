#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <random>

#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::auth {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 32> kSecretA = [] {
  std::array<std::uint8_t, 32> a{};
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(i + 1);
  return a;
}();
const std::array<std::uint8_t, 32> kSecretB = [] {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(200 - i);
  return b;
}();
const Bytes kRegionKey(32, 0x5c);

StegoSealHeaderV2 test_header() {
  StegoSealHeaderV2 h;
  h.wrapped_capability = Bytes(48, 0x11);
  h.envelope_id.fill(0x22);
  h.envelope_number = 7;
  return h;
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A photo-like picture: smooth gradients with a little noise, and an alpha ramp.
vk::stego::Picture photo(std::uint32_t w, std::uint32_t h, vk::stego::PixelFormat format) {
  vk::stego::Picture p{w, h, format, {}};
  p.pixels.resize(std::size_t{w} * h * vk::stego::bytes_per_pixel(format));
  std::mt19937 rng(42);
  const std::size_t channels = vk::stego::channel_count(format);
  const std::size_t bpc = vk::stego::bytes_per_channel(format);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        unsigned v = (x * 255 / w + y * 97 / h * (c + 1) + (rng() & 7)) & 0xff;
        if (c == 3 || (channels == 2 && c == 1)) v = 128 + (x * 127 / w);
        std::uint8_t* at = p.pixels.data() + ((std::size_t{y} * w + x) * channels + c) * bpc;
        if (bpc == 1) {
          *at = static_cast<std::uint8_t>(v);
        } else {
          const std::uint16_t v16 = static_cast<std::uint16_t>(v * 257 + (rng() & 0xff));
          std::memcpy(at, &v16, 2);
        }
      }
    }
  }
  return p;
}

void write_picture(const fs::path& path, const vk::stego::Picture& p) {
  vk::test::write_file(path, *vk::stego::encode_png(p));
}

std::size_t file_count(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(LoginPicture, RealAndDecoyRoundTripThroughALargePictureOnDisk) {
  vk::test::TempDir dir;
  const fs::path source = dir / "login.png";
  const fs::path output = dir / "login-new.png";
  const auto original = photo(2100, 2100, vk::stego::PixelFormat::Rgba8);
  write_picture(source, original);
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

  const Bytes real_payload = noise(30000, 1);
  auto decoy = encode_decoy_payload(initial_decoy_payload());
  ASSERT_TRUE(decoy.has_value());
  const std::size_t p = choose_padded_length(real_payload.size(), decoy->size());
  EXPECT_EQ(p, 30720u);
  auto pair =
      seal_login_envelope_pair(real_payload, decoy->bytes(), kSecretA, kSecretB, test_header(), p);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->real.size(), kStegoSealOverhead + p);
  ASSERT_EQ(pair->decoy.size(), pair->real.size());

  ASSERT_TRUE(embed_login_envelopes_into_png(false, source, output, pair->real, pair->decoy,
                                             kRegionKey, kRegionKey)
                  .has_value());
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(file_count(dir.path()), 2u);  // no temporary left behind

  // Read back from disk: both envelopes, each opening to its payload.
  auto env0 = extract_login_envelope_from_png(false, output, kRegionKey, 0);
  auto env1 = extract_login_envelope_from_png(false, output, kRegionKey, 1);
  ASSERT_TRUE(env0.has_value());
  ASSERT_TRUE(env1.has_value());
  EXPECT_EQ(Bytes(env0->bytes().begin(), env0->bytes().end()), pair->real);
  EXPECT_EQ(Bytes(env1->bytes().begin(), env1->bytes().end()), pair->decoy);
  auto parsed = parse_login_seal_envelope(env0->bytes());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->padded_length, p);
  EXPECT_EQ(parsed->header, test_header());
  auto opened = open_stego_seal_v2(kSecretA, kSecretB, 0, env0->bytes());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), real_payload);
  auto decoy_back = decode_decoy_payload(env1->bytes(), kSecretA, kSecretB);
  ASSERT_TRUE(decoy_back.has_value());
  EXPECT_EQ(*decoy_back, initial_decoy_payload());

  // Another key finds nothing.
  EXPECT_EQ(extract_login_envelope_from_png(false, output, Bytes(32, 1), 0).error().diagnostic(),
            "AuthenticationFailed(StegoExtractionFailed)");

  // Only least significant bits of colour channels changed; alpha is untouched.
  auto written = vk::stego::decode_png(vk::test::read_file(output));
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->format, vk::stego::PixelFormat::Rgba8);
  ASSERT_EQ(written->pixels.size(), original.pixels.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < original.pixels.size(); ++i) {
    const std::uint8_t diff = written->pixels[i] ^ original.pixels[i];
    if (i % 4 == 3) {
      ASSERT_EQ(diff, 0) << "alpha byte " << i;
    } else {
      ASSERT_LE(diff, 1) << "byte " << i;
      changed += diff;
    }
  }
  // At most one change per group of seven channels that the two frames occupy.
  const std::size_t groups = 2 * ((8 * (pair->real.size() + 8) + 2) / 3);
  EXPECT_GT(changed, 0u);
  EXPECT_LE(changed, groups);
}

TEST(LoginPicture, BadInputChangesNoFile) {
  vk::test::TempDir dir;
  const fs::path output = dir / "out.png";
  vk::test::write_file(output, {'o', 'l', 'd'});
  write_picture(dir / "small.png", photo(300, 300, vk::stego::PixelFormat::Rgb8));
  const Bytes good_png = vk::test::read_file(dir / "small.png");
  vk::test::write_file(dir / "truncated.png", Bytes(good_png.begin(), good_png.begin() + 200));
  vk::test::write_file(dir / "text.png", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'});
  {
    // A header claiming 10001 x 10000 pixels and nothing after it.
    Bytes big = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0,    0, 0, 13, 'I', 'H', 'D',
                 'R',  0,    0,    0x27, 0x11, 0,    0,    0x27, 0x10, 8, 6, 0,  0,   0};
    big.insert(big.end(), {0, 0, 0, 0});  // the size is refused before the CRC matters
    vk::test::write_file(dir / "big.png", big);
  }
  auto pair = seal_login_envelope_pair(noise(100, 2), noise(50, 3), kSecretA, kSecretB,
                                       test_header(), 16384);
  ASSERT_TRUE(pair.has_value());
  const Bytes shorter(pair->decoy.begin(), pair->decoy.end() - 1);
  struct Case {
    const char* name;
    bool not_picture;
    fs::path source;
    Bytes decoy;
    std::string diagnostic_prefix;
  };
  const std::vector<Case> cases = {
      {"audio carrier", true, dir / "small.png", pair->decoy,
       "AuthenticationFailed(StegoExtractionFailed)"},
      {"lengths differ", false, dir / "small.png", shorter,
       "AuthenticationFailed(StegoExtractionFailed)"},
      {"too small", false, dir / "small.png", pair->decoy,
       "AuthenticationFailed(StegoExtractionFailed)"},
      {"not a picture", false, dir / "text.png", pair->decoy, "Internal(\""},
      {"truncated", false, dir / "truncated.png", pair->decoy, "Internal(\""},
      {"missing", false, dir / "missing.png", pair->decoy, "Internal(\"No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = embed_login_envelopes_into_png(c.not_picture, c.source, output, pair->real, c.decoy,
                                            kRegionKey, kRegionKey);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().diagnostic().rfind(c.diagnostic_prefix, 0), 0u) << r.error().diagnostic();
    EXPECT_EQ(vk::test::read_file(output), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(file_count(dir.path()), 5u);
  }
  auto big = embed_login_envelopes_into_png(false, dir / "big.png", output, pair->real, pair->decoy,
                                            kRegionKey, kRegionKey);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, AuthErrorKind::Internal);
  EXPECT_EQ(big.error().detail, "picture too large (10001x10000, at most 100 megapixels)");
  EXPECT_EQ(vk::test::read_file(output), (Bytes{'o', 'l', 'd'}));

  // Extraction failures are all the same.
  for (const fs::path& p :
       {dir / "small.png", dir / "text.png", dir / "big.png", dir / "out.png"}) {
    EXPECT_EQ(extract_login_envelope_from_png(false, p, kRegionKey, 0).error().diagnostic(),
              "AuthenticationFailed(StegoExtractionFailed)");
  }
  EXPECT_FALSE(extract_login_envelope_from_png(true, dir / "small.png", kRegionKey, 0).has_value());
}

TEST(LoginPicture, GreySixteenBitSourceBecomesOpaqueRgba8AndRegionsStaySeparate) {
  vk::test::TempDir dir;
  const fs::path source = dir / "grey.png";
  write_picture(source, photo(520, 520, vk::stego::PixelFormat::Grey16));
  auto pair = seal_login_envelope_pair(noise(500, 4), noise(600, 5), kSecretA, kSecretB,
                                       test_header(), 16384);
  ASSERT_TRUE(pair.has_value());
  const fs::path output = dir / "out.png";
  ASSERT_TRUE(embed_login_envelopes_into_png(false, source, output, pair->real, pair->decoy,
                                             kRegionKey, kRegionKey)
                  .has_value());
  auto written = vk::stego::decode_png(vk::test::read_file(output));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->format, vk::stego::PixelFormat::Rgba8);
  EXPECT_EQ(written->width, 520u);
  EXPECT_EQ(written->height, 520u);
  for (std::size_t i = 3; i < written->pixels.size(); i += 4) ASSERT_EQ(written->pixels[i], 255);

  // A changed data bit in region 0 breaks its checksum; region 1 still reads.
  const std::uint64_t slots = 3ull * 520 * 520;
  const auto half0 = vk::stego::picture_half(slots, 0);
  auto order = vk::stego::region_permutation(kRegionKey, half0.start, half0.count);
  ASSERT_TRUE(order.has_value());
  const std::uint64_t k = (*order)[7 * 1000];
  written->pixels[k + k / 3] ^= 1;
  write_picture(output, *written);
  EXPECT_FALSE(extract_login_envelope_from_png(false, output, kRegionKey, 0).has_value());
  auto env1 = extract_login_envelope_from_png(false, output, kRegionKey, 1);
  ASSERT_TRUE(env1.has_value());
  EXPECT_EQ(Bytes(env1->bytes().begin(), env1->bytes().end()), pair->decoy);
}

}  // namespace
}  // namespace vk::auth

namespace vk::auth {
namespace {

// One decoding serves the reads and the write: the envelopes read from the decoded picture, and
// the write still succeeds after the file it came from is gone, writing what a fresh decoding of
// that file writes. Another key reads through an order of its own.
TEST(DecodedLoginPicture, ReadsAndRewritesFromOneDecoding) {
  vk::test::TempDir dir;
  const fs::path source = dir / "login.png";
  write_picture(source, photo(700, 650, vk::stego::PixelFormat::Rgb8));
  const Bytes real = noise(kLoginEnvelopeMinLength + 2048, 5);
  const Bytes decoy = noise(real.size(), 6);
  ASSERT_TRUE(
      embed_login_envelopes_into_png(false, source, source, real, decoy, kRegionKey, kRegionKey));

  auto picture = DecodedLoginPicture::open(source, kRegionKey);
  ASSERT_TRUE(picture.has_value());
  auto env0 = picture->extract(kRegionKey, 0);
  auto env1 = picture->extract(kRegionKey, 1);
  ASSERT_TRUE(env0.has_value() && env1.has_value());
  EXPECT_EQ(Bytes(env0->bytes().begin(), env0->bytes().end()), real);
  EXPECT_EQ(Bytes(env1->bytes().begin(), env1->bytes().end()), decoy);
  EXPECT_EQ(picture->extract(Bytes(32, 1), 0).error().diagnostic(),
            "AuthenticationFailed(StegoExtractionFailed)");
  EXPECT_FALSE(picture->extract(kRegionKey, 2).has_value());

  ASSERT_TRUE(embed_login_envelopes_into_png(false, source, dir / "fresh.png", decoy, real,
                                             kRegionKey, kRegionKey));
  fs::remove(source);
  ASSERT_TRUE(
      picture->embed_and_write(source, dir / "held.png", decoy, real, kRegionKey, kRegionKey));
  EXPECT_EQ(vk::test::read_file(dir / "held.png"), vk::test::read_file(dir / "fresh.png"));
  // The pixels are spent.
  EXPECT_FALSE(
      picture->embed_and_write(source, dir / "again.png", decoy, real, kRegionKey, kRegionKey));
  EXPECT_FALSE(fs::exists(dir / "again.png"));
}

}  // namespace
}  // namespace vk::auth
