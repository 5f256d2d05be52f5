// The picture work of signing in and of making a login picture, on a photo-like 12-megapixel
// picture, against plain libspng on the same picture:
//   prepare:  the login picture decoded once with the machine's seed and its one stored position
//             key, the seed tried first (it fails), then both halves read under the position key
//             and their clear headers parsed; no key derivation, no server;
//   creation: the header read, the photo decoded once with the orders of the probes and of the new
//             key prepared alongside, the classifier (stored key, seed, vault frame), both
//             envelopes embedded, the picture encoded and written to a staging file;
//   references: one libspng decode into RGBA; one libspng decode plus one libspng encode (zlib
//             level 1, adaptive filters).
// run.sh prints prepare / decode and creation / (decode + encode).
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "services/carrier_inspection/carrier_inspection.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"

namespace {

namespace fs = std::filesystem;
using vk::memory::SecureBytes;
using vk::stego::Bytes;
using vk::stego::Picture;
using vk::stego::PixelFormat;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::size_t kPadded = 18432;  // the padded body of a new, empty vault
const Bytes kSeed(32, 0x5a);
const Bytes kStoredKey(32, 0x3c);
const Bytes kNewKey(32, 0x77);

Picture photo_like(std::uint32_t width, std::uint32_t height) {
  Picture p{width, height, PixelFormat::Rgba8, Bytes(std::size_t{width} * height * 4)};
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = p.pixels.data() + (std::size_t{y} * width + x) * 4;
      const double fx = x / 400.0, fy = y / 300.0;
      for (int c = 0; c < 3; ++c) {
        const double v =
            128 + 60 * std::sin(fx * (c + 1) + fy) + 40 * std::cos(fy * 1.7 - fx * 0.3 * c);
        const int noisy = static_cast<int>(v) + static_cast<int>(rng() % 7) - 3;
        px[c] = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
      }
      px[3] = 255;
    }
  }
  return p;
}

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

Picture reference_decode(const fs::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  spng_set_image_limits(ctx.get(), 0x7fffffffu, 0x7fffffffu);
  spng_set_png_file(ctx.get(), file.get());
  spng_ihdr ihdr{};
  spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  Picture p{ihdr.width, ihdr.height, PixelFormat::Rgba8, Bytes(size)};
  if (spng_decode_image(ctx.get(), p.pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0) std::abort();
  return p;
}

Bytes reference_encode(const Picture& p) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{p.width, p.height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), p.pixels.data(), p.pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    std::abort();
  }
  std::size_t len = 0;
  int rc = 0;
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &rc),
                                                  &std::free);
  auto* bytes = static_cast<const std::uint8_t*>(buf.get());
  return Bytes(bytes, bytes + len);
}

struct Fixture {
  fs::path dir, photo, login, staging;
  Bytes real, decoy;  // envelopes of the smallest vault
};

Fixture& fixture() {
  static Fixture fx = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / ("vk-signin-bench-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    f.photo = f.dir / "photo.png";
    f.login = f.dir / "login.png";
    f.staging = f.dir / ".staging";
    write(f.photo, reference_encode(photo_like(kWidth, kHeight)));
    std::mt19937 rng(3);
    vk::auth::StegoSealHeaderV2 header;
    header.wrapped_capability = Bytes(200, 1);
    Bytes payload(700), decoy(100);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const Bytes a(32, 1), b(32, 2);
    auto pair =
        vk::auth::seal_login_envelope_pair(payload, decoy, vk::auth::SealSecret(a.data(), 32),
                                           vk::auth::SealSecret(b.data(), 32), header, kPadded);
    if (!pair) std::abort();
    f.real = pair->real;
    f.decoy = pair->decoy;
    if (!vk::auth::embed_login_envelopes_into_png(false, f.photo, f.login, f.real, f.decoy,
                                                  kStoredKey, kStoredKey)) {
      std::abort();
    }
    vk::app::CarrierKeySource keys;
    keys.hardware_seed = []() -> std::expected<SecureBytes, vk::app::AppError> {
      return SecureBytes(kSeed.begin(), kSeed.end());
    };
    keys.position_keys = []() -> std::optional<std::vector<SecureBytes>> {
      return std::vector<SecureBytes>{SecureBytes(kStoredKey.begin(), kStoredKey.end())};
    };
    vk::app::install_carrier_key_source(std::move(keys));
    return f;
  }();
  return fx;
}

void BM_ReferenceDecode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(reference_decode(f.login).pixels.data());
}

void BM_ReferenceDecodeEncode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto png = reference_encode(reference_decode(f.photo));
    write(f.staging, png);
  }
}

// One prepare's picture work, as the sign-in reads the picture: decoded once with the real half's
// order under the key in the cache (the machine's seed) and the decoy half's under the stored
// position key prepared beside the decoding, for the smallest login envelope; the seed fails,
// then the stored key opens the real half and the decoy half.
void BM_PreparePictureWork(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto picture = vk::auth::DecodedLoginPicture::open(f.login, kSeed, kStoredKey,
                                                       vk::auth::kLoginEnvelopeMinLength + 8);
    if (!picture) state.SkipWithError("open failed");
    if (picture->extract(kSeed, 0)) state.SkipWithError("the seed opened the picture");
    auto real = picture->extract(kStoredKey, 0);
    auto decoy = picture->extract(kStoredKey, 1);
    if (!real || !decoy) state.SkipWithError("extract failed");
    if (!vk::auth::parse_login_seal_envelope(real->bytes()) ||
        !vk::auth::parse_login_seal_envelope(decoy->bytes())) {
      state.SkipWithError("parse failed");
    }
  }
}

// Creation's picture work on the photo, as the creation command does it.
void BM_CreationPictureWork(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto dims = vk::app::read_picture_dimensions(f.photo);
    if (!dims || !vk::app::check_login_picture_pixels(dims->width, dims->height)) {
      state.SkipWithError("bounds");
    }
    const std::uint64_t probe = vk::app::login_probe_frame_bytes();
    const vk::app::CarrierPicture::OrderWish wishes[] = {{kStoredKey, 0, probe},
                                                         {kSeed, 0, probe},
                                                         {kNewKey, 0, f.real.size() + 8},
                                                         {kNewKey, 1, f.real.size() + 8}};
    auto picture = vk::app::CarrierPicture::open(f.photo, wishes);
    if (!picture) state.SkipWithError("decode failed");
    auto kind = vk::app::classify_carrier_file(f.photo, &*picture);
    if (!kind || *kind != vk::app::ExistingPayloadKind::None) state.SkipWithError("classified");
    auto png = picture->embed_and_encode(f.real, f.decoy, kNewKey);
    if (!png) state.SkipWithError("embed failed");
    write(f.staging, *png);
  }
}

BENCHMARK(BM_ReferenceDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReferenceDecodeEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PreparePictureWork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CreationPictureWork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
