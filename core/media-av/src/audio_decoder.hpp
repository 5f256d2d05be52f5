// The audio decoder is FFmpeg, whose libraries (with the codec libraries they pull in) are more
// than half of what the program would otherwise load before its first line runs. It is therefore
// built as a module of its own, vornakite-audio-decoder.so, installed beside the program's other
// private files and loaded the first time audio is converted; decode_audio_to_wav finds, checks
// and loads it (audio_wav.cpp). Where the decoder is linked in directly (the fuzz targets), the
// same function is called without the module.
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

// The module's one entry point. Program and module are built together from one tree, so the
// result is handed over as the C++ object itself; the version in the name keeps a module of
// another layout from being called.
using AudioDecoderEntry = void (*)(const std::uint8_t* input, std::size_t input_size,
                                   const char* hint, std::size_t hint_size,
                                   std::expected<DecodedAudio, MediaError>* result);
inline constexpr const char* kAudioDecoderEntryName = "vk_media_decode_audio_v1";

}  // namespace vk::media::detail
