// The login picture's cost on a 12-megapixel photo-like picture: embedding two envelopes (decode,
// two keyed regions, encode, write) and extracting one (decode, one keyed region), each against a
// plain decode and encode of the same picture at the same zlib level. The ratios are printed at
// the end of the run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vk::stego;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::size_t kEnvelopeBytes = 20623;  // the smallest login envelope
constexpr int kZlibLevel = 1;
const Bytes kKey(32, 0x5c);

struct Fixture {
  fs::path dir;
  fs::path source;
  fs::path embedded;
  fs::path output;
  Bytes real;
  Bytes decoy;
};

// Smooth gradients and waves with a little sensor-like noise: compresses like a photograph rather
// than like noise or flat colour.
Picture photo_like() {
  Picture p{kWidth, kHeight, PixelFormat::Rgba8, Bytes(std::size_t{kWidth} * kHeight * 4)};
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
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

Bytes take_rgba(Picture&& p) {
  if (p.format == PixelFormat::Rgba8) return std::move(p.pixels);
  return *to_rgba8(p);
}

bool embed_two(const fs::path& source, const fs::path& output, const Bytes& real,
               const Bytes& decoy) {
  auto picture = decode_picture_file(source);
  if (!picture) return false;
  const auto w = picture->width, h = picture->height;
  const std::uint64_t slots = slot_count(w, h);
  Bytes rgba = take_rgba(std::move(*picture));
  const auto r0 = picture_half(slots, 0), r1 = picture_half(slots, 1);
  if (!embed_f5_region(rgba, real, kKey, r0.start, r0.count)) return false;
  if (!embed_f5_region(rgba, decoy, kKey, r1.start, r1.count)) return false;
  auto png = encode_png(Picture{w, h, PixelFormat::Rgba8, std::move(rgba)}, {kZlibLevel, true});
  if (!png) return false;
  write(output, *png);
  return true;
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture fx;
    fx.dir = fs::temp_directory_path() / ("vk-stego-bench-" + std::to_string(::getpid()));
    fs::create_directories(fx.dir);
    fx.source = fx.dir / "photo.png";
    fx.embedded = fx.dir / "embedded.png";
    fx.output = fx.dir / "out.png";
    write(fx.source, *encode_png(photo_like(), {kZlibLevel, true}));
    std::mt19937 rng(3);
    fx.real.resize(kEnvelopeBytes);
    fx.decoy.resize(kEnvelopeBytes);
    for (auto& b : fx.real) b = static_cast<std::uint8_t>(rng());
    for (auto& b : fx.decoy) b = static_cast<std::uint8_t>(rng());
    if (!embed_two(fx.source, fx.embedded, fx.real, fx.decoy)) std::abort();
    return fx;
  }();
  return f;
}

void BM_PlainDecodeEncode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto picture = decode_picture_file(f.source);
    auto png = encode_png(*picture, {kZlibLevel, true});
    write(f.output, *png);
    benchmark::DoNotOptimize(png->data());
  }
}

void BM_EmbedTwoEnvelopes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!embed_two(f.source, f.output, f.real, f.decoy)) state.SkipWithError("embed failed");
  }
}

void BM_ExtractOneEnvelope(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto picture = decode_picture_file(f.embedded);
    const std::uint64_t slots = slot_count(picture->width, picture->height);
    Bytes rgba = take_rgba(std::move(*picture));
    const auto r0 = picture_half(slots, 0);
    auto envelope = extract_f5_region_frame(rgba, kKey, r0.start, r0.count);
    if (!envelope || envelope->size() != kEnvelopeBytes) state.SkipWithError("extract failed");
  }
}

BENCHMARK(BM_PlainDecodeEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EmbedTwoEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExtractOneEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions the medians are compared (the machine is shared; single runs are noisy).
  const auto find = [&](const std::string& prefix) {
    double single = 0.0;
    for (const auto& [name, t] : reporter.times) {
      if (name.rfind(prefix, 0) != 0) continue;
      if (name.ends_with("_median")) return t;
      if (name.find('_', prefix.size()) == std::string::npos || name.ends_with("/real_time")) {
        single = t;
      }
    }
    return single;
  };
  const double plain = find("BM_PlainDecodeEncode");
  if (plain > 0) {
    std::printf("embed two envelopes / plain decode+encode: %.2f (target <= 1.30)\n",
                find("BM_EmbedTwoEnvelopes") / plain);
    std::printf("extract one envelope / plain decode+encode: %.2f (target <= 0.50)\n",
                find("BM_ExtractOneEnvelope") / plain);
  }
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  benchmark::Shutdown();
  return 0;
}
