// Decoding an audio file held in memory into a 16-bit PCM WAV file through FFmpeg, restricted to
// a few demuxers and decoders and to in-memory input: no file or network is ever opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vk/media/media_error.hpp"
#include "vk/media/webm_remux.hpp"

namespace vk::media {

inline constexpr std::size_t kPcmLimitBytes = 268'435'456;

struct DecodedAudio {
  MediaBytes wav;
  double duration_secs = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// `extension_hint` is the file name's lower-case extension (empty for none).
[[nodiscard]] std::expected<DecodedAudio, MediaError> decode_audio_to_wav(
    std::span<const std::uint8_t> input, std::string_view extension_hint);

// A 44-byte header followed by the PCM bytes (signed 16-bit little-endian, interleaved).
[[nodiscard]] std::expected<MediaBytes, MediaError> write_pcm_wav(std::span<const std::uint8_t> pcm,
                                                                  std::uint32_t sample_rate,
                                                                  std::uint16_t channels);

// The channel counts a WAVE or AIFF file declares, read by following its chunks from offset 0;
// the first count outside 1..32 is refused. Other files are not looked at.
[[nodiscard]] std::expected<void, MediaError> prescan_declared_channels(
    std::span<const std::uint8_t> input);

}  // namespace vk::media
