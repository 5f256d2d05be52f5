// Decoding an audio file held in memory into a 16-bit PCM WAV file through FFmpeg, restricted to
// a few demuxers and decoders and to in-memory input: no file or network is ever opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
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

// `extension_hint` is the file name's lower-case extension (empty for none). The decoder is a
// module loaded on the first call (find_audio_decoder_module); when none can be loaded the call
// fails with a decode error.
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

// The decoder module's file name, looked up in ../lib/vornakite/ from the running program's folder
// and nowhere else.
inline constexpr std::string_view kAudioDecoderModule = "vornakite-audio-decoder.so";

// The module to load, or nothing when no trusted copy is installed.
[[nodiscard]] std::optional<std::string> find_audio_decoder_module();

// Whether the file at `path` may be loaded into this process as the decoder module: a regular
// file (not a link), owned by root or this user, writable by nobody else, under no folder anyone
// may write to (sticky folders aside). Whoever could write there could run code in the program.
[[nodiscard]] bool audio_decoder_module_trusted(const std::string& path);

}  // namespace vk::media
