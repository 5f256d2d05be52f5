// The login picture's cost on photo-like pictures of 12 and 4.4 megapixels, against the landed
// reference (libspng decode + libspng encode at zlib level 1 with its adaptive filters, one
// thread):
//   save:    decode, embed two envelopes into the two keyed regions, encode, write;
//   extract: decode, one keyed region's envelope;
//   size:    the written file against the reference's file.
// Further tables: where a save's time goes (decode, encode, one region order), and the
// 12-megapixel picture written and read with each row filter (time and size), which is how the
// writer's fixed filter was chosen. Each save here decodes, builds its orders and encodes anew, so
// the first save of a session costs what later ones cost. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vk::stego;

constexpr std::size_t kEnvelopeBytes = 20623;  // the smallest login envelope
constexpr int kZlibLevel = 1;
const Bytes kKey(32, 0x5c);

struct Size {
  const char* name;
  std::uint32_t width, height;
};
constexpr Size kSizes[] = {{"12MP", 4000, 3000}, {"4.4MP", 2560, 1720}};

// Smooth gradients and waves with a little sensor-like noise: compresses like a photograph rather
// than like noise or flat colour.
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

// ---- The landed reference: libspng both ways ---------------------------------------------------

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

Picture reference_decode(const fs::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  spng_set_image_limits(ctx.get(), 0x7fffffffu, 0x7fffffffu);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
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
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kZlibLevel);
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

// ---- The picture layer
// ---------------------------------------------------------------------------

Bytes take_rgba(Picture&& p) {
  if (p.format == PixelFormat::Rgba8) return std::move(p.pixels);
  return *to_rgba8(p);
}

std::size_t save(const fs::path& source, const fs::path& output, const Bytes& real,
                 const Bytes& decoy) {
  // The two orders are built while the picture decodes; each is traced as far as its envelope.
  const RegionOrderRequest requests[] = {{kKey, 0, matrix_order_length(real.size() + 8)},
                                         {kKey, 1, matrix_order_length(decoy.size() + 8)}};
  auto decoded = decode_picture_file_with_orders(source, requests);
  if (!decoded || !decoded->orders[0] || !decoded->orders[1]) return 0;
  const auto w = decoded->picture.width, h = decoded->picture.height;
  Bytes rgba = take_rgba(std::move(decoded->picture));
  if (!embed_f5_region(rgba, real, *decoded->orders[0])) return 0;
  if (!embed_f5_region(rgba, decoy, *decoded->orders[1])) return 0;
  auto png = encode_png(Picture{w, h, PixelFormat::Rgba8, std::move(rgba)});
  if (!png) return 0;
  write(output, *png);
  return png->size();
}

struct Fixture {
  fs::path dir;
  fs::path source;    // written by the reference encoder
  fs::path embedded;  // written by the picture layer, two envelopes inside
  fs::path output;
  Bytes real;
  Bytes decoy;
};

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("vk-stego-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

Fixture& fixture(int size_index) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(size_index);
  if (it != fixtures.end()) return it->second;
  const Size& s = kSizes[size_index];
  Fixture fx;
  fx.dir = bench_dir();
  const std::string stem = std::to_string(s.width) + "x" + std::to_string(s.height);
  fx.source = fx.dir / (stem + "-photo.png");
  fx.embedded = fx.dir / (stem + "-embedded.png");
  fx.output = fx.dir / (stem + "-out.png");
  write(fx.source, reference_encode(photo_like(s.width, s.height)));
  std::mt19937 rng(3);
  fx.real.resize(kEnvelopeBytes);
  fx.decoy.resize(kEnvelopeBytes);
  for (auto& b : fx.real) b = static_cast<std::uint8_t>(rng());
  for (auto& b : fx.decoy) b = static_cast<std::uint8_t>(rng());
  if (save(fx.source, fx.embedded, fx.real, fx.decoy) == 0) std::abort();
  return fixtures.emplace(size_index, std::move(fx)).first->second;
}

void BM_Reference(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto picture = reference_decode(f.source);
    auto png = reference_encode(picture);
    write(f.output, png);
    size = png.size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_Save(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    size = save(f.embedded, f.output, f.real, f.decoy);
    if (size == 0) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// The first save into a picture the landed writer made (libspng's adaptive filters): the one save
// after an upgrade whose decoding takes the slower filters.
void BM_SaveFromLandedPicture(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (save(f.source, f.output, f.real, f.decoy) == 0) state.SkipWithError("save failed");
  }
}

void BM_Extract(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const RegionOrderRequest request[] = {{kKey, 0, matrix_order_length(kEnvelopeBytes + 8)}};
    auto decoded = decode_picture_file_with_orders(f.embedded, request);
    if (!decoded || !decoded->orders[0]) state.SkipWithError("decode failed");
    Bytes rgba = take_rgba(std::move(decoded->picture));
    auto envelope = extract_f5_region_frame(rgba, *decoded->orders[0]);
    if (!envelope || envelope->size() != kEnvelopeBytes) state.SkipWithError("extract failed");
  }
}

// Where a save's time goes.
void BM_PartDecode(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto picture = decode_picture_file(f.embedded);
    benchmark::DoNotOptimize(picture->pixels.data());
  }
}

void BM_PartEncode(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  const Picture picture = *decode_picture_file(f.embedded);
  for (auto _ : state) {
    auto png = encode_png(picture);
    benchmark::DoNotOptimize(png->data());
  }
}

void BM_PartRegionOrder(benchmark::State& state) {
  const Size& size = kSizes[state.range(0)];
  const std::uint64_t slots = slot_count(size.width, size.height);
  const auto r0 = picture_half(slots, 0);
  for (auto _ : state) {
    auto order = region_permutation_prefix(kKey, r0.start, r0.count,
                                           matrix_order_length(kEnvelopeBytes + 8));
    benchmark::DoNotOptimize(order->data());
  }
}

constexpr const char* kFilterNames[] = {"None", "Sub", "Up", "Average", "Paeth", "Adaptive"};

void BM_EncodeFilter(benchmark::State& state) {
  static const Picture picture = photo_like(kSizes[0].width, kSizes[0].height);
  EncodeOptions options;
  options.filter = static_cast<RowFilter>(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = encode_png(picture, options);
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.SetLabel(kFilterNames[state.range(0)]);
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_DecodeFilter(benchmark::State& state) {
  static const Picture picture = photo_like(kSizes[0].width, kSizes[0].height);
  EncodeOptions options;
  options.filter = static_cast<RowFilter>(state.range(0));
  const Bytes png = *encode_png(picture, options);
  for (auto _ : state) {
    auto decoded = decode_png(png);
    benchmark::DoNotOptimize(decoded->pixels.data());
  }
  state.SetLabel(kFilterNames[state.range(0)]);
}

BENCHMARK(BM_Reference)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Save)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SaveFromLandedPicture)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Extract)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_PartDecode)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_PartEncode)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_PartRegionOrder)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_EncodeFilter)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_DecodeFilter)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions only the medians are kept (the machine is shared; runs are noisy).
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string base = run.run_name.function_name;
      if (!run.run_name.args.empty()) {
        base += '/';
        base += run.run_name.args;
      }
      if (run.run_type == Run::RT_Aggregate || !times.contains(base)) {
        times[base] = run.GetAdjustedRealTime();
        auto b = run.counters.find("bytes");
        if (b != run.counters.end()) bytes[base] = b->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int i = 0; i < 2; ++i) {
    std::string arg(1, '/');
    arg += std::to_string(i);
    const double ref = reporter.times["BM_Reference" + arg];
    if (ref <= 0) continue;
    const double ref_bytes = reporter.bytes["BM_Reference" + arg];
    std::printf("%s save / reference decode+encode: %.3f (target <= 0.30)\n", kSizes[i].name,
                reporter.times["BM_Save" + arg] / ref);
    std::printf("%s extract one envelope / reference decode+encode: %.3f (target <= 0.20)\n",
                kSizes[i].name, reporter.times["BM_Extract" + arg] / ref);
    if (ref_bytes > 0) {
      std::printf("%s output size / reference output size: %.3f (target <= 1.10)\n", kSizes[i].name,
                  reporter.bytes["BM_Save" + arg] / ref_bytes);
    }
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
