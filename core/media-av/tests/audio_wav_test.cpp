#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "media_fixtures.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/render_program.hpp"
#include "vk/test/render_faults.hpp"
#include "vk/test/render_probe.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

using test::Bytes;

const std::string kFfmpeg = "ffmpeg -nostdin -v error -y ";

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<std::int16_t> samples_of(const DecodedAudio& a) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < a.wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(a.wav[i] | (a.wav[i + 1] << 8)));
  }
  return out;
}

DecodedAudio decode_ok(const Bytes& input, std::string_view hint) {
  auto out = decode_audio_to_wav(input, hint);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  return out ? std::move(*out) : DecodedAudio{};
}

Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (const float v : values) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

TEST(AudioWav, SampleFormatsMapToSigned16) {
  struct Case {
    const char* name;
    Bytes wav;
    std::vector<std::int16_t> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"unsigned 8-bit",
       test::wav_file(1, 1, 8000, 8, {128, 255, 0, 129}),
       {0, 32'512, -32'768, 256}},
      {"signed 16-bit",
       test::wav_file(1, 1, 8000, 16, {0x01, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}),
       {-32'767, 32'767, -1}},
      {"signed 24-bit",
       test::wav_file(1, 1, 8000, 24,
                      {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF}),
       {32'767, -32'768, 1, -1}},
      {"signed 32-bit",
       test::wav_file(1, 1, 8000, 32,
                      {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}),
       {32'767, -32'768, -1}},
      {"32-bit float",
       test::wav_file(3, 1, 8000, 32, floats({1.0f, -1.0f, 0.5f, 2.0f, -3.0f, -0.00001f, nan})),
       {32'767, -32'768, 16'384, 32'767, -32'768, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = decode_ok(c.wav, "wav");
    EXPECT_EQ(samples_of(a), c.expected);
  }
}

// The MP3 and Vorbis decoders give a float plane per channel: every sample maps as a float one
// does (clamped to full scale, times 32,768, at most 32,767, towards zero), in its frame's order,
// with one, two or more channels and samples past full scale. The decoder's own floats come
// from FFmpeg decoding the same file to interleaved float.
TEST(AudioWav, PlanarFloatDecodersMapEverySampleInOrder) {
  struct Case {
    const char* file;
    std::string command;
    const char* hint;
    std::uint16_t channels;
  };
  const std::string tone = kFfmpeg + "-f lavfi -i ";
  const Case cases[] = {
      {"planar-mono.mp3",
       tone + "sine=frequency=330:sample_rate=44100:duration=1 -c:a libmp3lame {out}", "mp3", 1},
      {"planar-loud.ogg",
       tone + "\"aevalsrc=1.2*sgn(sin(2*PI*220*t))|sin(2*PI*440*t):s=44100:d=1\" -c:a libvorbis "
              "{out}",
       "ogg", 2},
      {"planar-three.ogg",
       tone +
           "\"aevalsrc=0.9*sin(2*PI*220*t)|0.5*sin(2*PI*330*t)|0.2*sin(2*PI*550*t):s=48000:d=1\" "
           "-c:a libvorbis {out}",
       "ogg", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = test::make_fixture(c.file, c.command);
    const auto floats_file = test::fixture_dir() / (std::string(c.file) + ".f32");
    ASSERT_EQ(test::run(kFfmpeg + "-i '" + file.string() + "' -f f32le -c:a pcm_f32le '" +
                        floats_file.string() + "'"),
              0);
    const Bytes raw = test::read_bytes(floats_file);
    std::vector<std::int16_t> expected;
    bool past_full_scale = false;
    for (std::size_t at = 0; at + 4 <= raw.size(); at += 4) {
      float v;
      std::memcpy(&v, raw.data() + at, 4);
      past_full_scale = past_full_scale || std::fabs(v) > 1.0f;
      const float scaled = std::clamp(v, -1.0f, 1.0f) * 32768.0f;
      expected.push_back(static_cast<std::int16_t>(std::min(scaled, 32767.0f)));
    }
    if (std::string_view(c.file) == "planar-loud.ogg") {
      EXPECT_TRUE(past_full_scale);
    }
    const auto a = decode_ok(test::read_bytes(file), c.hint);
    EXPECT_EQ(a.channels, c.channels);
    ASSERT_GT(expected.size(), 10'000u);
    EXPECT_EQ(samples_of(a), expected);
  }
}

TEST(AudioWav, StereoSixteenBitKeepsSamplesAndHeader) {
  const auto src = test::make_fixture(
      "stereo16.wav", "sox -n -r 44100 -c 2 -b 16 {out} synth 0.5 sine 440 sine 660");
  const Bytes in = test::read_bytes(src);
  const auto a = decode_ok(in, "wav");
  EXPECT_EQ(a.sample_rate, 44'100u);
  EXPECT_EQ(a.channels, 2);
  ASSERT_EQ(a.wav.size(), 44u + 88'200u);
  const Bytes wav(a.wav.bytes().begin(), a.wav.bytes().end());
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), 88'200u + 36);
  EXPECT_EQ(le16(wav, 20), 1);
  EXPECT_EQ(le32(wav, 28), 176'400u);
  EXPECT_EQ(le16(wav, 32), 4);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(le32(wav, 40), 88'200u);
  // sox writes a plain 44-byte header, so the sample bytes compare directly.
  ASSERT_EQ(in.size(), wav.size());
  EXPECT_TRUE(std::equal(in.begin() + 44, in.end(), wav.begin() + 44));
  EXPECT_DOUBLE_EQ(a.duration_secs, 22'050.0 / 44'100.0);
}

TEST(AudioWav, ContainersAndCodecsOfTheList) {
  struct Case {
    const char* name;
    const char* file;
    std::string command;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const Case cases[] = {
      {"aiff", "tone.aiff", "sox -n -r 22050 -c 1 -b 16 {out} synth 0.5 sine 300", 22'050, 1},
      {"flac", "tone.flac", "sox -n -r 48000 -c 2 -b 16 {out} synth 0.5 sine 300", 48'000, 2},
      {"ogg", "tone.ogg", "sox -n -r 44100 -c 2 {out} synth 0.5 sine 300", 44'100, 2},
      {"mp3", "tone.mp3",
       kFfmpeg +
           "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=0.5 -c:a libmp3lame {out}",
       44'100, 1},
      {"wav", "adpcm.wav",
       kFfmpeg + "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.5 -c:a adpcm_ms {out}",
       8'000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto a = decode_ok(test::read_bytes(test::make_fixture(c.file, c.command)), c.name);
    EXPECT_EQ(a.sample_rate, c.rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_NEAR(a.duration_secs, 0.5, 0.08);
    EXPECT_EQ(a.wav.size(),
              44 + static_cast<std::size_t>(a.duration_secs * c.rate * c.channels * 2 + 0.5));
  }
}

// A conversion of some megabytes crosses from the decoder in many parts and into a buffer sized
// from the length the file claims: every sample arrives, in order, whether that length is right,
// missing or too short, or the largest a WAV header can say. The reference is FFmpeg's own
// 16-bit decoding of the same lossless file.
TEST(AudioWav, LongConversionsKeepEverySampleWhateverLengthTheFileClaims) {
  const std::string noise =
      kFfmpeg +
      "-f lavfi -i anoisesrc=color=pink:sample_rate=44100:duration=8:amplitude=0.5 -ac 2 ";
  const auto unclaimed =
      test::make_fixture("unclaimed.flac", noise + "-c:a flac -f flac - | tee {out}");
  // The FLAC stream header's sample count (big-endian, at byte 22 of a file that starts with
  // its stream header) claims one second of the eight.
  Bytes short_claim = test::read_bytes(unclaimed);
  ASSERT_GT(short_claim.size(), 26u);
  const Bytes one_second{0x00, 0x00, 0xAC, 0x44};
  std::copy(one_second.begin(), one_second.end(), short_claim.begin() + 22);
  const auto short_claimed = test::fixture_dir() / "short-claim.flac";
  test::write_bytes(short_claimed, short_claim);
  struct Case {
    const char* name;
    std::filesystem::path file;
    const char* hint;
  };
  const Case cases[] = {
      {"claimed length", test::make_fixture("claimed.flac", noise + "-c:a flac {out}"), "flac"},
      {"no length", unclaimed, "flac"},
      {"a length too short", short_claimed, "flac"},
      {"the largest length a WAV header says",
       test::make_fixture("unsized.wav", noise + "-c:a pcm_s16le -f wav - | tee {out}"), "wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = test::fixture_dir() / (std::string(c.name) + ".raw");
    ASSERT_EQ(test::run(kFfmpeg + "-i '" + c.file.string() + "' -f s16le -c:a pcm_s16le '" +
                        reference.string() + "'"),
              0);
    const Bytes expected = test::read_bytes(reference);
    ASSERT_EQ(expected.size(), 8u * 44'100 * 4);
    const auto a = decode_ok(test::read_bytes(c.file), c.hint);
    EXPECT_EQ(a.sample_rate, 44'100u);
    EXPECT_EQ(a.channels, 2);
    ASSERT_EQ(a.wav.size(), 44 + expected.size());
    EXPECT_EQ(le32(Bytes(a.wav.bytes().begin(), a.wav.bytes().begin() + 44), 40), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), a.wav.bytes().begin() + 44));
  }
}

TEST(AudioWav, Refusals) {
  const Bytes m4a = test::read_bytes(
      test::make_fixture("tone.m4a", kFfmpeg + "-f lavfi -i sine=duration=0.3 -c:a aac {out}"));
  const Bytes mkv_audio = test::read_bytes(test::make_fixture(
      "tone.mka", kFfmpeg + "-f lavfi -i sine=duration=0.3 -c:a libvorbis {out}"));
  Bytes no_data = test::wav_file(1, 1, 8000, 16, {});
  struct Case {
    const char* name;
    Bytes input;
    const char* hint;
    std::string text;
  };
  const std::string probe =
      "audio decode failed: unsupported feature: core (probe): no suitable format reader found";
  const Case cases[] = {
      {"m4a", m4a, "m4a", probe},
      {"Matroska audio", mkv_audio, "mka", probe},
      {"not audio", Bytes(1000, 'x'), "", probe},
      {"empty", {}, "wav", probe},
      {"0 channels", test::wav_file(1, 0, 8000, 16, Bytes(64, 0)), "wav",
       "unsupported format: audio declares 0 channels"},
      {"40 channels", test::wav_file(1, 40, 8000, 16, Bytes(160, 0)), "wav",
       "unsupported format: audio declares 40 channels"},
      {"no samples", no_data, "wav",
       "audio decode failed: no decodable audio frames found (0 corrupt packets)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_audio_to_wav(c.input, c.hint);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.text);
  }
}

TEST(AudioWav, ChannelPrescanFollowsTheFileStructure) {
  // An AIFF whose COMM chunk declares 40 channels is refused before decoding.
  Bytes aiff = test::read_bytes(
      test::make_fixture("prescan.aiff", "sox -n -r 8000 -c 1 -b 16 {out} synth 0.1 sine 300"));
  const Bytes comm = {'C', 'O', 'M', 'M'};
  auto at = std::search(aiff.begin(), aiff.end(), comm.begin(), comm.end());
  ASSERT_NE(at, aiff.end());
  at[8] = 0;
  at[9] = 40;
  auto refused = decode_audio_to_wav(aiff, "aiff");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported format: audio declares 40 channels");

  // An MP3 whose tag data holds "RIFF" and a "fmt " pattern with a count of 16,680 at offset 10
  // is no WAVE file: it converts.
  const Bytes mp3 = test::read_bytes(test::make_fixture(
      "riff_inside.mp3", kFfmpeg + "-f lavfi -i sine=duration=0.3 -c:a libmp3lame -metadata "
                                   "title='RIFFxxxxWAVEfmt ABCDEF(A' {out}"));
  const Bytes pattern = {'f', 'm', 't', ' '};
  ASSERT_NE(std::search(mp3.begin(), mp3.end(), pattern.begin(), pattern.end()), mp3.end());
  const auto a = decode_ok(mp3, "mp3");
  EXPECT_EQ(a.channels, 1);
}

TEST(AudioWav, SampleRateChangeFails) {
  const Bytes first = test::read_bytes(test::make_fixture(
      "r44.mp3", kFfmpeg + "-f lavfi -i sine=sample_rate=44100:duration=0.3 -c:a libmp3lame "
                           "-write_xing 0 -id3v2_version 0 {out}"));
  const Bytes second = test::read_bytes(test::make_fixture(
      "r48.mp3", kFfmpeg + "-f lavfi -i sine=sample_rate=48000:duration=0.3 -c:a libmp3lame "
                           "-write_xing 0 -id3v2_version 0 {out}"));
  auto out = decode_audio_to_wav(test::cat({first, second}), "mp3");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "unsupported format: audio parameters change mid-stream");
}

TEST(AudioWav, DamagedPacketsAreCounted) {
  // Packets of a WAV with ADPCM blocks whose predictor index is out of range are refused by the
  // decoder one by one; the good ones still convert.
  const Bytes adpcm = test::read_bytes(test::make_fixture(
      "damage.wav", kFfmpeg + "-f lavfi -i sine=sample_rate=8000:duration=4 -c:a adpcm_ms "
                              "-block_size 256 {out}"));
  const auto whole = decode_ok(adpcm, "wav");
  const Bytes data_tag = {'d', 'a', 't', 'a'};
  const auto data_at = static_cast<std::size_t>(std::search(adpcm.begin(), adpcm.end(),
                                                            data_tag.begin(), data_tag.end()) -
                                                adpcm.begin()) +
                       8;
  ASSERT_LT(data_at, adpcm.size());
  // MS ADPCM: a block starts with the predictor index (0..6 for the standard table).
  auto damage = [&](Bytes b, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks && data_at + i * 256 < b.size(); ++i)
      b[data_at + i * 256] = 0x7F;
    return b;
  };
  const auto some = decode_ok(damage(adpcm, 1), "wav");
  EXPECT_LT(some.wav.size(), whole.wav.size());
  EXPECT_GT(some.wav.size(), 44u);
  auto none = decode_audio_to_wav(damage(adpcm, 1000), "wav");
  ASSERT_FALSE(none.has_value());
  std::string packets = test::run_output(
      "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
      (test::fixture_dir() / "damage.wav").string() + "'");
  while (!packets.empty() && (packets.back() == '\n' || packets.back() == ',')) packets.pop_back();
  EXPECT_EQ(none.error().display(), "audio decode failed: no decodable audio frames found (" +
                                        packets + " corrupt packets)");
}

TEST(AudioWav, WritePcmWavHeaderSaturates) {
  const Bytes pcm = {1, 2, 3, 4};
  auto wav = write_pcm_wav(pcm, 4'000'000'000u, 65'535);
  ASSERT_TRUE(wav.has_value());
  const Bytes w(wav->begin(), wav->end());
  ASSERT_EQ(w.size(), 48u);
  EXPECT_EQ(le32(w, 4), 40u);
  EXPECT_EQ(le16(w, 22), 65'535);
  EXPECT_EQ(le32(w, 24), 4'000'000'000u);
  EXPECT_EQ(le32(w, 28), 0xFFFFFFFFu);
  EXPECT_EQ(le16(w, 32), 4);
  EXPECT_EQ(std::string(w.begin() + 36, w.begin() + 40), "data");
  EXPECT_EQ(le32(w, 40), 4u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), w.begin() + 44));
}

// The test build finds the audio render program it was built with, and converts through it.
TEST(AudioRenderProgramTest, TheBuiltProgramConverts) {
  const Bytes pcm(400, 0x20);
  const auto wav = write_pcm_wav(pcm, 16000, 2);
  ASSERT_TRUE(wav);
  const auto audio = decode_audio_to_wav(*wav, "wav");
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_EQ(audio->wav.size(), 44u + 400u);
  EXPECT_DOUBLE_EQ(audio->duration_secs, 100.0 / 16000.0);
}

// A decoder that aborts, crashes, never ends or takes memory without end (the render program's
// test switch makes it do so, once confined) answers the audio error with the reason, and the
// next conversion works.
TEST(AudioRenderProgramTest, ADecoderThatFailsAnswersTheAudioErrorAndTheNextOneConverts) {
  const auto wav = write_pcm_wav(Bytes(1600, 0x10), 8000, 1);
  ASSERT_TRUE(wav);
  for (const auto& c : vk::test::kRenderFaults) {
    set_audio_render_options_for_test(vk::test::render_fault_options(c));
    // The first by a program started for it, the second by the one started ahead of it.
    for (const char* start : {"started for it", "started ahead"}) {
      const auto failed = decode_audio_to_wav(*wav, "wav");
      ASSERT_FALSE(failed) << c.fault << ", " << start;
      EXPECT_EQ(failed.error().display(), std::string("audio decode failed: ") + c.reason)
          << c.fault << ", " << start;
    }
    set_audio_render_options_for_test({});
    const auto next = decode_audio_to_wav(*wav, "wav");
    ASSERT_TRUE(next) << c.fault << ": " << next.error().display();
    EXPECT_EQ(next->wav.size(), 44u + 1600u) << c.fault;
  }
}

// The process id behind a process handle of this process.
pid_t pid_of(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return -1;
}

// The value of `field` in /proc/<pid>/status, empty when the process has none.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      std::string value;
      rest >> value;
      return value;
    }
  }
  return {};
}

// After a conversion the next program is started ahead: it confines itself before it is handed
// anything, converts the one input it is handed, and is replaced by a new one; one that has gone
// is passed over, and a stop ends the one that waits.
TEST(AudioRenderProgramTest, TheProgramStartedAheadWaitsConfinedAndConvertsOneInput) {
  stop_spare_audio_renderer();
  const auto first = write_pcm_wav(Bytes(1600, 0x10), 8000, 1);
  const auto second = write_pcm_wav(Bytes(800, 0x20), 16000, 2);
  ASSERT_TRUE(first && second);
  auto converted = [](const MediaBytes& wav) {
    auto out = decode_audio_to_wav(wav, "wav");
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? MediaBytes(out->wav.bytes().begin(), out->wav.bytes().end()) : MediaBytes{};
  };
  ASSERT_EQ(converted(*first), *first);
  const int waiting = spare_audio_renderer_for_test();
  ASSERT_GE(waiting, 0);
  const pid_t spare = pid_of(waiting);
  ASSERT_GT(spare, 0);
  // Confined while it waits: the call filter in place, no new privileges, no terminal.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (status_field(spare, "Seccomp") != "2" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(status_field(spare, "Seccomp"), "2");
  EXPECT_EQ(status_field(spare, "NoNewPrivs"), "1");
  EXPECT_EQ(getsid(spare), spare);

  ASSERT_EQ(converted(*second), *second);
  // The spare converted it; a new one waits for the next conversion.
  const int next = spare_audio_renderer_for_test();
  ASSERT_GE(next, 0);
  const pid_t next_spare = pid_of(next);
  EXPECT_NE(next_spare, spare);

  // A spare that has gone is passed over.
  ASSERT_EQ(kill(next_spare, SIGKILL), 0);
  pollfd gone{next, POLLIN, 0};
  ASSERT_EQ(poll(&gone, 1, -1), 1);
  ASSERT_EQ(converted(*first), *first);
  // The program that converted the second input has been collected by now.
  EXPECT_EQ(kill(spare, 0), -1);

  const int last = spare_audio_renderer_for_test();
  ASSERT_GE(last, 0);
  const pid_t last_spare = pid_of(last);
  stop_spare_audio_renderer();
  EXPECT_EQ(spare_audio_renderer_for_test(), -1);
  EXPECT_EQ(kill(last_spare, 0), -1);
}

// The processes this process started that have not ended, by id.
std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto state_at = line.rfind(") ");
      if (state_at != std::string::npos && line.size() > state_at + 2 && line[state_at + 2] != 'Z')
        live.push_back(pid);
    }
  }
  return live;
}

// The next program is started once a conversion has its answer, away from the conversion; a lock
// that comes right after, while it may still be starting, leaves nothing behind: once the stop
// has returned no program waits and none of this process's programs is left running.
TEST(AudioRenderProgramTest, AStopRightAfterAConversionLeavesNoProgram) {
  stop_spare_audio_renderer();
  const auto wav = write_pcm_wav(Bytes(1600, 0x10), 8000, 1);
  ASSERT_TRUE(wav);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto converted = decode_audio_to_wav(*wav, "wav");
    ASSERT_TRUE(converted) << converted.error().display();
    stop_spare_audio_renderer();
    EXPECT_EQ(spare_audio_renderer_for_test(), -1);
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
  }
}

// Under the render program's call filter every kind of sound the list takes converts to what
// FFmpeg's own command decodes it to: the project's own sound seeds (the fuzz corpus, whose first
// byte picks the hint) and sounds FFmpeg and SoX make. Where the source holds 16-bit samples the
// samples are the same to the bit; a lossy source's decoder answers floats, which the conversion
// rounds its own way, so its rate, channels and length are compared.
TEST(AudioRenderProgramTest, EveryKindOfSoundConvertsUnderTheCallFilter) {
  constexpr std::string_view kHints[] = {"", "wav", "mp3", "flac", "ogg", "aiff", "m4a"};
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string hint;
    bool exact;
  };
  std::vector<Case> cases;
  for (const auto& seed : std::filesystem::directory_iterator(
           vk::test::source_dir() / "core/media-av/fuzz/corpus/audio_wav")) {
    const Bytes bytes = test::read_bytes(seed.path());
    ASSERT_FALSE(bytes.empty()) << seed.path();
    const auto file = test::fixture_dir() / seed.path().stem();
    test::write_bytes(file, Bytes(bytes.begin() + 1, bytes.end()));
    const std::string hint(kHints[bytes[0] % std::size(kHints)]);
    cases.push_back(
        {seed.path().filename().string(), file, hint, hint == "flac" || hint == "aiff"});
  }
  const std::string sine =
      kFfmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.7 ";
  const struct {
    const char* hint;
    std::string command;
    bool exact;
  } kMade[] = {
      {"mp3", sine + "-c:a libmp3lame {out}", false},
      {"ogg", sine + "-ac 2 -c:a libvorbis {out}", false},
      {"flac", sine + "-ac 2 -c:a flac {out}", true},
      {"wav", sine + "-c:a pcm_s16le {out}", true},
      {"aiff", "sox -n -r 22050 -c 1 -b 16 {out} synth 0.6 sine 500", true},
  };
  for (const auto& made : kMade) {
    const std::string name = std::string("corpus.") + made.hint;
    cases.push_back({name, test::make_fixture(name, made.command), made.hint, made.exact});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_audio_to_wav(test::read_bytes(c.file), c.hint);
    ASSERT_TRUE(got) << got.error().display();
    const std::string probe = test::run_output(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of "
        "csv=p=0 '" +
        c.file.string() + "'");
    std::uint32_t rate = 0;
    unsigned channels = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u", &rate, &channels), 2) << probe;
    EXPECT_EQ(got->sample_rate, rate);
    EXPECT_EQ(got->channels, channels);
    const auto pcm = test::fixture_dir() / (c.name + ".s16");
    ASSERT_EQ(test::run(kFfmpeg + "-i '" + c.file.string() + "' -f s16le -c:a pcm_s16le '" +
                        pcm.string() + "'"),
              0);
    const Bytes want = test::read_bytes(pcm);
    ASSERT_GE(got->wav.size(), 44u);
    if (c.exact) {
      EXPECT_TRUE(std::equal(got->wav.bytes().begin() + 44, got->wav.bytes().end(), want.begin(),
                             want.end()));
    } else {
      // Decoders may drop or pad a frame's worth at the ends.
      EXPECT_NEAR(static_cast<double>(got->wav.size() - 44), static_cast<double>(want.size()),
                  4608.0 * channels);
    }
  }
}

// What a decoder taken over inside the audio render program would try first, tried from inside it
// with each of its file layers: nothing outside the program is reached.
TEST(AudioRenderProgramTest, TheRenderProgramReachesNoOtherProcess) {
  vk::test::expect_render_program_confined(run_audio_render_program_for_test);
}

// As every user, with each file layer the program has, an MP3 and a FLAC convert to the samples
// the default start makes of them, by a program started for the conversion and by one started
// ahead of it; with neither layer nothing is converted.
TEST(AudioRenderProgramTest, SoundsConvertForEveryUserAndLayer) {
  const std::string sine =
      kFfmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.7 ";
  const struct {
    const char* name;
    const char* hint;
    std::string command;
  } kMade[] = {
      {"layers.mp3", "mp3", sine + "-c:a libmp3lame {out}"},
      {"layers.flac", "flac", sine + "-ac 2 -c:a flac {out}"},
  };
  for (const auto& made : kMade) {
    SCOPED_TRACE(made.name);
    const Bytes bytes = test::read_bytes(test::make_fixture(made.name, made.command));
    stop_spare_audio_renderer();
    const auto reference = decode_audio_to_wav(bytes, made.hint);
    ASSERT_TRUE(reference) << reference.error().display();
    for (const uid_t user : vk::test::render_users()) {
      for (const auto& layer : vk::test::render_layers(user)) {
        SCOPED_TRACE("as user " + std::to_string(user) + ", " + layer.name);
        stop_spare_audio_renderer();
        set_render_program_starter(vk::test::start_render_programs_as(user, layer.options));
        for (const char* start : {"started for it", "started ahead"}) {
          const auto got = decode_audio_to_wav(bytes, made.hint);
          ASSERT_TRUE(got) << start << ": " << got.error().display();
          EXPECT_TRUE(std::ranges::equal(got->wav.bytes(), reference->wav.bytes())) << start << ": other samples";
        }
      }
      stop_spare_audio_renderer();
      set_render_program_starter(
          vk::test::start_render_programs_as(user, vk::test::no_layer_options()));
      const auto none = decode_audio_to_wav(bytes, made.hint);
      ASSERT_FALSE(none) << "as user " << user << " with neither layer";
      EXPECT_EQ(none.error().display(),
                "audio decode failed: the decoder could not confine itself");
    }
    stop_spare_audio_renderer();
    set_render_program_starter(nullptr);
  }
}

// The audio render program ends with the vault that started it (see the test side).
TEST(AudioRenderProgramTest, TheRenderProgramEndsWithItsVault) {
  const auto found = find_audio_render_program();
  ASSERT_TRUE(found);
  close(found->fd);
  vk::test::expect_render_program_ends_with_its_vault(found->path);
}

}  // namespace
}  // namespace vk::media
