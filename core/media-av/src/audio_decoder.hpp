// The audio decoder is FFmpeg, whose libraries (with the codec libraries they pull in) parse files
// from anywhere. It runs only in the audio render program, vornakite-audio-render
// (render/audio/audio_main.cpp), installed beside the program's other private files and
// started for each conversion by decode_audio_to_wav (audio_wav.cpp); the program itself never
// loads it. Where the decoder is linked in directly (the fuzz targets), the same function is
// called in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vk/media/audio_wav.hpp"

namespace vk::media::detail {

[[nodiscard]] std::expected<DecodedAudio, MediaError> decode_audio_with_ffmpeg(
    std::span<const std::uint8_t> input, std::string_view extension_hint);

// Where the decoded samples go as they are decoded: signed 16-bit little-endian PCM, the channels
// interleaved, frame after frame (the render program passes them on to its answer while it
// decodes, so that the reader takes them in meanwhile).
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Once, before any samples: the stream's rate and channel count, and how many PCM bytes the
  // container claims it holds (0 when it does not say; never more than kPcmLimitBytes).
  virtual void begin(std::uint32_t sample_rate, std::uint16_t channels,
                     std::uint64_t claimed_bytes) = 0;
  // Room for the next `bytes` bytes, all of them written before the next call.
  virtual std::uint8_t* room(std::size_t bytes) = 0;
};

struct DecodedShape {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t pcm_bytes = 0;  // never 0: a conversion with no samples fails
};

// Makes what the decoder sets up on its first use in a process (its lists of readers and
// decoders, each decoder's tables, its buffers), so that a program started ahead of its
// conversion has it made before its input comes.
void warm_up_decoder();

[[nodiscard]] std::expected<DecodedShape, MediaError> decode_audio_into(
    std::span<const std::uint8_t> input, std::string_view extension_hint, PcmSink& sink);

}  // namespace vk::media::detail
