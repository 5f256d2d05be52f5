#include <gtest/gtest.h>

#include "vk/stego/stego.hpp"
#include "vk/stego/wav.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::stego {
namespace {

void le(Bytes& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct WavShape {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  bool extensible = false;
  std::uint16_t valid_bits = 0;
  bool float_sub = false;
};

Bytes make_wav(const WavShape& shape, const std::vector<std::int32_t>& samples) {
  Bytes fmt;
  le(fmt, shape.extensible ? 0xfffe : shape.tag, 2);
  le(fmt, shape.channels, 2);
  le(fmt, 8000, 4);
  le(fmt, 8000u * shape.channels * (shape.bits / 8), 4);
  le(fmt, shape.channels * (shape.bits / 8), 2);
  le(fmt, shape.bits, 2);
  if (shape.extensible) {
    le(fmt, 22, 2);
    le(fmt, shape.valid_bits ? shape.valid_bits : shape.bits, 2);
    le(fmt, 4, 4);
    const std::uint8_t guid[16] = {static_cast<std::uint8_t>(shape.float_sub ? 3 : 1),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0x10,
                                   0,
                                   0x80,
                                   0,
                                   0,
                                   0xaa,
                                   0,
                                   0x38,
                                   0x9b,
                                   0x71};
    fmt.insert(fmt.end(), guid, guid + 16);
  }
  Bytes data;
  for (auto s : samples) {
    if (shape.bits == 8) {
      data.push_back(static_cast<std::uint8_t>(s + 128));
    } else {
      le(data, static_cast<std::uint32_t>(s), shape.bits / 8);
    }
  }
  Bytes out = {'R', 'I', 'F', 'F'};
  le(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + 6 + 8 + data.size()), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le(out, static_cast<std::uint32_t>(fmt.size()), 4);
  out.insert(out.end(), fmt.begin(), fmt.end());
  // An odd-sized chunk the reader must step over with its pad byte.
  out.insert(out.end(), {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0});
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  le(out, static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(WavReader, DeliversUnshiftedSamples) {
  struct Case {
    const char* name;
    WavShape shape;
    std::vector<std::int32_t> samples;
  };
  const std::vector<Case> cases = {
      {"pcm8", {1, 1, 8}, {-128, -1, 0, 1, 127}},
      {"pcm16 stereo", {1, 2, 16}, {-32768, -1, 0, 1, 32767, 3}},
      {"pcm24", {1, 1, 24}, {-8388608, -1, 0, 1, 8388607}},
      {"pcm32", {1, 1, 32}, {INT32_MIN, -1, 0, 1, INT32_MAX}},
      {"extensible24", {1, 2, 24, true}, {-5, 5, 7, -7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_wav_samples(make_wav(c.shape, c.samples));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->samples, c.samples);
    EXPECT_EQ(got->channels, c.shape.channels);
    EXPECT_EQ(got->bits_per_sample, c.shape.bits);
  }
}

TEST(WavReader, RefusesUnsupportedFormats) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases = {
      {"float", make_wav({3, 1, 32}, {0, 1})},
      {"adpcm", make_wav({2, 1, 16}, {0, 1})},
      {"12-bit", make_wav({1, 1, 12}, {})},
      {"extensible float", make_wav({1, 1, 32, true, 0, true}, {0})},
      {"extensible 20 of 24 bits", make_wav({1, 1, 24, true, 20}, {0})},
      {"not riff", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
      {"empty", {}},
      {"no data", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_wav_samples(c.file);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StegoErrorKind::Audio);
    EXPECT_EQ(got.error().message().rfind("Audio processing error: ", 0), 0u);
  }
  vk::test::TempDir dir;
  EXPECT_EQ(read_wav_file(dir / "missing.wav").error().kind, StegoErrorKind::Io);
}

// A file cut short anywhere: the reader never reads past the cut, says which chunk it lacks, and
// reads a cut data chunk as far as whole samples go.
TEST(WavReader, AFileCutAnywhereIsReadOnlyAsFarAsItGoes) {
  const std::vector<std::int32_t> samples = {-32768, 32767, -2, 3, 0, 1};
  for (const bool extensible : {false, true}) {
    const Bytes whole = make_wav({1, 2, 16, extensible}, samples);
    // Offsets in make_wav's layout: the fmt body, the odd LIST chunk, the data chunk's body.
    const std::size_t fmt_end = 20 + (extensible ? 40 : 16);
    const std::size_t data_body = fmt_end + 14 + 8;
    ASSERT_EQ(whole.size(), data_body + 2 * samples.size());
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << (extensible ? "extensible" : "pcm") << ", cut " << cut);
      const auto got = read_wav_samples(std::span(whole).first(cut));
      if (cut >= data_body) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        const std::size_t count = (cut - data_body) / 2;
        EXPECT_EQ(got->samples,
                  std::vector<std::int32_t>(samples.begin(),
                                            samples.begin() + static_cast<std::ptrdiff_t>(count)));
        continue;
      }
      const std::string expected = cut < 12        ? "not a RIFF/WAVE file"
                                   : cut < 20      ? "missing fmt chunk"
                                   : cut < fmt_end ? "truncated fmt chunk"
                                                   : "missing data chunk";
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "Audio processing error: " + expected);
    }
  }
}

// Files written by an independent WAV writer (Python's wave module).
TEST(WavReader, ReadsFilesOfAnotherWriter) {
  const auto dir = vk::test::source_dir() / "core" / "stego" / "tests" / "data";
  struct Case {
    const char* file;
    std::uint16_t channels, bits;
    std::vector<std::int32_t> samples;
  };
  const std::vector<Case> cases = {
      {"pcm8_mono.wav", 1, 8, {-128, -1, 0, 1, 127, 5}},
      {"pcm16_stereo.wav", 2, 16, {-32768, 32767, -2, 3, 0, 1}},
      {"pcm24_mono.wav", 1, 24, {-8388608, 8388607, -3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = read_wav_file(dir / c.file);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->bits_per_sample, c.bits);
    EXPECT_EQ(got->sample_rate, 22050u);
    EXPECT_EQ(got->samples, c.samples);
  }
}

TEST(WavLsb, ReadsBitsMostSignificantFirst) {
  const std::vector<std::int32_t> s = {1, 0, 0, 0, 0, 0, 0, 1, -1, 1, -2, 2};
  EXPECT_EQ(extract_wav_lsb_bytes(s, 0, 1), (Bytes{0x81}));
  // -1 and 1 both carry 1; the run past the end fills with zero bits.
  EXPECT_EQ(extract_wav_lsb_bytes(s, 8, 2), (Bytes{0xc0, 0x00}));
  EXPECT_EQ(extract_wav_lsb_bytes(s, 100, 3), Bytes(3, 0));
  EXPECT_TRUE(extract_wav_lsb_bytes(s, 0, 0).empty());
}

TEST(WavLsb, FindsTheDefaultFrame) {
  const Bytes data = {'h', 'i', '!'};
  auto frame = *build_default_frame(data);
  std::vector<std::int32_t> samples;
  for (std::size_t i = 0; i < frame.size() * 8; ++i) {
    const int bit = (frame[i / 8] >> (7 - i % 8)) & 1;
    samples.push_back((static_cast<std::int32_t>(i) * 1000 - 40000) | bit);
  }
  vk::test::TempDir dir;
  vk::test::write_file(dir / "a.wav", make_wav({1, 2, 24}, samples));
  auto read = read_wav_file(dir / "a.wav");
  ASSERT_TRUE(read.has_value());
  auto payload = extract_wav_payload(read->samples);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(Bytes(payload->bytes().begin(), payload->bytes().end()), data);

  auto cut = samples;
  cut.resize(samples.size() - 1);
  EXPECT_EQ(extract_wav_payload(cut).error().kind, StegoErrorKind::ExtractionFailed);
  auto flipped = samples;
  flipped[70] ^= 1;
  EXPECT_EQ(extract_wav_payload(flipped).error().kind, StegoErrorKind::ChecksumMismatch);
  EXPECT_EQ(extract_wav_payload(std::vector<std::int32_t>(63, 1)).error().kind,
            StegoErrorKind::InvalidMagic);
  EXPECT_EQ(extract_wav_payload(std::vector<std::int32_t>(200, 0)).error().kind,
            StegoErrorKind::InvalidMagic);
}

}  // namespace
}  // namespace vk::stego
