// The audio decoder is FFmpeg, whose libraries (with the codec libraries they pull in) parse files
// from anywhere. It runs only in the audio render program, vornakite-audio-render
// (render/audio/audio_main.cpp), installed beside the program's other private files and
// started for each conversion by decode_audio_to_wav (audio_wav.cpp); the program itself never
// loads it. Where the decoder is linked in directly (the fuzz targets), the same function is
// called in the process.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vk/media/audio_wav.hpp"

namespace vk::media::detail {

[[nodiscard]] std::expected<DecodedAudio, MediaError> decode_audio_with_ffmpeg(
    std::span<const std::uint8_t> input, std::string_view extension_hint);

}  // namespace vk::media::detail
