// One decoding as the audio preview does it: the whole file in memory, decoded to a WAV file (by
// the audio render program) and written out. Usage: bench_audio <in.mp3> <out.wav>
//
// bench_audio --compare <in.mp3> [rounds]: the same decoding through the render program and, for
// comparison, with the decoder in this process; prints the best seconds of <rounds> runs of each
// after one warm-up run, each run after a pause, and the render program's way once more with
// the program started for each conversion rather than ahead of it:
// "<renderer> <in-process> <renderer started for it>".
//
// bench_audio --short <file> <hint> [rounds]: a short sound, whose conversion costs little beside
// what the render program adds to it: <rounds> runs of each way in turns (the program started
// ahead, as for every preview after the first), each pair after a pause; prints the median
// seconds of each way and the median of what each pair's run through the program took more:
// "<renderer median> <in-process median> <added median>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "../common/mapped_file.hpp"
#include "audio_decoder.hpp"
#include "vk/media/audio_wav.hpp"

namespace {

// Each run after a pause, as previews are opened one after another by a person: the audio
// render program started ahead of a conversion has loaded its libraries and confined itself by
// the next one (the pause is outside the time measured, for both ways of decoding).
double best_of(int rounds, const std::function<bool()>& run,
               const std::function<void()>& before = [] {}) {
  if (!run()) return -1;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before();
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_of(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

int short_sound(const vk::bench::MappedFile& input, const char* hint, int rounds) {
  auto renderer = [&] {
    const auto audio = vk::media::decode_audio_to_wav(input.bytes(), hint);
    if (!audio) std::fprintf(stderr, "%s\n", audio.error().display().c_str());
    return audio.has_value();
  };
  auto in_process = [&] {
    return vk::media::detail::decode_audio_with_ffmpeg(input.bytes(), hint).has_value();
  };
  // Warm: the decoders' tables in this process, the program started ahead of the first run.
  if (!renderer() || !in_process()) return 1;
  std::vector<double> through_program;
  std::vector<double> here;
  std::vector<double> added;
  for (int i = 0; i < rounds; ++i) {
    // A pair's two runs are next to each other, so a machine busy for a while slows both; the
    // program's way runs second, so that whatever it leaves running after its answer (the next
    // program starting) is within the pause, not within the other way's run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    here.push_back(seconds_of(in_process));
    through_program.push_back(seconds_of(renderer));
    if (through_program.back() < 0 || here.back() < 0) return 1;
    added.push_back(through_program.back() - here.back());
  }
  std::printf("%.5f %.5f %.5f\n", median(through_program), median(here), median(added));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--short") == 0) {
    const vk::bench::MappedFile input(argv[2]);
    if (!input) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    return short_sound(input, argv[3], argc > 4 ? std::atoi(argv[4]) : 21);
  }
  const bool compare = argc >= 3 && std::strcmp(argv[1], "--compare") == 0;
  if (!compare && argc != 3) {
    std::fprintf(stderr,
                 "usage: bench_audio <in.mp3> <out.wav> | --compare <in.mp3> [rounds] | --short "
                 "<file> <hint> [rounds]\n");
    return 2;
  }
  const vk::bench::MappedFile input(compare ? argv[2] : argv[1]);
  if (!input) {
    std::fprintf(stderr, "cannot read %s\n", compare ? argv[2] : argv[1]);
    return 1;
  }
  if (compare) {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const double renderer = best_of(rounds, [&] {
      const auto audio = vk::media::decode_audio_to_wav(input.bytes(), "mp3");
      if (!audio) std::fprintf(stderr, "%s\n", audio.error().display().c_str());
      return audio.has_value();
    });
    const double in_process = best_of(rounds, [&] {
      return vk::media::detail::decode_audio_with_ffmpeg(input.bytes(), "mp3").has_value();
    });
    // The render program started for the conversion itself, as for the first one of a run.
    const double started_for_it = best_of(
        rounds,
        [&] { return vk::media::decode_audio_to_wav(input.bytes(), "mp3").has_value(); },
        [] { vk::media::stop_spare_audio_renderer(); });
    if (renderer < 0 || in_process < 0 || started_for_it < 0) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    std::printf("%.4f %.4f %.4f\n", renderer, in_process, started_for_it);
    return 0;
  }
  const auto audio = vk::media::decode_audio_to_wav(input.bytes(), "mp3");
  if (!audio) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  return vk::bench::write_whole_file(argv[2], audio->wav.bytes()) ? 0 : 1;
}
