// The streamed audio answer as the vault reads it, from answers a test writes: what the reader's
// buffer costs in resident memory whatever the program claims, and what it takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_answer.hpp"
#include "audio_answer_reader.hpp"
#include "wav_pcm.hpp"

namespace vk::media {
namespace {

namespace dt = detail;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPart = std::size_t{256} << 10;  // the program's part size

// One of this process's memory counters in bytes (VmHWM: the resident high-water mark).
std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// How far this process's resident memory rose above where it was while `run` ran: the kernel's
// high-water mark is set back to the resident memory of now first.
template <class Run>
std::size_t resident_rise(Run run) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::size_t before = status_bytes("VmRSS:");
  EXPECT_LE(status_bytes("VmHWM:"), before + kMiB) << "the high-water mark was not set back";
  run();
  const std::size_t peak = status_bytes("VmHWM:");
  return peak > before ? peak - before : 0;
}

dt::AudioAnswerHead head_of(dt::AudioOutcome outcome, std::uint64_t length,
                            std::uint32_t rate = 44100, std::uint32_t channels = 2) {
  dt::AudioAnswerHead head;
  head.outcome = outcome;
  head.sample_rate = rate;
  head.channels = channels;
  head.length = length;
  return head;
}

// An answer written into a pipe by a thread of its own, as the program would write it: heads,
// and for each PCM part its bytes (`fill` of the part's first byte's place in the PCM).
class Writer {
 public:
  struct Piece {
    dt::AudioAnswerHead head;
    bool with_samples = false;
  };

  explicit Writer(std::vector<Piece> pieces) {
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early closes its end
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end_ = fds[0];
    thread_ = std::thread([pieces = std::move(pieces), fd = fds[1]] {
      std::vector<std::uint8_t> part;
      std::uint64_t at = 0;
      for (const auto& piece : pieces) {
        if (!all(fd, &piece.head, sizeof piece.head)) break;
        if (!piece.with_samples) continue;
        part.resize(static_cast<std::size_t>(piece.head.length));
        for (std::size_t i = 0; i < part.size(); ++i) part[i] = sample_byte(at + i);
        at += part.size();
        if (!all(fd, part.data(), part.size())) break;
      }
      close(fd);
    });
  }
  ~Writer() {
    close(read_end_);
    thread_.join();
  }
  [[nodiscard]] int fd() const { return read_end_; }

  static std::uint8_t sample_byte(std::uint64_t at) {
    return static_cast<std::uint8_t>((at * 7) ^ (at >> 11));
  }

 private:
  static bool all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = write(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int read_end_ = -1;
  std::thread thread_;
};

dt::AudioAnswer read_answer(const Writer& writer) {
  return dt::read_audio_answer(writer.fd(), render_launch::Clock::now() + std::chrono::minutes(5));
}

// A program that claims the whole conversion limit and then stops costs the vault nothing near
// the claim: the claim is only a hint of what may come.
TEST(AudioAnswerReader, AClaimThatNothingFollowsCostsNoMemory) {
  using O = dt::AudioOutcome;
  struct Case {
    const char* name;
    std::vector<Writer::Piece> after_the_claim;
    std::string display;
  } const cases[] = {
      {"a failure", {{head_of(O::kFailed, 0)}},
       "audio decode failed: the audio could not be decoded"},
      {"the end of the answer", {}, "audio decode failed: the decoder stopped"},
      {"a part of another rate", {{head_of(O::kPcm, kPart, 48000), true}},
       "audio decode failed: the decoder answered malformed output"},
      {"a time limit after one part",
       {{head_of(O::kPcm, kPart), true}, {head_of(O::kTimeLimit, 0)}},
       "audio decode failed: time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Writer::Piece> pieces{{head_of(O::kPcmStart, kPcmLimitBytes)}};
    pieces.insert(pieces.end(), c.after_the_claim.begin(), c.after_the_claim.end());
    const std::size_t rise = resident_rise([&] {
      Writer writer(pieces);
      const auto answer = read_answer(writer);
      ASSERT_FALSE(answer.result);
      EXPECT_EQ(answer.result.error().display(), c.display);
    });
    EXPECT_LT(rise, 16 * kMiB) << "resident memory rose " << rise / kMiB << " MiB";
  }
}

// Whatever the program claims, the reader's buffer grows with what arrives: at its peak the
// vault holds the samples taken and little more, and every sample reaches the WAV file in order.
TEST(AudioAnswerReader, TheBufferGrowsWithWhatArrives) {
  using O = dt::AudioOutcome;
  struct Case {
    const char* name;
    std::uint64_t claimed;
    std::size_t samples;
  } const cases[] = {
      {"one part over the claim", 64 * kMiB - kPart, 64 * kMiB},
      {"no claim", 0, 64 * kMiB},
      {"the whole limit claimed for a little", kPcmLimitBytes, 8 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Writer::Piece> pieces{{head_of(O::kPcmStart, c.claimed)}};
    for (std::size_t sent = 0; sent < c.samples; sent += kPart)
      pieces.push_back({head_of(O::kPcm, kPart), true});
    pieces.push_back({head_of(O::kWav, dt::kWavHeaderBytes + c.samples)});
    const std::size_t rise = resident_rise([&] {
      Writer writer(pieces);
      const auto answer = read_answer(writer);
      ASSERT_TRUE(answer.result) << answer.result.error().display();
      const auto& wav = answer.result->wav;
      ASSERT_EQ(wav.size(), dt::kWavHeaderBytes + c.samples);
      EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < c.samples; ++i)
        wrong += wav[dt::kWavHeaderBytes + i] != Writer::sample_byte(i);
      EXPECT_EQ(wrong, 0u);
    });
    // The samples, an eighth more for the growth's last step, and a few pages besides.
    const std::size_t bound = c.samples + c.samples / 8 + 4 * kMiB;
    EXPECT_LE(rise, bound) << "resident memory rose " << rise / kMiB << " MiB for "
                           << c.samples / kMiB << " MiB of samples";
  }
}

}  // namespace
}  // namespace vk::media
